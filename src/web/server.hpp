#pragma once
// The HTTP/1.x server, plain or over TLS: one asynchronous session per
// connection, each connection on one of the I/O threads (one per usable
// core, each with its own event loop); handlers run on a fixed pool of
// long-lived worker threads, except requests that ServerOptions::run_inline
// picks, which run on the connection's own thread.
//
// Its parts: worker_pool (the handler threads), reply_writer (a reply's
// framing and its file part), reply_channel (the way back from a handler),
// session (one connection), listener (bind and accept), listen_address,
// tls_context; server_core holds what they share.
//
// A reply is buffered in the ResponseWriter and sent when the handler
// returns, with Date and Content-Length (and a sniffed Content-Type for an
// unlabelled body); a handler may instead defer it or stream it (see
// ResponseWriter::Defer and ResponseWriter::Stream in http.hpp). Requests get
// their Host in Request::host, not among the headers. A handler that throws
// gets a 500 and its connection is closed.
//
// Inbound limits are counted as bytes arrive: the head and a chunked body's
// trailers share max_header_bytes (beyond: 431), a chunk-size line takes at
// most 4 KiB (beyond: 400), the body max_body_bytes (beyond: 413). Every
// request byte held in memory, across all connections, counts against
// max_inflight_bytes: a request that would pass it is answered 503 with
// Retry-After and its connection closed. A head must be complete within
// read_timeout of its first byte, a body must not pause for read_timeout,
// and a connection idle between requests is closed after idle_timeout. A
// reply whose peer takes no byte for write_timeout is abandoned and its
// connection closed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "web/http.hpp"
#include "web/tls_context.hpp"

namespace web {

struct ServerOptions {
  std::size_t max_header_bytes = (1u << 20) + 4096;  // head, and trailers with it; beyond: 431
  std::size_t max_body_bytes = 10u << 20;            // beyond: 413, no handler runs
  std::size_t max_inflight_bytes = 256u << 20;       // all connections together; beyond: 503
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // A reply's write that takes no byte for this long is abandoned and its
  // connection closed; a slow reader that keeps taking bytes is served.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  unsigned io_threads = 0;  // 0: one per core this process may run on
  unsigned workers = 0;     // handler threads; 0: one per usable core, at least 2
  // Runs once on every worker thread when it starts (before any handler),
  // so that per-thread state such as a library context can be set up there.
  std::function<void()> worker_init;
  // Set: a request for which it returns true is handled on its connection's
  // I/O thread, with no hand-off to a worker and back. Only for handlers that
  // never wait on the network and read at most a few local files: while one
  // runs, the other connections of that thread wait. worker_init has not
  // run there.
  std::function<bool(const Request&)> run_inline;
  // Set: every connection speaks TLS with this context (see LoadTlsContext).
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The cores this process may run on (its affinity, as taskset or a
// container's cpuset sets it), at least one.
unsigned UsableCores();

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; addr is "host:port", ":port" for every interface,
  // port 0 for an ephemeral one.
  base::Error Listen(const std::string& addr);
  // The bound port after a successful Listen.
  std::uint16_t Port() const;
  // Serves until Stop or until accepting fails; returns the failure
  // ("http: Server closed" after Stop). Temporary accept failures (out of
  // descriptors) are retried with a back-off.
  base::Error Serve();
  // Listen then Serve.
  base::Error ListenAndServe(const std::string& addr);
  // Ends Serve from any thread: closes the listener and every connection
  // (open streams see Send() fail), then waits for running handlers to
  // return (not when called from one).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
