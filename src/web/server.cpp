#include "web/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/file.hpp"
#include "base/http_date.hpp"
#include "web/mime.hpp"
#include "web/request_parse.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using server_internal::HasToken;
using server_internal::TrimOws;

// How long a worker may sit idle before it retires (down to min_workers).
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// After an error reply or a closing reply: how much of the peer's unread
// data is read and dropped, and for how long, so the reply is not lost to a
// reset caused by unread bytes.
constexpr std::size_t kDrainBytes = 8u << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
// Read-buffer capacity kept across requests on an idle connection.
constexpr std::size_t kKeepBuffer = 4096;
// How long teardown waits for in-flight completions before cutting them off.
constexpr auto kTeardownGrace = std::chrono::seconds(2);

// Threads that belong to a server; Stop from one of them must not wait for
// the teardown that it is part of.
thread_local bool tls_server_thread = false;

std::mutex& InitMutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& InitFn() {
  static std::function<void()> fn;
  return fn;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Long-lived handler threads: a new one starts while every worker is busy
// (up to max); one that has idled for a while retires (down to min).
class WorkerPool {
 public:
  WorkerPool(unsigned min_workers, unsigned max_workers)
      : min_(min_workers), max_(std::max(1u, max_workers)) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job) {
    std::vector<std::thread> retired;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A stopping pool drops work; the connection goes with it.
      if (stopping_) return;
      if (!idle_.empty()) {
        // The most recently idle worker takes it: its caches are still warm.
        Slot* slot = idle_.back();
        idle_.pop_back();
        slot->job = std::move(job);
        slot->cv.notify_one();
      } else {
        jobs_.push_back(std::move(job));
        if (live_ < max_) {
          std::thread t([this] { Run(); });
          auto id = t.get_id();
          threads_.emplace(id, std::move(t));
          ++live_;
        }
      }
      retired.swap(retired_);
    }
    for (auto& t : retired) t.join();
  }

  // Drops queued work and joins every worker once its current job is done.
  void Stop() {
    std::vector<std::thread> all;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : retired_) all.push_back(std::move(t));
      retired_.clear();
      for (Slot* slot : idle_) slot->cv.notify_one();
    }
    dropped.clear();
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // An idle worker waits on its own slot, so a job wakes exactly one chosen worker.
  struct Slot {
    std::condition_variable cv;
    std::function<void()> job;
  };

  void Run() {
    tls_server_thread = true;
    // Per-thread setup runs before the first job.
    std::function<void()> init;
    {
      std::lock_guard<std::mutex> lock(InitMutex());
      init = InitFn();
    }
    if (init) {
      try {
        init();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: worker init failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "http: worker init failed\n");
      }
    }
    Slot slot;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (stopping_) return;
      std::function<void()> job;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        idle_.push_back(&slot);
        bool woke = slot.cv.wait_for(lock, kWorkerIdle, [&] { return stopping_ || slot.job; });
        if (!slot.job) {
          // Not handed a job: leave the idle list.
          idle_.erase(std::remove(idle_.begin(), idle_.end(), &slot), idle_.end());
        }
        if (stopping_) return;
        if (!woke && !slot.job) {
          // Idle for long enough: retire unless at the floor.
          if (live_ <= min_) continue;
          auto it = threads_.find(std::this_thread::get_id());
          if (it != threads_.end()) {
            retired_.push_back(std::move(it->second));
            threads_.erase(it);
          }
          --live_;
          return;
        }
        job = std::move(slot.job);
        slot.job = nullptr;
      }
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const unsigned min_;
  const unsigned max_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Slot*> idle_;  // most recently idle last
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;
  unsigned live_ = 0;
  bool stopping_ = false;
};

// One request on its way through a worker and back.
struct Exchange {
  Request req;
  ResponseWriter w;
  bool failed = false;
};

