#pragma once
// What a Server owns, shared by its parts: the options, the I/O threads'
// event loops, the worker pool, the registry of live and parked connections,
// the in-flight byte budget, the acceptor with its back-off, and the state
// that Serve and Stop wait on.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "web/reply_channel.hpp"
#include "web/server.hpp"
#include "web/worker_pool.hpp"

namespace web::server_internal {

struct Core {
  Core(Handler h, ServerOptions o);
  ~Core();

  bool Register(const std::shared_ptr<SessionBase>& s);
  void Unregister(SessionBase* s);
  void Park(const std::shared_ptr<SessionBase>& s);
  void Unpark(SessionBase* s);
  void CloseAll();
  // The listener (listener.cpp): binds addr (Server::Listen), then accepts
  // on the acceptor's strand.
  base::Error Listen(const std::string& addr);
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void Fatal(base::Error err);
  // Takes n more bytes of the in-flight budget; false when they do not fit.
  bool Charge(std::size_t n) {
    std::size_t now = inflight.fetch_add(n) + n;
    if (now <= options.max_inflight_bytes) return true;
    inflight.fetch_sub(n);
    return false;
  }
  void Release(std::size_t n) { inflight.fetch_sub(n); }

  Handler handler;
  ServerOptions options;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::atomic<std::size_t> inflight{0};

  std::mutex sessions_mu;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::unordered_map<SessionBase*, std::shared_ptr<SessionBase>> parked;
  bool closing = false;  // under sessions_mu

  std::optional<WorkerPool> pool;
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;  // the first also runs the acceptor
  std::atomic<unsigned> next_io{0};                            // where the next connection goes
  boost::asio::io_context& Io() { return *iocs.front(); }
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> backoff;
  std::chrono::milliseconds backoff_delay{0};
  std::string listen_addr;
  std::atomic<std::uint16_t> port{0};

  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool serving = false;
  bool served = false;
  base::Error fatal;
};

// A new connection's session, plain or TLS as the options say (session.cpp).
void StartSession(boost::asio::ip::tcp::socket socket, Core& srv);

}  // namespace web::server_internal
