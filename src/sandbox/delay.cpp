/*
 * Holds jobs in a time-ordered map that one thread drains, and wraps a handler so that chosen
 * requests are answered late. A held request is copied, its reply deferred, and both travel as a
 * job through After to Run; that job merely posts to the reply, and the wrapped handler runs from
 * the post. mu_ guards due_ and is released while a job runs.
 */
#include "sandbox/delay.hpp"

#include <memory>
#include <utility>

namespace sandbox {

DelayLine::DelayLine() : thread_([this](std::stop_token st) { Run(st); }) {}

DelayLine::~DelayLine() {
  thread_.request_stop();
  thread_.join();
  // Dropped outside the lock: a job's destruction may send its reply.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(due_);
  }
}

void DelayLine::After(std::chrono::milliseconds delay, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    due_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
  }
  cv_.notify_one();
}

void DelayLine::Run(std::stop_token st) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!st.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, st, [this] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // Waiting for 500 ms, a new job due at 200 ms ends the wait; another at 500 does not, as it
      // sorts after the first.
      auto when = first->first;
      // Woken early by an earlier job or by the stop; the loop looks again.
      cv_.wait_until(lock, st, when,
                     [this, when] { return !due_.empty() && due_.begin()->first < when; });
      continue;
    }
    std::function<void()> job = std::move(first->second);
    due_.erase(first);
    lock.unlock();
    job();
    // The captures die here, unlocked: a destructor that called After would otherwise deadlock on
    // mu_.
    job = nullptr;
    lock.lock();
  }
}

web::Handler Delayed(web::Handler site, std::chrono::milliseconds delay, DelayLine& line,
                     std::function<bool(const std::string& path)> held) {
  if (delay.count() <= 0) return site;
  auto shared = std::make_shared<web::Handler>(std::move(site));
  // line is captured by reference and must outlive the returned handler.
  return [shared, delay, &line, held = std::move(held)](web::ResponseWriter& w,
                                                        const web::Request& r) {
    if (!held(r.path)) return (*shared)(w, r);
    std::shared_ptr<web::DeferredReply> reply = w.Defer();
    auto request = std::make_shared<web::Request>(r);
    line.After(delay, [shared, reply, request] {
      reply->Post([shared, reply, request] {
        (*shared)(reply->Writer(), *request);
        reply->Done();
      });
    });
  };
}

}  // namespace sandbox
