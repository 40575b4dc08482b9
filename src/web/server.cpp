#include "web/server.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "web/reply_writer.hpp"
#include "web/server_core.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long teardown waits for in-flight completions before cutting them off.
constexpr auto kTeardownGrace = std::chrono::seconds(2);

}  // namespace

namespace server_internal {

Core::Core(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
  unsigned cores = UsableCores();
  // Inline requests are served on the I/O threads: one per usable core.
  if (options.io_threads == 0) options.io_threads = cores;
  if (options.workers == 0) options.workers = std::max(2u, cores);
  // One context per I/O thread: a connection lives on one thread, and the
  // threads share no queue or lock on the way of a request.
  for (unsigned i = 0; i < options.io_threads; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    // Each context's event loop and services made now: made at the first
    // accepted connection they would need descriptors that may have run out.
    tcp::socket socket(*iocs.back());
    asio::steady_timer timer(*iocs.back());
  }
  pool.emplace(options.workers, options.worker_init);
  hub->pool = &*pool;
}

Core::~Core() {
  // Reply handles elsewhere stop reaching in; parked connections go while
  // their context still exists; completions still queued own their
  // sessions, which unregister on the way out: the context goes before
  // the registry.
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    hub->alive = false;
  }
  std::unordered_map<SessionBase*, std::shared_ptr<SessionBase>> kept;
  {
    std::lock_guard<std::mutex> lock(sessions_mu);
    kept.swap(parked);
  }
  kept.clear();
  backoff.reset();
  acceptor.reset();
  iocs.clear();
}

bool Core::Register(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  if (closing) return false;
  sessions.emplace(s.get(), s);
  return true;
}

void Core::Unregister(SessionBase* s) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  sessions.erase(s);
}

void Core::Park(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  if (closing) return;
  parked.emplace(s.get(), s);
  s->parked = true;
}

void Core::Unpark(SessionBase* s) {
  // Most replies never park: no lock shared by every connection for them.
  if (!s->parked.load(std::memory_order_acquire)) return;
  std::shared_ptr<SessionBase> last;
  std::lock_guard<std::mutex> lock(sessions_mu);
  s->parked = false;
  auto it = parked.find(s);
  if (it == parked.end()) return;
  // Released after the lock: it may be the last reference.
  last = std::move(it->second);
  parked.erase(it);
}

void Core::CloseAll() {
  // No new sessions from here on; every live one is closed on its strand.
  hub->stopping = true;
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard<std::mutex> lock(sessions_mu);
    closing = true;
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->Close();
  // The acceptor and its back-off timer live on the acceptor's strand.
  asio::dispatch(acceptor->get_executor(), [this] {
    boost::system::error_code ec;
    acceptor->close(ec);
    backoff->cancel();
  });
}

void Core::Fatal(base::Error err) {
  std::lock_guard<std::mutex> lock(mu);
  if (!fatal) fatal = std::move(err);
  cv.notify_all();
}

}  // namespace server_internal

struct Server::Impl : server_internal::Core {
  using Core::Core;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() { Stop(); }

base::Error Server::Listen(const std::string& addr) { return impl_->Listen(addr); }

std::uint16_t Server::Port() const { return impl_->port; }

base::Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stop_requested || s.served) return base::Error("http: Server closed");
    if (!s.acceptor) return base::Error("http: Server not listening");
    s.serving = true;
    s.served = true;
  }

  // The accept loop and the connections run on the I/O threads.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : s.iocs) guards.push_back(asio::make_work_guard(*c));
  asio::dispatch(s.acceptor->get_executor(), [&s] { s.DoAccept(); });
  std::mutex running_mu;
  std::condition_variable running_cv;
  unsigned running = s.options.io_threads;
  std::vector<std::thread> io;
  for (unsigned i = 0; i < s.options.io_threads; ++i) {
    io.emplace_back([&, i] {
      server_internal::MarkServerThread();
      server_internal::HoldSigpipe();
      pthread_setname_np(pthread_self(), "io");
      for (;;) {
        try {
          s.iocs[i]->run();
          break;
        } catch (const std::exception& e) {
          // A fault in one completion must not take the server down.
          std::fprintf(stderr, "http: %s\n", e.what());
        }
      }
      std::lock_guard<std::mutex> lock(running_mu);
      --running;
      running_cv.notify_all();
    });
  }

  // Until Stop or a failed accept.
  base::Error result;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait(lock, [&] { return s.stop_requested || static_cast<bool>(s.fatal); });
    result = s.fatal ? s.fatal : base::Error("http: Server closed");
  }

  // Teardown: connections and acceptor first, then the handlers still
  // running, then whatever completions remain (cut off after a grace period).
  s.CloseAll();
  s.pool->Stop();
  guards.clear();
  {
    std::unique_lock<std::mutex> lock(running_mu);
    if (!running_cv.wait_for(lock, kTeardownGrace, [&] { return running == 0; })) {
      for (auto& c : s.iocs) c->stop();
    }
  }
  for (auto& t : io) t.join();

  std::lock_guard<std::mutex> lock(s.mu);
  s.serving = false;
  s.cv.notify_all();
  return result;
}

base::Error Server::ListenAndServe(const std::string& addr) {
  if (base::Error err = Listen(addr)) return err;
  return Serve();
}

void Server::Stop() {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.stop_requested = true;
  s.cv.notify_all();
  if (!s.serving) {
    // Not serving: nothing runs on the acceptor, close it here.
    if (s.acceptor) {
      boost::system::error_code ec;
      s.acceptor->close(ec);
    }
    return;
  }
  // A handler or I/O thread cannot wait for the teardown it belongs to.
  if (server_internal::OnServerThread()) return;
  s.cv.wait(lock, [&] { return !s.serving; });
}

}  // namespace web
