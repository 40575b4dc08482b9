#include "web/server.hpp"

#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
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

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The cores this process may run on (its affinity), at least one.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Long-lived handler threads: a new one starts while every worker is busy
// (up to max); one that has idled for a while retires (down to min).
class WorkerPool {
 public:
  WorkerPool(unsigned min_workers, unsigned max_workers, std::function<void()> init)
      : min_(min_workers), max_(std::max(1u, max_workers)), init_(std::move(init)) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the pool is stopping: the job is refused and left with the
  // caller, who destroys it (and what it holds) where it suits.
  // A resumed job (the rest of a request whose network wait is over) is
  // queued ahead of new requests: under load the requests already under way
  // finish, and let go of what they hold, before more begin.
  bool Submit(std::function<void()>&& job, bool resumed = false) {
    std::vector<std::thread> retired;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return false;
      if (!idle_.empty()) {
        // The most recently idle worker takes it: its caches are still warm.
        Slot* slot = idle_.back();
        idle_.pop_back();
        slot->job = std::move(job);
        slot->cv.notify_one();
      } else {
        (resumed ? resumed_ : jobs_).push_back(std::move(job));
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
    return true;
  }

  // Drops queued work and joins every worker once its current job is done.
  void Stop() {
    std::vector<std::thread> all;
    std::deque<std::function<void()>> dropped, dropped_resumed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      dropped_resumed.swap(resumed_);
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : retired_) all.push_back(std::move(t));
      retired_.clear();
      for (Slot* slot : idle_) slot->cv.notify_one();
    }
    dropped.clear();
    dropped_resumed.clear();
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
    Slot slot;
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
  const std::function<void()> init_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> resumed_;  // served before jobs_
  std::vector<Slot*> idle_;                    // most recently idle last
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;
  unsigned live_ = 0;
  bool stopping_ = false;
};

// The Date header's value, formatted once a second on each thread.
const std::string& DateNow() {
  thread_local std::time_t at = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != at) {
    text = base::FormatHttpDate(now);
    at = now;
  }
  return text;
}

// A number in decimal, without an allocation.
class Decimal {
 public:
  explicit Decimal(std::int64_t v) : end_(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr) {}
  std::string_view view() const {
    return std::string_view(buf_, static_cast<std::size_t>(end_ - buf_));
  }

 private:
  char buf_[24];
  char* end_;
};

