#pragma once
// The outbound client's event loops: libcurl multi handles driven by
// Boost.Asio, so that a request waiting on the network holds a socket and a
// few KiB, never a thread. Internal to the client (client.cpp).
#include <curl/curl.h>

#include <chrono>
#include <functional>

namespace web::detail {

// One curl transfer handed to a loop; OnDone runs on that loop's thread
// after the easy handle has left the multi handle.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual void OnDone(CURLcode code) = 0;
};

class Loop {
 public:
  // Queues fn to run on the loop's thread. Thread-safe.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn on the loop's thread once after has passed; call on that thread.
  virtual void PostAfter(std::chrono::milliseconds after, std::function<void()> fn) = 0;
  // Starts easy (all options set) on this loop; call on the loop's thread.
  // false when curl refuses it; t->OnDone is then never called.
  virtual bool Add(CURL* easy, Transfer* t) = 0;
  // Closes the connections the loop keeps for reuse, when no transfer runs
  // on it; false (nothing closed) otherwise. Call on the loop's thread.
  virtual bool DropKept() = 0;

 protected:
  ~Loop() = default;
};

// The loops of the process, picked in turn; nullptr when curl cannot be
// initialised. They live as long as the process: a transfer may still be
// waiting when it exits.
Loop* NextLoop();

// DropKept on every loop, waited for; true when each one closed its kept
// connections. Never on a loop's thread (false there).
bool DropKeptEverywhere();

// True on a thread of the client's own loops.
bool OnLoopThread();

}  // namespace web::detail
