#pragma once
// Gateway answers held back for a while (the --answer-delay-ms flag), as a
// slow gateway would answer. A held request keeps its connection and its
// memory, never a thread: one timer thread hands each due request to the
// server's workers.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "web/http.hpp"

namespace sandbox {

class DelayLine {
 public:
  DelayLine();
  // Jobs not yet due are dropped (and with them their replies).
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  // Runs job on the timer thread once delay has passed; jobs fall due in
  // the order of their times, those of one time in the order they came.
  void After(std::chrono::milliseconds delay, std::function<void()> job);

 private:
  void Run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  std::jthread thread_;
};

// site with the requests for which held(path) is true answered after
// delay: the reply is deferred, and site runs on one of the server's
// workers once the delay has passed. A zero delay returns site itself.
web::Handler Delayed(web::Handler site, std::chrono::milliseconds delay, DelayLine& line,
                     std::function<bool(const std::string& path)> held);

}  // namespace sandbox
