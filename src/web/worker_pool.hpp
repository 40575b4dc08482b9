#pragma once
// The server's handler threads: a fixed number of long-lived workers, each
// set up once (worker_init) before its first job; and which threads belong
// to a server, so that a Stop from one of them does not wait for itself.
#include <semaphore.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace web::server_internal {

// Marks the calling thread as one of a server's (an I/O thread or a worker).
void MarkServerThread();
bool OnServerThread();

class WorkerPool {
 public:
  // Starts workers threads (at least one); init runs first on each.
  WorkerPool(unsigned workers, std::function<void()> init);
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the pool is stopping: the job is refused and left with the
  // caller, who destroys it (and what it holds) where it suits.
  // A resumed job (the rest of a request whose network wait is over) is
  // queued ahead of new requests: under load the requests already under way
  // finish, and let go of what they hold, before more begin.
  bool Submit(std::function<void()>&& job, bool resumed = false);

  // Drops queued work and joins every worker once its current job is done.
  void Stop();

 private:
  // An idle worker waits on its own slot, so a job wakes exactly one chosen
  // worker, which takes the job from its slot without the pool's lock (a
  // condition variable would have it contend for the lock with the very
  // thread that woke it). Slots belong to the pool, so a late post never
  // touches a slot whose worker has ended.
  struct Slot {
    Slot() { sem_init(&ready, 0, 0); }
    ~Slot() { sem_destroy(&ready); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    sem_t ready;
    std::function<void()> job;  // written under mu_, read by its worker once woken
  };

  void Run(Slot& slot);

  const std::function<void()> init_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> resumed_;  // served before jobs_
  std::vector<Slot*> idle_;                    // most recently idle last
  std::vector<std::unique_ptr<Slot>> slots_;   // one per worker, outliving the threads
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace web::server_internal
