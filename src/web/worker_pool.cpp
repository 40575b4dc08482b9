#include "web/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "web/server.hpp"

namespace web {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace server_internal {
namespace {

thread_local bool tls_server_thread = false;

}  // namespace

void MarkServerThread() { tls_server_thread = true; }
bool OnServerThread() { return tls_server_thread; }

WorkerPool::WorkerPool(unsigned workers, std::function<void()> init) : init_(std::move(init)) {
  std::lock_guard<std::mutex> lock(mu_);
  for (unsigned i = 0; i < std::max(1u, workers); ++i) {
    Slot* slot = slots_.emplace_back(std::make_unique<Slot>()).get();
    threads_.emplace_back([this, slot] { Run(*slot); });
  }
}

bool WorkerPool::Submit(std::function<void()>&& job, bool resumed) {
  Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    if (idle_.empty()) {
      (resumed ? resumed_ : jobs_).push_back(std::move(job));
      return true;
    }
    // The most recently idle worker takes it: its caches are still warm.
    slot = idle_.back();
    idle_.pop_back();
    slot->job = std::move(job);
  }
  sem_post(&slot->ready);  // after the lock: the worker wakes to a free pool
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::thread> all;
  std::deque<std::function<void()>> dropped, dropped_resumed;
  std::vector<Slot*> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    dropped_resumed.swap(resumed_);
    all.swap(threads_);
    waiting.swap(idle_);
  }
  for (Slot* slot : waiting) sem_post(&slot->ready);  // woken without a job: they end
  dropped.clear();
  dropped_resumed.clear();
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::Run(Slot& slot) {
  MarkServerThread();
  // Named, so that per-thread CPU (top -H, /proc/PID/task) tells it apart.
  pthread_setname_np(pthread_self(), "worker");
  // Per-thread setup runs before the first job.
  if (init_) {
    try {
      init_();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: worker init failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: worker init failed\n");
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) return;
    std::function<void()> job;
    if (!resumed_.empty()) {
      job = std::move(resumed_.front());
      resumed_.pop_front();
    } else if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else {
      idle_.push_back(&slot);
      lock.unlock();
      // Only a Submit that took this slot off the idle list, or Stop, posts.
      while (sem_wait(&slot.ready) != 0) {
      }
      job = std::move(slot.job);
      slot.job = nullptr;
      if (!job) {  // woken by Stop
        lock.lock();
        continue;
      }
    }
    if (lock.owns_lock()) lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace server_internal
}  // namespace web
