#pragma once
// The HTTP/1.x server: one asynchronous task per connection on a few I/O
// threads; handlers run on a pool of long-lived worker threads that grows
// while every worker is busy and shrinks when idle.
//
// The whole reply is buffered in the ResponseWriter and sent when the handler
// returns, with Date and Content-Length (and a sniffed Content-Type for an
// unlabelled body). Requests get their Host in Request::host, not among the
// headers. A handler that throws gets a 500 and its connection is closed.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "web/http.hpp"

namespace web {

struct ServerOptions {
  std::size_t max_header_bytes = (1u << 20) + 4096;  // beyond: 431
  std::size_t max_body_bytes = 10u << 20;            // beyond: 413, no handler runs
  unsigned io_threads = 0;                           // 0: chosen from the cores
  unsigned min_workers = 0;                          // 0: chosen from the cores
  unsigned max_workers = 1024;
};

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
  // Ends Serve from any thread: closes the listener and every connection,
  // then waits for running handlers to return (not when called from one).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs fn once on every worker thread when it starts (before any handler),
// so that per-thread state such as a library context can be set up there.
void SetWorkerInit(std::function<void()> fn);

}  // namespace web