// Decides the reply's framing headers and serializes it. Sets close when the
// connection must end after this reply.
// file_len: bytes of a file that follow the body (ResponseWriter::WriteFile);
// set to 0 when the reply carries no body.
std::string SerializeReply(ResponseWriter& w, const Request& req, bool head, bool& close,
                           std::string& body_out, bool streamed = false,
                           std::int64_t* file_len = nullptr) {
  int status = w.Status();
  if (status < 100 || status > 999) status = 500;
  Headers& h = w.Header();
  std::string& body = w.MutableBody();
  bool body_allowed = !(status / 100 == 1 || status == 204 || status == 304);

  // Framing is ours: the whole body is known, so it goes with a length; a
  // streamed one goes in chunks, or to an HTTP/1.0 peer until the close.
  h.Del("Transfer-Encoding");
  if (streamed) {
    h.Del("Content-Length");
    close = true;
    if (body_allowed && req.version >= 11) h.Set("Transfer-Encoding", "chunked");
  } else if (!body_allowed) {
    body.clear();
    if (file_len) *file_len = 0;
    h.Del("Content-Length");
    if (status == 304) h.Del("Content-Type");
  } else {
    // An unlabelled body is labelled from its first bytes.
    if (!h.Has("Content-Type") && !body.empty()) {
      h.Set("Content-Type", DetectContentType(std::string_view(body).substr(0, 512)));
    }
    // HEAD keeps a length the handler declared for the body it did not send.
    if (!head) {
      h.Set("Content-Length",
            Decimal(static_cast<std::int64_t>(body.size()) + (file_len ? *file_len : 0)).view());
    } else if (!h.Has("Content-Length") && !body.empty()) {
      h.Set("Content-Length", Decimal(static_cast<std::int64_t>(body.size())).view());
    }
  }
  if (!h.Has("Date")) h.Set("Date", DateNow());

  // Connection: the request's wish, or the handler's.
  if (HasToken(h.Values("Connection"), "close")) close = true;
  if (close) {
    h.Set("Connection", "close");
  } else if (req.version < 11) {
    h.Set("Connection", "keep-alive");
  }

  std::string_view text = StatusText(status);
  // HTTP/1.1 to every peer: a server names the highest version it speaks.
  std::string out;
  out.reserve(512);
  out += "HTTP/1.1 ";
  out += Decimal(status).view();
  out += ' ';
  if (text.empty()) {
    out += "status code ";
    out += Decimal(status).view();
  } else {
    out += text;
  }
  out += "\r\n";
  // The fields in the order of their names, those of one name as set: an
  // insertion sort (stable) of the few a reply has, on the stack.
  const std::vector<Headers::Field>& all = h.Fields();
  std::array<const Headers::Field*, 32> few;
  std::vector<const Headers::Field*> many;
  const Headers::Field** fields = few.data();
  if (all.size() > few.size()) {
    many.resize(all.size());
    fields = many.data();
  }
  const std::size_t count = all.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Headers::Field* f = &all[i];
    std::size_t j = i;
    for (; j > 0 && f->first < fields[j - 1]->first; --j) fields[j] = fields[j - 1];
    fields[j] = f;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Headers::Field* f = fields[i];
    // Names that are not tokens cannot be sent; line breaks in values would
    // split the header.
    if (!IsToken(f->first)) continue;
    out += f->first;
    out += ": ";
    // Copied only when a line break has to go.
    if (f->second.find('\r') == std::string::npos && f->second.find('\n') == std::string::npos) {
      out += TrimOws(f->second);
    } else {
      std::string v = f->second;
      std::replace(v.begin(), v.end(), '\r', ' ');
      std::replace(v.begin(), v.end(), '\n', ' ');
      out += TrimOws(v);
    }
    out += "\r\n";
  }
  out += "\r\n";
  // The body goes out as a second buffer of the same write, uncopied.
  if (!head) body_out = std::move(body);
  return out;
}