// Decides the reply's framing headers and serializes it. Sets close when the
// connection must end after this reply.
std::string SerializeReply(ResponseWriter& w, const Request& req, bool head, bool& close,
                           std::string& body_out) {
  int status = w.Status();
  if (status < 100 || status > 999) status = 500;
  Headers& h = w.Header();
  std::string& body = w.MutableBody();
  bool body_allowed = !(status / 100 == 1 || status == 204 || status == 304);

  // Framing is ours: the whole body is known, so it goes with a length.
  h.Del("Transfer-Encoding");
  if (!body_allowed) {
    body.clear();
    h.Del("Content-Length");
    if (status == 304) h.Del("Content-Type");
  } else {
    // An unlabelled body is labelled from its first bytes.
    if (!h.Has("Content-Type") && !body.empty()) {
      h.Set("Content-Type", DetectContentType(std::string_view(body).substr(0, 512)));
    }
    // HEAD keeps a length the handler declared for the body it did not send.
    if (!head) {
      h.Set("Content-Length", std::to_string(body.size()));
    } else if (!h.Has("Content-Length") && !body.empty()) {
      h.Set("Content-Length", std::to_string(body.size()));
    }
  }
  if (!h.Has("Date")) h.Set("Date", base::FormatHttpDate(std::time(nullptr)));

  // Connection: the request's wish, or the handler's.
  if (HasToken(h.Values("Connection"), "close")) close = true;
  if (close) {
    h.Set("Connection", "close");
  } else if (req.version < 11) {
    h.Set("Connection", "keep-alive");
  }

  std::string_view text = StatusText(status);
  std::string out = req.version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  out += "\r\n";
  std::vector<const Headers::Field*> fields;
  for (const auto& f : h.Fields()) fields.push_back(&f);
  std::stable_sort(
      fields.begin(), fields.end(),
      [](const Headers::Field* a, const Headers::Field* b) { return a->first < b->first; });
  for (const auto* f : fields) {
    // Names that are not tokens cannot be sent; line breaks in values would
    // split the header.
    if (!IsToken(f->first)) continue;
    std::string v = f->second;
    std::replace(v.begin(), v.end(), '\r', ' ');
    std::replace(v.begin(), v.end(), '\n', ' ');
    out += f->first;
    out += ": ";
    out += TrimOws(v);
    out += "\r\n";
  }
  out += "\r\n";
  // The body goes out as a second buffer of the same write, uncopied.
  if (!head) body_out = std::move(body);
  return out;
}

}  // namespace

void SetWorkerInit(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(InitMutex());
  InitFn() = std::move(fn);
}

namespace server_internal {

class Session;

// Everything a server owns; the connections reach it by reference.
struct Core {
  Core(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (options.io_threads == 0) options.io_threads = std::clamp(cores / 2, 1u, 4u);
    if (options.min_workers == 0) options.min_workers = std::max(2u, cores);
    if (options.max_workers < options.min_workers) options.max_workers = options.min_workers;
    ioc.emplace(static_cast<int>(options.io_threads));
    pool.emplace(options.min_workers, options.max_workers);
  }
  ~Core() {
    // Completions still queued own their sessions, which unregister on the
    // way out: the context goes before the registry.
    backoff.reset();
    acceptor.reset();
    ioc.reset();
  }

  bool Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  void Fatal(base::Error err);
  void CloseAll();

  Handler handler;
  ServerOptions options;

  std::mutex sessions_mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool closing = false;  // under sessions_mu

  std::optional<WorkerPool> pool;
  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;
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

// One connection: reads a request, hands it to a worker, writes the reply,
// and waits for the next one with nothing but a pending read.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Core& srv) : stream_(std::move(socket)), srv_(srv) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }
  ~Session() { srv_.Unregister(this); }

