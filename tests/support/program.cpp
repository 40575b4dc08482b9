/*
 * Starts a child process with stdout and stderr joined into one pipe, which a background thread
 * drains into a buffer guarded by a mutex. Callers poll a copy of that buffer for a pattern, or
 * poll the child for its exit. The process id doubles as state: a positive value is a child to
 * wait for, and -1 means none. Destruction ends the child first, because the reader finishes only
 * at end of stream.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

Program::Program(const std::string& binary, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on descriptors 1 and 2, while the pipe's original descriptors close
  // at exec.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // extraEnv goes first because getenv normally returns the first match, so its entries win over
  // inherited ones.
  std::vector<std::string> env = extraEnv;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or the reader would never see end of stream. After a
  // failed spawn this also ends the reader at once.
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  });
}

Program::~Program() {
  Stop();
  if (reader_.joinable()) reader_.join();
}

std::string Program::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool Program::Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::vector<std::string> Program::WaitFor(const std::string& re,
                                          std::chrono::milliseconds limit) const {
  std::regex pattern(re);
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    std::string out = Output();
    std::smatch m;
    // The groups are copied into strings here, before out, which the match points into, is
    // destroyed.
    if (std::regex_search(out, m, pattern)) return {m.begin(), m.end()};
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

int Program::Wait(std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       pid_ > 0 && std::chrono::steady_clock::now() < end;) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      if (reader_.joinable()) reader_.join();  // the rest of its output
      // A normal exit gives its code, and death by a signal gives 128 plus its number: SIGTERM
      // (15) gives 143.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

int Program::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = Wait(5s);
  // A negative status with pid_ still set means the wait timed out. The child is then killed and
  // reaped, and the result stays -1.
  if (status < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return status;
}

}  // namespace testsupport