// sendfile to a socket whose peer has gone raises SIGPIPE, which would end
// the process (the socket writes of the event loop pass MSG_NOSIGNAL; this
// call has no such flag). The signal is held back on this thread for the
// call, and the one it raised is taken, so the peer's leaving is only the
// error EPIPE.
ssize_t SendFileQuietly(int sock, int fd, off_t* off, std::size_t count) {
  sigset_t sigpipe, old;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &old);
  ssize_t n = ::sendfile(sock, fd, off, count);
  int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec now{0, 0};
    while (sigtimedwait(&sigpipe, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// How many bytes of a streamed reply may wait for a peer that does not read.
constexpr std::size_t kMaxStreamBacklog = 4u << 20;
// How many bytes a connection reads at a time, and while it waits for a request.
constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kIdleReadSize = 1024;

}  // namespace

namespace server_internal {

struct WriterAccess {
  using FileBody = ResponseWriter::FileBody;
  static bool Deferred(const ResponseWriter& w) {
    return w.mode_ == ResponseWriter::Mode::kDeferred;
  }
  static bool Streamed(const ResponseWriter& w) {
    return w.mode_ == ResponseWriter::Mode::kStreamed;
  }
  static void Attach(ResponseWriter& w, std::weak_ptr<ReplyChannel> c) {
    w.channel_ = std::move(c);
  }
  static std::shared_ptr<ResponseWriter::FileBody> TakeFile(ResponseWriter& w) {
    return std::move(w.file_);
  }
};

// What outlives the server's core: a reply handle in another thread asks
// here whether the server is still there before it reaches a connection.
struct Hub {
  std::mutex mu;
  bool alive = true;           // under mu
  WorkerPool* pool = nullptr;  // under mu, while alive
  std::atomic<bool> stopping{false};
};

class Reply;

// A connection, whatever it runs over.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  // Ends the connection now; pending operations complete with errors.
  virtual void Close() = 0;
  // The reply is complete: write it (any thread).
  virtual void Deliver(std::shared_ptr<Reply> r) = 0;
  // Bytes of a streamed reply; last ends it (any thread).
  virtual void StreamOut(std::shared_ptr<Reply> r, std::string bytes, bool last) = 0;
  // The handler failed part-way through a streamed reply (any thread).
  virtual void Abort() = 0;
  // Kept alive by the server while a reply waits outside any operation.
  virtual void Park() = 0;
  std::atomic<bool> parked{false};  // set under the server's sessions lock
};

// One request on its way through a worker and back, and the server's end
// of a deferred or streamed reply.
class Reply : public ReplyChannel, public std::enable_shared_from_this<Reply> {
 public:
  Request req;
  ResponseWriter w;
  bool failed = false;
  bool head = false;   // HEAD: no body goes out
  bool close = false;  // the connection ends after this reply
  std::weak_ptr<SessionBase> session;
  std::shared_ptr<Hub> hub;
  std::atomic<bool> gone{false};        // streamed: the peer or the server went away
  std::atomic<std::size_t> backlog{0};  // streamed: bytes not yet written
  bool chunked = true;                  // streamed: framing, fixed with the head

  // The worker is done with the handler.
  void HandlerReturned() {
    if (WriterAccess::Streamed(w)) {
      if (failed) {
        gone = true;
        WithSession([](SessionBase& s) { s.Abort(); });
      }
      return;
    }
    if (WriterAccess::Deferred(w) && --pending_ > 0) return;
    Send();
  }

  void BeginDeferred() override {
    WithSession([](SessionBase& s) { s.Park(); });
  }
  void FinishDeferred() override {
    if (--pending_ > 0) return;
    Send();
  }
  void Post(std::function<void()> job) override {
    {
      std::lock_guard<std::mutex> lock(hub->mu);
      if (hub->alive && hub->pool != nullptr && hub->pool->Submit(std::move(job), true)) return;
    }
    // Refused: the job, and the reply it may hold, goes outside the lock.
    job = nullptr;
  }

  void BeginStream(ResponseWriter& writer) override {
    bool closing = close;
    std::string written;  // what the handler wrote before: the first piece
    std::string head_bytes = SerializeReply(writer, req, head, closing, written, true);
    int status = writer.Status();
    bool body_allowed = !(status / 100 == 1 || status == 204 || status == 304);
    chunked = req.version >= 11;
    no_body_ = head || !body_allowed;
    backlog += head_bytes.size();
    WithSession([&](SessionBase& s) {
      s.Park();
      s.StreamOut(shared_from_this(), std::move(head_bytes), false);
    });
    SendChunk(written);
  }
  bool SendChunk(std::string_view data) override {
    if (gone || hub->stopping) return false;
    if (data.empty() || no_body_) return true;
    std::string bytes;
    if (chunked) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      bytes = size;
      bytes += data;
      bytes += "\r\n";
    } else {
      bytes = data;
    }
    // A peer that does not read is cut off rather than queued for.
    if (backlog.fetch_add(bytes.size()) + bytes.size() > kMaxStreamBacklog) {
      gone = true;
      WithSession([](SessionBase& s) { s.Abort(); });
      return false;
    }
    if (!WithSession(
            [&](SessionBase& s) { s.StreamOut(shared_from_this(), std::move(bytes), false); })) {
      gone = true;
    }
    return !gone;
  }
  void EndStream() override {
    std::string last = chunked && !no_body_ ? "0\r\n\r\n" : "";
    backlog += last.size();
    WithSession([&](SessionBase& s) { s.StreamOut(shared_from_this(), std::move(last), true); });
  }

 private:
  void Send() {
    WithSession([&](SessionBase& s) { s.Deliver(shared_from_this()); });
  }
  // Runs fn on the connection while the server and the connection exist.
  // false when either has gone.
  template <class F>
  bool WithSession(F fn) {
    std::lock_guard<std::mutex> lock(hub->mu);
    if (!hub->alive) return false;
    auto s = session.lock();
    if (!s) return false;
    fn(*s);
    return true;
  }

  std::atomic<int> pending_{2};  // deferred: the handler's return and Done()
  bool no_body_ = false;
};

