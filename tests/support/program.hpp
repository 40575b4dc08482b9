#pragma once
// A program run by a test: its output (stdout and stderr) is drained into a
// buffer all the time, so that it never blocks on a full pipe.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Program {
 public:
  // binary with args, in this environment plus extraEnv (which wins).
  Program(const std::string& binary, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string Output() const;
  bool Running();
  // The groups of the first match of re in the output (the whole match
  // first), waiting for it a bounded time; empty when it did not come.
  std::vector<std::string> WaitFor(
      const std::string& re, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The exit status, waiting for it a bounded time; -1 if it did not end.
  // Once it has ended, Output() holds all it wrote.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGTERM, then SIGKILL if it does not end; its exit status.
  int Stop();
  // For a test that kills it the hard way (SIGKILL, nothing cleaned up).
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_;
};

}  // namespace testsupport