  void Start() {
    // Run on the connection's strand from here on.
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::Begin, shared_from_this()));
  }

  // Ends the connection now; pending operations complete with errors.
  void Close() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      boost::system::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  void Begin() {
    // A server that is closing takes no new connections.
    if (!srv_.Register(shared_from_this())) {
      stream_.close();
      return;
    }
    ReadHeader();
  }

  void ReadHeader() {
    if (closed_) return;
    // A fresh parser per request, with our limits instead of the defaults.
    parser_ = NewRequestParser(srv_.options);
    http::async_read_header(stream_, buffer_, BeastParser(*parser_),
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    ParsedRequest(*parser_).remote_addr = remote_;
    // Version, framing, Host, target and limits: the checks that ParseRequest runs too.
    Verdict v = CheckHeader(*parser_, ec);
    if (v.next == Next::kDrop) return Shutdown();
    if (v.next == Next::kRawReply) return SendRaw(std::move(v.raw));
    head_ = v.head;
    close_ = v.close;

    // Expectations: 100-continue is honoured for HTTP/1.1, any other fails.
    if (v.next == Next::kExpectFailed) return Reply417();
    if (v.next == Next::kContinue) {
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               beast::bind_front_handler(&Session::OnContinue, shared_from_this()));
    }
    if (v.next == Next::kDispatch) return Dispatch();
    ReadBody();
  }

  void OnContinue(beast::error_code ec, std::size_t) {
    // The peer is gone.
    if (ec) return Shutdown();
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, BeastParser(*parser_),
                     beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    // The peer left mid-body, the body outgrew the limit, or its chunks are broken.
    Verdict v = CheckBody(ec);
    if (v.next == Next::kDrop) return Shutdown();
    if (v.next == Next::kRawReply) return SendRaw(std::move(v.raw));
    Dispatch();
  }

  // Moves the parsed request into a fresh exchange.
  std::shared_ptr<Exchange> TakeRequest() {
    auto ex = std::make_shared<Exchange>();
    ex->req = std::move(ParsedRequest(*parser_));
    parser_.reset();
    return ex;
  }

  void Dispatch() {
    auto ex = TakeRequest();
    // Idle connections keep only a small read buffer.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();

    // "OPTIONS *" is answered by the server itself.
    if (ex->req.target == "*") {
      ex->w.Header().Set("Content-Length", "0");
      return Respond(std::move(ex));
    }
    // The handler runs on a worker; the reply comes back on this strand.
    srv_.pool->Submit([self = shared_from_this(), ex, &srv = srv_]() mutable {
      try {
        srv.handler(ex->w, ex->req);
      } catch (const std::exception& e) {
        ex->failed = true;
        std::fprintf(stderr, "http: panic serving %s: %s\n", ex->req.remote_addr.c_str(), e.what());
      } catch (...) {
        ex->failed = true;
        std::fprintf(stderr, "http: panic serving %s: unknown exception\n",
                     ex->req.remote_addr.c_str());
      }
      // The request's memory goes with the worker's part.
      ex->req.body = std::string();
      asio::post(self->stream_.get_executor(),
                 [self, ex = std::move(ex)]() mutable { self->Respond(std::move(ex)); });
      self.reset();
    });
  }

  void Respond(std::shared_ptr<Exchange> ex) {
    if (closed_) return;
    // A handler that threw leaves a half-built reply: send a plain 500 and end.
    if (ex->failed) {
      ex->w = ResponseWriter();
      ex->w.Header().Set("Connection", "close");
      Error(ex->w, "Internal Server Error", 500);
    }
    bool close = close_;
    out_ = SerializeReply(ex->w, ex->req, head_, close, out_body_);
    close_ = close;
    ex.reset();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(out_body_)};
    asio::async_write(stream_, bufs,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    std::string().swap(out_);
    std::string().swap(out_body_);
    // The peer is gone.
    if (ec) return Shutdown();
    // Connection: close.
    if (close_) return CloseGracefully();
    ReadHeader();
  }

  // "417 Expectation Failed" with a normal reply, then the end.
  void Reply417() {
    close_ = true;
    auto ex = TakeRequest();
    ex->w.Header().Set("Connection", "close");
    ex->w.WriteHeader(417);
    Respond(std::move(ex));
  }

  void SendRaw(std::string reply) {
    parser_.reset();
    out_ = std::move(reply);
    close_ = true;
    asio::async_write(stream_, asio::buffer(out_),
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  // Ends the sending side, then reads and drops what the peer still sends,
  // for a bounded time and amount, so the reply is not lost to a reset.
  void CloseGracefully() {
    if (closed_) return;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Shutdown();
    drained_ = 0;
    buffer_.consume(buffer_.size());
    stream_.expires_after(kDrainTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(buffer_.prepare(16384),
                            beast::bind_front_handler(&Session::OnDrain, shared_from_this()));
  }

  void OnDrain(beast::error_code ec, std::size_t n) {
    drained_ += n;
    // End of stream, the deadline, or enough bytes dropped.
    if (ec || drained_ >= kDrainBytes || closed_) return Shutdown();
    Drain();
  }

  void Shutdown() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  RequestParserPtr parser_;
  Core& srv_;
  std::string remote_;
  std::string out_;
  std::string out_body_;
  std::size_t drained_ = 0;
  bool head_ = false;
  bool close_ = false;
  bool closed_ = false;
};

bool Core::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  if (closing) return false;
  sessions.emplace(s.get(), s);
  return true;
}

void Core::Unregister(Session* s) {
  std::lock_guard<std::mutex> lock(sessions_mu);
  sessions.erase(s);
}

void Core::CloseAll() {
  // No new sessions from here on; every live one is closed on its strand.
  std::vector<std::shared_ptr<Session>> live;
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

void Core::DoAccept() {
  // Each connection gets a strand of its own.
  acceptor->async_accept(asio::make_strand(*ioc), beast::bind_front_handler(&Core::OnAccept, this));
}

void Core::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  {
    std::lock_guard<std::mutex> lock(sessions_mu);
    if (closing) return;
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or an aborted handshake: back off and try again.
    bool temporary = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                     ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
                     ec == asio::error::no_memory || ec == asio::error::interrupted ||
                     ec == asio::error::try_again || ec == asio::error::connection_reset ||
                     ec == asio::error::timed_out;
    if (temporary) {
      backoff_delay = backoff_delay.count() == 0
                          ? std::chrono::milliseconds(5)
                          : std::min(backoff_delay * 2, std::chrono::milliseconds(1000));
      std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n",
                   base::ErrnoText(ec.value()).c_str(),
                   static_cast<long long>(backoff_delay.count()));
      backoff->expires_after(backoff_delay);
      backoff->async_wait([this](const boost::system::error_code& wec) {
        if (wec) return;
        DoAccept();
      });
      return;
    }
    // Anything else ends serving.
    std::string where = listen_addr;
    boost::system::error_code lec;
    auto ep = acceptor->local_endpoint(lec);
    if (!lec) where = FormatEndpoint(ep);
    return Fatal(base::Error("accept tcp " + where + ": accept: " + base::ErrnoText(ec.value())));
  }
  backoff_delay = std::chrono::milliseconds(0);
  // Replies are written whole: send them at once rather than waiting for the
  // peer's ACK of the previous segment.
  boost::system::error_code nd;
  socket.set_option(tcp::no_delay(true), nd);
  std::make_shared<Session>(std::move(socket), *this)->Start();
  DoAccept();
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
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { Stop(); }

base::Error Server::Listen(const std::string& addr) {
  Impl& s = *impl_;
  if (s.acceptor) return base::Error("listen tcp " + addr + ": already listening");
  auto fail = [&](const std::string& what) {
    return base::Error("listen tcp " + addr + ": " + what);
  };

  // "host:port", "[v6]:port" or ":port".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Error("listen tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoul(port_text)) > 65535) {
    return base::Error("listen tcp: address " + addr + ": invalid port");
  }

  // Where to bind: every interface (dual-stack where IPv6 exists), or the
  // host's first address.
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<std::uint16_t>(port));
    candidates.emplace_back(tcp::v4(), static_cast<std::uint16_t>(port));
  } else {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, static_cast<std::uint16_t>(port));
    } else {
      tcp::resolver resolver(*s.ioc);
      auto results = resolver.resolve(host, port_text, tcp::resolver::passive, ec);
      if (ec || results.empty())
        return base::Error("listen tcp: lookup " + host + ": no such host");
      candidates.push_back(results.begin()->endpoint());
    }
  }

  boost::system::error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    tcp::acceptor acc(asio::make_strand(*s.ioc));
    // IPv6 missing on this host: fall back to IPv4.
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (!last) continue;
      return fail("socket: " + base::ErrnoText(ec.value()));
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      bool no_v6 = ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL;
      if (!last && no_v6) continue;
      return fail("bind: " + base::ErrnoText(ec.value()));
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: " + base::ErrnoText(ec.value()));
    s.port = acc.local_endpoint().port();
    s.acceptor.emplace(std::move(acc));
    break;
  }
  s.listen_addr = addr;
  s.backoff.emplace(s.acceptor->get_executor());
  return {};
}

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
  auto guard = asio::make_work_guard(*s.ioc);
  asio::dispatch(s.acceptor->get_executor(), [&s] { s.DoAccept(); });
  std::mutex running_mu;
  std::condition_variable running_cv;
  unsigned running = s.options.io_threads;
  std::vector<std::thread> io;
  for (unsigned i = 0; i < s.options.io_threads; ++i) {
    io.emplace_back([&] {
      tls_server_thread = true;
      for (;;) {
        try {
          s.ioc->run();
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
  guard.reset();
  {
    std::unique_lock<std::mutex> lock(running_mu);
    if (!running_cv.wait_for(lock, kTeardownGrace, [&] { return running == 0; })) s.ioc->stop();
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
  if (tls_server_thread) return;
  s.cv.wait(lock, [&] { return !s.serving; });
}

}  // namespace web