// Everything a server owns; the connections reach it by reference.
struct Core {
  Core(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    unsigned cores = UsableCores();
    // Inline requests are served on the I/O threads: one per usable core.
    if (options.io_threads == 0) options.io_threads = cores;
    if (options.min_workers == 0) options.min_workers = std::max(2u, cores);
    if (options.max_workers < options.min_workers) options.max_workers = options.min_workers;
    // One context per I/O thread: a connection lives on one thread, and the
    // threads share no queue or lock on the way of a request.
    for (unsigned i = 0; i < options.io_threads; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      // Each context's event loop and services made now: made at the first
      // accepted connection they would need descriptors that may have run out.
      tcp::socket socket(*iocs.back());
      asio::steady_timer timer(*iocs.back());
    }
    pool.emplace(options.min_workers, options.max_workers, options.worker_init);
    hub->pool = &*pool;
  }
  ~Core() {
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

  bool Register(const std::shared_ptr<SessionBase>& s);
  void Unregister(SessionBase* s);
  void Park(const std::shared_ptr<SessionBase>& s);
  void Unpark(SessionBase* s);
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  void Fatal(base::Error err);
  void CloseAll();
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
  std::vector<std::unique_ptr<asio::io_context>> iocs;  // the first also runs the acceptor
  std::atomic<unsigned> next_io{0};                     // where the next connection goes
  asio::io_context& Io() { return *iocs.front(); }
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

using PlainStream = beast::tcp_stream;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// One connection: reads a request as its bytes arrive, hands it to a
// worker, writes the reply, and waits for the next one with nothing but a
// pending read. The same for plain TCP and TLS.
template <class Stream>
class Session final : public SessionBase {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(tcp::socket&& socket, Core& srv)
      : stream_(MakeStream(std::move(socket), srv)), limit_(stream_.get_executor()), srv_(srv) {
    boost::system::error_code ec;
    auto ep = Tcp().socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }
  ~Session() override {
    srv_.Release(charged_);
    srv_.Unregister(this);
  }

  void Start() override {
    // Run on the connection's strand from here on.
    asio::dispatch(stream_.get_executor(), [self = Self()] { self->Begin(); });
  }

  void Close() override {
    asio::dispatch(stream_.get_executor(), [self = Self()] {
      self->closed_ = true;
      if (self->streaming_) self->streaming_->gone = true;
      self->Shutdown();
    });
  }

  void Deliver(std::shared_ptr<Reply> r) override {
    asio::post(stream_.get_executor(),
               [self = Self(), r = std::move(r)]() mutable { self->Respond(std::move(r)); });
  }

  void StreamOut(std::shared_ptr<Reply> r, std::string bytes, bool last) override {
    asio::post(stream_.get_executor(),
               [self = Self(), r = std::move(r), bytes = std::move(bytes), last]() mutable {
                 self->Queue(std::move(r), std::move(bytes), last);
               });
  }

  void Abort() override {
    asio::post(stream_.get_executor(), [self = Self()] { self->Shutdown(); });
  }

  void Park() override { srv_.Park(shared_from_this()); }

 private:
  enum class State { kReading, kHandling, kStreaming, kWriting, kDraining, kDone };

  static Stream MakeStream(tcp::socket&& socket, Core& srv) {
    if constexpr (kTls) {
      return Stream(beast::tcp_stream(std::move(socket)), *srv.options.tls);
    } else {
      (void)srv;
      return Stream(std::move(socket));
    }
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  beast::tcp_stream& Tcp() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void Begin() {
    // A server that is closing takes no new connections.
    if (!srv_.Register(shared_from_this())) return Shutdown();
    if constexpr (kTls) {
      Tcp().expires_after(srv_.options.read_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = Self()](const boost::system::error_code& ec) {
                                if (ec) return self->Shutdown();
                                self->StartRequest();
                              });
    } else {
      StartRequest();
    }
  }

  // A fresh reader per request, with the server's limits.
  void StartRequest() {
    if (closed_) return;
    state_ = State::kReading;
    reader_.emplace(srv_.options);
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    head_deadline_.reset();
    // Bytes of this request may have come with the previous one.
    if (buffer_.size() > 0)
      head_deadline_ = std::chrono::steady_clock::now() + srv_.options.read_timeout;
    Process();
  }

  void Read() {
    if (reading_ || closed_) return;
    using Clock = std::chrono::steady_clock;
    switch (state_) {
      case State::kReading:
        if (!head_deadline_) {
          // Between requests: a keep-alive connection waits this long.
          LimitRead(Clock::now() + srv_.options.idle_timeout);
        } else if (!reader_->HeadDone()) {
          // The whole head within the read time limit of its first byte.
          LimitRead(*head_deadline_);
        } else {
          // A body must keep coming.
          LimitRead(Clock::now() + srv_.options.read_timeout);
        }
        break;
      case State::kDraining:
        LimitRead(drain_deadline_);
        break;
      default:
        // While a reply streams, the read only watches for the peer leaving.
        LimitRead(Clock::time_point::max());
        break;
    }
    reading_ = true;
    // A connection waiting for its next request keeps a small buffer.
    bool waiting = state_ == State::kStreaming ||
                   (state_ == State::kReading && buffer_.size() == 0 && !head_deadline_);
    std::size_t size = waiting ? kIdleReadSize : kReadSize;
    stream_.async_read_some(buffer_.prepare(size),
                            [self = Self()](const boost::system::error_code& ec, std::size_t n) {
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    // The limit was the read's; the read is over.
    if constexpr (!kTls) limit_at_ = std::chrono::steady_clock::time_point::max();
    buffer_.commit(n);
    if (closed_) return;
    switch (state_) {
      case State::kReading:
        // The peer left, a read failed, or a time limit passed: no reply.
        if (ec) return Shutdown();
        if (!head_deadline_ && n > 0)
          head_deadline_ = std::chrono::steady_clock::now() + srv_.options.read_timeout;
        return Process();
      case State::kStreaming:
        if (ec) {
          if (streaming_) streaming_->gone = true;
          return Shutdown();
        }
        // What the peer sends meanwhile is dropped: the connection ends with the stream.
        buffer_.consume(buffer_.size());
        return Read();
      case State::kDraining:
        drained_ += n;
        buffer_.consume(buffer_.size());
        // End of stream, the deadline, or enough bytes dropped.
        if (ec || drained_ >= kDrainBytes) return Shutdown();
        return Read();
      default:
        return;
    }
  }

  // Feeds the buffered bytes to the reader until it decides or needs more.
  void Process() {
    for (;;) {
      std::size_t used = 0;
      bool had_head = reader_->HeadDone();
      auto data = buffer_.data();
      Verdict v =
          reader_->Feed(std::string_view(static_cast<const char*>(data.data()), data.size()), used);
      buffer_.consume(used);
      if (!had_head && reader_->HeadDone()) {
        head_ = v.head;
        close_ = v.close;
      }
      if (v.next != Next::kDrop && v.next != Next::kRawReply && !ChargeBudget())
        return SendRaw(RawOverBudget());
      switch (v.next) {
        case Next::kNeedMore:
          return Read();
        case Next::kDrop:
          return Shutdown();
        case Next::kRawReply:
          return SendRaw(std::move(v.raw));
        case Next::kExpectFailed:
          return Reply417();
        case Next::kContinue:
          state_ = State::kWriting;
          NoTimeLimit();
          return asio::async_write(
              stream_, asio::buffer(kContinue.data(), kContinue.size()),
              [self = Self()](const boost::system::error_code& ec, std::size_t) {
                // The peer is gone.
                if (ec) return self->Shutdown();
                self->state_ = State::kReading;
                self->Process();
              });
        case Next::kReadBody:
          continue;
        case Next::kDispatch:
          return Dispatch();
      }
    }
  }

  // What this request holds in memory (and what the buffer holds beside it)
  // counts against the server's budget.
  bool ChargeBudget() {
    std::size_t held = reader_->Taken() + reader_->Announced() + buffer_.size();
    if (held <= charged_) return true;
    if (!srv_.Charge(held - charged_)) return false;
    charged_ = held;
    return true;
  }

  std::shared_ptr<Reply> TakeRequest() {
    auto ex = std::make_shared<Reply>();
    ex->req = std::move(reader_->Parsed());
    ex->req.remote_addr = remote_;
    reader_.reset();
    ex->head = head_;
    ex->close = close_;
    ex->session = weak_from_this();
    ex->hub = srv_.hub;
    WriterAccess::Attach(ex->w, ex);
    return ex;
  }

  void Dispatch() {
    auto ex = TakeRequest();
    state_ = State::kHandling;
    // Idle connections keep only a small read buffer.
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    // The request's bytes stay charged until the handler is done with them.
    std::size_t charge = charged_;
    charged_ = 0;

    // "OPTIONS *" is answered by the server itself.
    if (ex->req.target == "*") {
      srv_.Release(charge);
      ex->w.Header().Set("Content-Length", "0");
      return Respond(std::move(ex));
    }
    // A request that waits on nothing runs here, on the connection's thread.
    if (srv_.options.run_inline && srv_.options.run_inline(ex->req)) {
      RunHandler(srv_, *ex, charge);
      // A whole reply goes straight out; a deferred or streamed one comes
      // back through the reply's channel as from a worker.
      if (WriterAccess::Deferred(ex->w) || WriterAccess::Streamed(ex->w))
        return ex->HandlerReturned();
      return Respond(std::move(ex));
    }
    // The handler runs on a worker; the reply comes back on this strand.
    srv_.pool->Submit([self = Self(), ex, charge, &srv = srv_]() mutable {
      RunHandler(srv, *ex, charge);
      ex->HandlerReturned();
      ex.reset();
      self.reset();
    });
  }

  static void RunHandler(Core& srv, Reply& ex, std::size_t charge) {
    try {
      srv.handler(ex.w, ex.req);
    } catch (const std::exception& e) {
      ex.failed = true;
      std::fprintf(stderr, "http: panic serving %s: %s\n", ex.req.remote_addr.c_str(), e.what());
    } catch (...) {
      ex.failed = true;
      std::fprintf(stderr, "http: panic serving %s: unknown exception\n",
                   ex.req.remote_addr.c_str());
    }
    // The request's memory goes with the handler's part.
    ex.req.body = std::string();
    srv.Release(charge);
  }

  void Respond(std::shared_ptr<Reply> ex) {
    if (closed_) return;
    // A handler that threw leaves a half-built reply: send a plain 500 and end.
    if (ex->failed) {
      ex->w = ResponseWriter();
      ex->w.Header().Set("Connection", "close");
      Error(ex->w, "Internal Server Error", 500);
    }
    bool close = close_;
    auto file = WriterAccess::TakeFile(ex->w);
    std::int64_t file_len = file && !head_ ? file->length : 0;
    out_ = SerializeReply(ex->w, ex->req, head_, close, out_body_, false, &file_len);
    close_ = close;
    ex.reset();
    state_ = State::kWriting;
    NoTimeLimit();
    if (file_len > 0) {
      if constexpr (kTls) {
        // Through TLS the file's bytes go as part of the body.
        if (!AppendFile(*file, out_body_)) return Shutdown();
      } else {
        file_ = std::move(file);
        file_left_ = file_len;
      }
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(out_body_)};
    asio::async_write(stream_, bufs,
                      [self = Self()](const boost::system::error_code& ec, std::size_t) {
                        if (!ec && self->file_) return self->SendFile();
                        self->OnWrite(ec);
                      });
  }

  static bool AppendFile(const WriterAccess::FileBody& f, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(f.length));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(f.length)) {
      ssize_t n =
          ::pread(f.fd, out.data() + start + done, static_cast<std::size_t>(f.length) - done,
                  static_cast<off_t>(f.offset) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The file part of a reply, from the file to the socket as the socket
  // takes it. A file that shrank meanwhile cannot fill the announced length:
  // the connection ends.
  void SendFile() {
    auto& sock = Tcp().socket();
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    off_t off = static_cast<off_t>(file_->offset);
    while (!ec && file_left_ > 0) {
      std::size_t step = static_cast<std::size_t>(std::min<std::int64_t>(file_left_, 1 << 20));
      ssize_t n = SendFileQuietly(sock.native_handle(), file_->fd, &off, step);
      if (n > 0) {
        file_left_ -= n;
        file_->offset = off;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        sock.async_wait(tcp::socket::wait_write,
                        [self = Self()](const boost::system::error_code& wec) {
                          if (wec) {
                            self->file_.reset();
                            return self->OnWrite(wec);
                          }
                          self->SendFile();
                        });
        return;
      }
      file_.reset();
      return Shutdown();
    }
    file_.reset();
    OnWrite(ec);
  }

  void OnWrite(const boost::system::error_code& ec) {
    std::string().swap(out_);
    std::string().swap(out_body_);
    srv_.Unpark(this);
    // The peer is gone.
    if (ec) return Shutdown();
    // Connection: close.
    if (close_) return CloseGracefully();
    StartRequest();
  }

  // Streamed reply: bytes go out in order, one write at a time.
  void Queue(std::shared_ptr<Reply> r, std::string bytes, bool last) {
    if (closed_ || state_ == State::kDone) return;
    if (!streaming_) {
      streaming_ = std::move(r);
      state_ = State::kStreaming;
      // Watch for the peer leaving while the reply streams.
      Read();
    }
    if (!bytes.empty()) queue_.push_back(std::move(bytes));
    if (last) stream_end_ = true;
    Pump();
  }

  void Pump() {
    if (writing_) return;
    if (queue_.empty()) {
      if (stream_end_) EndStream();
      return;
    }
    writing_ = true;
    NoTimeLimit();
    asio::async_write(stream_, asio::buffer(queue_.front()),
                      [self = Self()](const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (self->streaming_)
                          self->streaming_->backlog -= self->queue_.front().size();
                        self->queue_.pop_front();
                        if (ec) {
                          if (self->streaming_) self->streaming_->gone = true;
                          return self->Shutdown();
                        }
                        self->Pump();
                      });
  }

  // A streamed reply ends its connection: the last byte written, it closes.
  void EndStream() {
    if (streaming_) streaming_->gone = true;
    streaming_.reset();
    Shutdown();
  }

  // "417 Expectation Failed" with a normal reply, then the end.
  void Reply417() {
    close_ = true;
    auto ex = TakeRequest();
    srv_.Release(charged_);
    charged_ = 0;
    ex->w.Header().Set("Connection", "close");
    ex->w.WriteHeader(417);
    Respond(std::move(ex));
  }

  void SendRaw(std::string reply) {
    reader_.reset();
    srv_.Release(charged_);
    charged_ = 0;
    out_ = std::move(reply);
    close_ = true;
    state_ = State::kWriting;
    NoTimeLimit();
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = Self()](const boost::system::error_code& ec, std::size_t) { self->OnWrite(ec); });
  }

  // Ends the sending side, then reads and drops what the peer still sends,
  // for a bounded time and amount, so the reply is not lost to a reset.
  void CloseGracefully() {
    if (closed_) return;
    state_ = State::kDraining;
    drained_ = 0;
    buffer_.consume(buffer_.size());
    drain_deadline_ = std::chrono::steady_clock::now() + kDrainTime;
    if constexpr (kTls) {
      // close_notify, and the peer's, within the drain time.
      Tcp().expires_at(drain_deadline_);
      stream_.async_shutdown(
          [self = Self()](const boost::system::error_code&) { self->Shutdown(); });
    } else {
      boost::system::error_code ec;
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return Shutdown();
      Read();
    }
  }

  // The time limit of the read about to start (max: none). Through TLS it is
  // Beast's, on every read and write of the layer below. A plain connection
  // keeps it on a timer of its own that is only ever moved earlier: a read
  // notes its deadline, and a timer set for an earlier time, on firing,
  // looks at the deadline of the read then under way and is set again for
  // it. The limits are the same; a keep-alive request costs no timer update.
  void LimitRead(std::chrono::steady_clock::time_point at) {
    if constexpr (kTls) {
      if (at == std::chrono::steady_clock::time_point::max()) {
        Tcp().expires_never();
      } else {
        Tcp().expires_at(at);
      }
    } else {
      limit_at_ = at;
      if (at >= armed_at_) return;
      armed_at_ = at;
      limit_.expires_at(at);
      limit_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) static_cast<Session*>(self.get())->OnLimit();
      });
    }
  }

