#pragma once
// A tiny blocking HTTP/1.x client over a raw TCP socket, for tests that must
// control every byte on the wire, and a loopback server to point it at.
//
//   testsupport::LoopbackServer srv(handler);         // 127.0.0.1, ephemeral port
//   auto r = testsupport::RoundTrip(srv.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   EXPECT_EQ(r.status, 200); EXPECT_EQ(r.Header("content-type"), "text/plain; ...");
//
//   testsupport::RawConn c(srv.Port());               // several requests, one connection
//   c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto a = c.Read();
//
// Every read and write gives up after the connection's timeout, so a test
// that waits for a reply that never comes fails instead of hanging.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "web/http.hpp"
#include "web/server.hpp"

namespace testsupport {

struct RawResponse {
  int status = 0;       // 0: no complete status line and header arrived
  std::string version;  // "HTTP/1.1"
  std::string reason;   // "OK"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // de-chunked when sent chunked
  std::string raw;        // this response's bytes exactly as received
  bool complete = false;  // the whole body arrived (by length, chunks or close)

  // First value of a header (name in any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // How many times the header occurs.
  std::size_t HeaderCount(std::string_view name) const;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port; check ok(). receive_buffer > 0: the
  // socket's receive buffer is set that small before connecting.
  explicit RawConn(std::uint16_t port, int timeout_ms = 10000, int receive_buffer = 0);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends every byte; false when the peer refused them (reset, closed, timeout).
  bool Send(std::string_view bytes);
  // Reads one response. Its body is framed by Content-Length, chunked
  // coding, or the close of the connection; 1xx, 204, 304 and replies to HEAD
  // (head = true) have none. Bytes after it stay buffered for the next Read.
  RawResponse Read(bool head = false);
  // Everything until the peer closes (or the timeout), buffered bytes first.
  std::string ReadAll();
  // Reads until the bytes received (and not yet read) hold marker; false
  // when the peer closes or the timeout passes first. The bytes stay buffered.
  bool ReadUntil(std::string_view marker);
  // True when the peer closed (orderly or by reset) within wait_ms and no
  // further bytes came before that.
  bool PeerClosed(int wait_ms = 2000);
  // Half-closes: the peer sees end of stream, replies can still be read.
  void ShutdownWrite();
  void Close();

 private:
  // Appends what arrives to pending_; false at close, error or timeout.
  bool Fill();

  int fd_ = -1;
  std::string pending_;
};

// Opens a connection, sends request, reads one response, closes.
RawResponse RoundTrip(std::uint16_t port, std::string_view request, bool head = false);

// A web::Server on 127.0.0.1 with an ephemeral port, serving on a thread of
// its own from construction until destruction (which stops it and joins).
class LoopbackServer {
 public:
  explicit LoopbackServer(web::Handler handler, web::ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const;
  web::Server& server() { return *server_; }

 private:
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
};

}  // namespace testsupport
