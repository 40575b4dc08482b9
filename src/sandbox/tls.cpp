/*
 * Serves web::Handler over HTTPS with Boost.Asio coroutines. Listen must succeed first: it loads
 * the certificate and key and binds the acceptor. Serve then runs the io_context on the calling
 * thread and the extra ones, where AcceptLoop starts one Session per connection. A Session reads a
 * request, converts it, runs the handler in place and writes the answer, round after round while
 * keep-alive holds. All of them share one Impl, so with more than one thread the handler can be
 * called concurrently. Stop ends Serve from another thread.
 */
#include "sandbox/tls.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace sandbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Failures arrive as the first element of the awaited tuple instead of as exceptions, so the
// coroutines below branch on error codes.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// 10u << 20 is 10485760 bytes; a longer body is answered with 413.
constexpr std::size_t kMaxBody = 10u << 20;
constexpr std::size_t kMaxHeader = 64u << 10;
constexpr auto kHandshakeTime = 30s;
// Set once per round before the read and not renewed for the write, so one deadline spans waiting
// for a request, receiving it and answering it.
constexpr auto kIdleTime = 120s;

using Stream = beast::ssl_stream<beast::tcp_stream>;

// An IPv6 address gets brackets so that its own colons stay apart from the port's: ::1 and 5000
// give "[::1]:5000".
std::string Endpoint(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

// The request as web handlers know it; false when its path does not decode.
bool Convert(http::request<http::string_body>& in, const std::string& remote, web::Request& r) {
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  std::string_view t = r.target;
  if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) {
    std::size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  std::size_t q = t.find('?');
  r.raw_path = std::string(t.substr(0, q));
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  // On a bad escape the remaining fields stay unset, so the caller must not hand r to a handler.
  if (!web::UnescapePath(r.raw_path, r.path)) return false;
  r.version = in.version() == 10 ? 10 : 11;
  // Visits each field in turn, so repeated headers are added one by one.
  for (const auto& f : in) r.headers.Add(f.name_string(), f.value());
  r.host = std::string(in[http::field::host]);
  r.remote_addr = remote;
  r.body = std::move(in.body());
  return true;
}

// Used when parsing failed: where the next request would begin is then unknown, so the answer
// announces that the connection closes. prepare_payload comes after the body because it derives
// Content-Length from it.
http::response<http::string_body> Plain(unsigned version, http::status status,
                                        std::string_view text) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

struct TlsServer::Impl {
  web::Handler handler;
  unsigned threads = 1;
  ssl::context ctx{ssl::context::tls_server};  // outlives the sessions in ioc
  asio::io_context ioc;
  // Empty until Listen has succeeded, which is how Serve knows it may start. Declared after ioc so
  // that it is destroyed before the io_context it uses.
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  // Atomic because Stop may set it on one thread while AcceptLoop reads it on another.
  std::atomic<bool> stopped{false};

  asio::awaitable<void> Session(tcp::socket sock);
  asio::awaitable<void> AcceptLoop();
};

// Takes the socket by value: the coroutine owns the connection, and returning closes it.
asio::awaitable<void> TlsServer::Impl::Session(tcp::socket sock) {
  boost::system::error_code ignored;
  // The error code overload does not throw if the peer has already gone; the address is then just
  // the default endpoint.
  std::string remote = Endpoint(sock.remote_endpoint(ignored));
  Stream stream(std::move(sock), ctx);
  beast::get_lowest_layer(stream).expires_after(kHandshakeTime);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kUse);
  if (hec) co_return;

  // Lives across rounds because a read may already pick up bytes of the next request; they wait
  // here for the next parser.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    beast::get_lowest_layer(stream).expires_after(kIdleTime);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    (void)n;
    if (rec) {
      // A request the parser refused still gets an answer; a closed or
      // timed-out connection does not.
      std::optional<http::response<http::string_body>> res;
      // All http::error codes share one category, so bad_target stands for the whole group. The
      // two size limits belong to it too and must be tested first, or they would be answered with
      // 400.
      const bool parse_error =
          rec.category() == beast::error_code(http::error::bad_target).category();
      if (rec == http::error::body_limit) {
        res = Plain(11, http::status::payload_too_large, "413 Request Entity Too Large");
      } else if (rec == http::error::header_limit) {
        res = Plain(11, http::status::request_header_fields_too_large,
                    "431 Request Header Fields Too Large");
      } else if (parse_error && rec != http::error::end_of_stream &&
                 rec != http::error::partial_message) {
        res = Plain(11, http::status::bad_request, "400 Bad Request");
      }
      if (res) co_await http::async_write(stream, *res, kUse);
      break;
    }

    http::request<http::string_body> in = parser.release();
    const bool head = in.method() == http::verb::head;
    const bool keep = in.keep_alive();
    const unsigned version = in.version();
    web::Request r;
    web::ResponseWriter w;
    if (!Convert(in, remote, r)) {
      web::Error(w, "400 Bad Request: invalid URL escape", 400);
    } else {
      try {
        // Runs on the I/O thread itself, so a slow handler holds up the other connections that
        // thread could serve.
        handler(w, r);
      } catch (const std::exception&) {
        // A fresh writer drops whatever the handler had set before it threw.
        w = web::ResponseWriter();
        web::Error(w, "internal error", 500);
      }
    }

    http::response<http::string_body> res{static_cast<http::status>(w.Status()), version};
    // insert keeps repeated fields, such as several Set-Cookie lines, where set would replace
    // them.
    for (const auto& [k, v] : w.HeaderView().Fields()) res.insert(k, v);
    // A HEAD answer states the length the body would have but carries none.
    if (head) {
      res.content_length(w.Body().size());
    } else {
      res.body() = w.Body();
      res.prepare_payload();
    }
    res.keep_alive(keep);
    auto [wec, wn] = co_await http::async_write(stream, res, kUse);
    (void)wn;
    if (wec || !keep) break;
  }
  // A peer may never answer the TLS close, so the wait is bounded; the result no longer matters.
  beast::get_lowest_layer(stream).expires_after(5s);
  co_await stream.async_shutdown(kUse);
}