  void OnLimit() {
    armed_at_ = std::chrono::steady_clock::time_point::max();
    if (state_ == State::kDone || limit_at_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < limit_at_) return LimitRead(limit_at_);
    // The read's time is up: as with a timed-out read, the socket closes and
    // the read ends with an error.
    Tcp().close();
  }

  // Writes have no time limit.
  void NoTimeLimit() {
    if constexpr (kTls) Tcp().expires_never();
  }

  void Shutdown() {
    state_ = State::kDone;
    if constexpr (!kTls) limit_.cancel();
    if (streaming_) streaming_->gone = true;
    boost::system::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close();
    // Last: the server may hold the last reference.
    srv_.Unpark(this);
  }

  Stream stream_;
  asio::steady_timer limit_;  // plain connections' read time limit (LimitRead)
  std::chrono::steady_clock::time_point limit_at_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point armed_at_ = std::chrono::steady_clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  Core& srv_;
  std::string remote_;
  std::string out_;
  std::string out_body_;
  std::shared_ptr<WriterAccess::FileBody> file_;  // the file part of the reply being sent
  std::int64_t file_left_ = 0;
  State state_ = State::kReading;
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;
  std::chrono::steady_clock::time_point drain_deadline_;
  std::size_t charged_ = 0;  // bytes of the in-flight budget this connection holds
  std::size_t drained_ = 0;
  std::shared_ptr<Reply> streaming_;
  std::deque<std::string> queue_;
  bool stream_end_ = false;
  bool writing_ = false;
  bool reading_ = false;
  bool head_ = false;
  bool close_ = false;
  bool closed_ = false;
};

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

void Core::DoAccept() {
  // Each connection gets a strand of its own.
  // Connections are dealt to the I/O threads in turn. One thread runs each
  // context, so a connection's handlers never overlap without a strand.
  auto& io = *iocs[next_io.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
  acceptor->async_accept(io.get_executor(), beast::bind_front_handler(&Core::OnAccept, this));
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
  // peer's ACK of the previous segment. Keep-alive probes find peers that
  // vanished while a reply waits.
  boost::system::error_code nd;
  socket.set_option(tcp::no_delay(true), nd);
  socket.set_option(asio::socket_base::keep_alive(true), nd);
  if (options.tls) {
    std::make_shared<Session<TlsStream>>(std::move(socket), *this)->Start();
  } else {
    std::make_shared<Session<PlainStream>>(std::move(socket), *this)->Start();
  }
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
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() { Stop(); }

base::Error LoadTlsContext(const std::string& cert_pem, const std::string& key_pem,
                           std::shared_ptr<asio::ssl::context>& out) {
  namespace ssl = asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain_file(cert_pem, ec);
  if (ec) return base::Error("TLS certificate " + cert_pem + ": " + ec.message());
  ctx->use_private_key_file(key_pem, ssl::context::pem, ec);
  if (ec) return base::Error("TLS key " + key_pem + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return base::Error("TLS key " + key_pem + " does not belong to " + cert_pem);
  }
  out = std::move(ctx);
  return {};
}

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
      tcp::resolver resolver(s.Io());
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
    tcp::acceptor acc(asio::make_strand(s.Io()));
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
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : s.iocs) guards.push_back(asio::make_work_guard(*c));
  asio::dispatch(s.acceptor->get_executor(), [&s] { s.DoAccept(); });
  std::mutex running_mu;
  std::condition_variable running_cv;
  unsigned running = s.options.io_threads;
  std::vector<std::thread> io;
  for (unsigned i = 0; i < s.options.io_threads; ++i) {
    io.emplace_back([&, i] {
      tls_server_thread = true;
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
  if (tls_server_thread) return;
  s.cv.wait(lock, [&] { return !s.serving; });
}

}  // namespace web