asio::awaitable<void> TlsServer::Impl::AcceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kUse);
    // Tested before ec, since closing the acceptor also ends the accept with an error, which would
    // otherwise be retried.
    if (stopped) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer t(ioc, 50ms);
      co_await t.async_wait(kUse);
      continue;
    }
    // Answers are small: send them at once rather than after the peer's ACK.
    boost::system::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    asio::co_spawn(ioc, Session(std::move(sock)), asio::detached);
  }
}

bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // The last colon separates the port, because an IPv6 host has colons of its own.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // A port that is not all digits gives false, although host and port have been overwritten by
  // then.
  return port.find_first_not_of("0123456789") == std::string::npos;
}

TlsServer::TlsServer(web::Handler handler, unsigned threads) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->threads = threads == 0 ? 1 : threads;
}

TlsServer::~TlsServer() { Stop(); }

base::Error TlsServer::Listen(const std::string& addr, const std::string& certPem,
                              const std::string& keyPem) {
  Impl& im = *impl_;
  boost::system::error_code ec;
  im.ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  im.ctx.use_certificate_chain_file(certPem, ec);
  if (ec) return base::Error("TLS certificate " + certPem + ": " + ec.message());
  im.ctx.use_private_key_file(keyPem, ssl::context::pem, ec);
  if (ec) return base::Error("TLS key " + keyPem + ": " + ec.message());
  // Makes a mismatched pair fail here rather than in the handshakes.
  if (SSL_CTX_check_private_key(im.ctx.native_handle()) != 1) {
    return base::Error("TLS key " + keyPem + " does not belong to " + certPem);
  }

  std::string host, port;
  if (!SplitHostPort(addr, host, port))
    return base::Error("listen " + addr + ": missing port in address");
  tcp::resolver resolver(im.ioc);
  auto results =
      resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty())
    return base::Error("listen " + addr + ": " + (ec ? ec.message() : "no address"));
  // Only the first resolved address is bound. Each step below runs only if the one before
  // succeeded, so ec keeps the first failure.
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acc(im.ioc);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error("listen tcp " + addr + ": " + ec.message());
  // Asks the socket, since with port 0 the system has picked the number.
  im.port = acc.local_endpoint(ec).port();
  im.acceptor.emplace(std::move(acc));
  return {};
}

std::uint16_t TlsServer::Port() const { return impl_->port; }

base::Error TlsServer::Serve() {
  Impl& im = *impl_;
  if (!im.acceptor) return base::Error("serve: not listening");
  // Spawned before any run() call, because run() returns at once when the io_context has no work.
  asio::co_spawn(im.ioc, im.AcceptLoop(), asio::detached);
  std::vector<std::thread> extra;
  // Counts from 1 because the calling thread serves as well: threads = 4 starts three more.
  for (unsigned i = 1; i < im.threads; ++i) {
    extra.emplace_back([&im] {
      try {
        im.ioc.run();
      } catch (const std::exception&) {
      }
    });
  }
  base::Error err;
  try {
    im.ioc.run();
  } catch (const std::exception& e) {
    err = base::Error(std::string("serve: ") + e.what());
    // Lets the extra threads leave run(), or the joins below would wait forever.
    im.ioc.stop();
  }
  for (auto& t : extra) t.join();
  return err;
}

void TlsServer::Stop() {
  Impl& im = *impl_;
  if (im.stopped.exchange(true)) return;
  asio::post(im.ioc, [&im] {
    boost::system::error_code ec;
    if (im.acceptor) im.acceptor->close(ec);
  });
  // Makes each run() return without waiting for open sessions; their coroutines go away with the
  // io_context.
  im.ioc.stop();
}

}  // namespace sandbox
