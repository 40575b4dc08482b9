// One connection's life (the connection state machine): reads a request as
// its bytes arrive within the read and idle time limits, hands it to a
// worker or runs it inline, writes the reply (a whole one, a file part by
// sendfile, or a stream), drains the peer before a closing end, and waits
// for the next request with nothing but a pending read. The same for plain
// TCP and TLS.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <optional>
#include <string>

#include "web/listen_address.hpp"
#include "web/reply_channel.hpp"
#include "web/reply_writer.hpp"
#include "web/request_parse.hpp"
#include "web/server_core.hpp"

namespace web::server_internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// After an error reply or a closing reply: how much of the peer's unread
// data is read and dropped, and for how long, so the reply is not lost to a
// reset caused by unread bytes.
constexpr std::size_t kDrainBytes = 8u << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
// Read-buffer capacity kept across requests on an idle connection.
constexpr std::size_t kKeepBuffer = 4096;
// How many bytes a connection reads at a time, and while it waits for a request.
constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kIdleReadSize = 1024;
// Replies up to this size (head and in-memory body) are first tried at
// once; how many of them may nest (pipelined requests answered in one turn)
// before the next goes through the event loop.
constexpr std::size_t kSendNowSize = 64u << 10;
constexpr int kMaxNested = 4;
// A pulled stream's socket send buffer: what the kernel holds for a peer
// that does not read stays small, and such a peer is soon seen as behind.
constexpr int kPullSendBuffer = 64 << 10;

using PlainStream = beast::tcp_stream;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

template <class Stream>
class Session final : public SessionBase {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(tcp::socket&& socket, Core& srv)
      : stream_(MakeStream(std::move(socket), srv)),
        limit_(stream_.get_executor()),
        write_limit_(stream_.get_executor()),
        pull_timer_(stream_.get_executor()),
        srv_(srv) {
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

  void PullFrom(std::shared_ptr<Reply> r, std::string head, std::shared_ptr<StreamSource> source,
                bool chunked) override {
    asio::post(stream_.get_executor(), [self = Self(), r = std::move(r), head = std::move(head),
                                        source = std::move(source), chunked]() mutable {
      self->StartPull(std::move(r), std::move(head), std::move(source), chunked);
    });
  }

  void Abort() override {
    asio::post(stream_.get_executor(), [self = Self()] { self->Shutdown(); });
  }

  void Park() override { srv_.Park(shared_from_this()); }

  void WatchWhileDeferred() override {
    asio::post(stream_.get_executor(), [self = Self()] { self->WatchPeer(); });
  }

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
          LimitWrite();
          return asio::async_write(
              stream_, asio::buffer(kContinue.data(), kContinue.size()), Progress(),
              [self = Self()](const boost::system::error_code& ec, std::size_t) {
                self->write_active_ = false;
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
    auto ex = std::make_shared<Reply>(std::move(reader_->Parsed()));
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

  // While a deferred reply waits (on a gateway that may take minutes), a
  // peer that leaves would keep its descriptor to the end. Nothing is read
  // meanwhile (a pipelined request waits its turn in the socket): the socket
  // is only watched, and a peer that has shut its side, or reset, is taken
  // as gone. Asio's reactor is edge-triggered, so the state is looked at
  // before each wait.
  void WatchPeer() {
    if (state_ != State::kHandling || closed_ || watching_) return;
    pollfd p{Tcp().socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      return Shutdown();
    watching_ = true;
    Tcp().socket().async_wait(tcp::socket::wait_read,
                              [self = Self()](const boost::system::error_code& ec) {
                                // Cancelled by Respond, which ended the watch.
                                if (ec) return;
                                self->watching_ = false;
                                self->WatchPeer();
                              });
  }

  void Respond(std::shared_ptr<Reply> ex) {
    // The peer has gone while the reply was made: it goes nowhere.
    if (closed_ || state_ == State::kDone) return;
    // The watch ends before the reply's writes and the next request's reads.
    if (watching_) {
      boost::system::error_code ec;
      Tcp().socket().cancel(ec);
      watching_ = false;
    }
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
    LimitWrite();
    if (file_len > 0) {
      if constexpr (kTls) {
        // Through TLS the file's bytes go as part of the body.
        if (!AppendFile(*file, out_body_)) return Shutdown();
      } else {
        file_ = std::move(file);
        file_left_ = file_len;
      }
    }
    if constexpr (!kTls) {
      // A small reply mostly goes whole at once: then the next request (or
      // the file part) follows in the same turn, with no trip through the
      // event loop. A few turns deep at most, so that pipelined requests
      // cannot nest without bound.
      if (nested_ < kMaxNested && out_.size() + out_body_.size() <= kSendNowSize && SendNow()) {
        ++nested_;
        if (file_) {
          SendFile();
        } else {
          OnWrite({});
        }
        --nested_;
        return;
      }
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(out_body_)};
    asio::async_write(stream_, bufs, Progress(),
                      [self = Self()](const boost::system::error_code& ec, std::size_t) {
                        if (!ec && self->file_) return self->SendFile();
                        self->OnWrite(ec);
                      });
  }

  // Tries to send out_ and out_body_ at once; before a file part, held back
  // (MSG_MORE) to leave in the same segments as the file's first bytes
  // rather than as a small packet of its own. True when all of it went;
  // otherwise what went is dropped from out_ and out_body_ and the rest goes
  // by the usual write (an error shows there again).
  bool SendNow() {
    iovec iov[2] = {{out_.data(), out_.size()}, {out_body_.data(), out_body_.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = out_body_.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(Tcp().socket().native_handle(), &msg,
                          (file_ ? MSG_MORE : 0) | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    write_progress_ = std::chrono::steady_clock::now();
    std::size_t sent = static_cast<std::size_t>(n);
    if (sent == out_.size() + out_body_.size()) return true;
    std::size_t from_head = std::min(sent, out_.size());
    out_.erase(0, from_head);
    out_body_.erase(0, sent - from_head);
    return false;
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
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
    off_t off = static_cast<off_t>(file_->offset);
    while (!ec && file_left_ > 0) {
      std::size_t step = static_cast<std::size_t>(std::min<std::int64_t>(file_left_, 1 << 20));
      ssize_t n = SendFileQuietly(sock.native_handle(), file_->fd, &off, step);
      if (n > 0) {
        write_progress_ = std::chrono::steady_clock::now();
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
    write_active_ = false;
    // Their memory goes back (a move from an empty string is the cheap way).
    out_ = std::string();
    out_body_ = std::string();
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
    LimitWrite();
    asio::async_write(stream_, asio::buffer(queue_.front()), Progress(),
                      [self = Self()](const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        self->write_active_ = false;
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

  // Pulled reply: one piece in flight; the next is asked for when it is
  // written, and on the timer while there was none. The timer also asks the
  // source about a piece the peer does not take.
  void StartPull(std::shared_ptr<Reply> r, std::string head, std::shared_ptr<StreamSource> source,
                 bool chunked) {
    if (closed_ || state_ == State::kDone) return;
    streaming_ = std::move(r);
    source_ = std::move(source);
    pull_chunked_ = chunked;
    state_ = State::kStreaming;
    boost::system::error_code ec;
    Tcp().socket().set_option(asio::socket_base::send_buffer_size(kPullSendBuffer), ec);
    // Watch for the peer leaving while the reply streams.
    Read();
    if (source_) ArmPull();
    WritePiece(std::move(head), !source_);
  }

  void WritePiece(std::string bytes, bool last) {
    piece_ = std::move(bytes);
    piece_last_ = last;
    writing_ = true;
    LimitWrite();
    asio::async_write(stream_, asio::buffer(piece_), Progress(),
                      [self = Self()](const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        self->write_active_ = false;
                        std::string().swap(self->piece_);
                        if (ec || self->piece_last_) return self->EndStream();
                        if (!self->tail_.empty())
                          return self->WritePiece(std::move(self->tail_), true);
                        self->Pull();
                      });
  }

  void Pull() {
    if (state_ == State::kDone || !source_) return;
    std::string data;
    bool last = source_->Next(data) == StreamSource::Step::kEnd;
    if (data.empty() && !last) return;  // the timer asks again
    if (last) source_.reset();
    WritePiece(FramePiece(data, pull_chunked_, last), last);
  }

  void ArmPull() {
    WakeAt(pull_timer_, std::chrono::steady_clock::now() + source_->PollEvery(),
           &Session::OnPullTimer);
  }

  void OnPullTimer() {
    if (state_ == State::kDone || !source_) return;
    if (writing_) {
      std::string out;
      if (source_->Waiting(piece_.size(), out) == StreamSource::Step::kEnd) {
        // The last word goes after the piece the peer has not taken yet;
        // the write deadline ends the connection if it never does.
        source_.reset();
        tail_ = FramePiece(out, pull_chunked_, true);
        return;
      }
    } else {
      Pull();
    }
    if (source_) ArmPull();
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
    LimitWrite();
    asio::async_write(
        stream_, asio::buffer(out_), Progress(),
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
      WakeAt(limit_, at, &Session::OnLimit);
    }
  }

  // At time at, runs on_time if the connection is still there.
  void WakeAt(asio::steady_timer& timer, std::chrono::steady_clock::time_point at,
              void (Session::*on_time)()) {
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), on_time](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) (static_cast<Session*>(self.get())->*on_time)();
    });
  }

  void OnLimit() {
    armed_at_ = std::chrono::steady_clock::time_point::max();
    if (state_ == State::kDone || limit_at_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < limit_at_) return LimitRead(limit_at_);
    // The read's time is up: as with a timed-out read, the socket closes and
    // the read ends with an error.
    Tcp().close();
  }

  // A write must keep moving: one that takes no byte for write_timeout is
  // abandoned and the connection closed, however long a moving one takes.
  // Beast's limit (TLS) is off for it: that one counts from the start. The
  // watchdog timer is armed at most once per write_timeout, not per write,
  // and on firing looks at the time of the last progress.
  void LimitWrite() {
    if constexpr (kTls) Tcp().expires_never();
    write_active_ = true;
    write_progress_ = std::chrono::steady_clock::now();
    if (!write_armed_) ArmWriteLimit(write_progress_ + srv_.options.write_timeout);
  }

  // The completion condition of every write: each step of it is progress.
  auto Progress() {
    return [this](const boost::system::error_code& ec, std::size_t n) {
      write_progress_ = std::chrono::steady_clock::now();
      return asio::transfer_all()(ec, n);
    };
  }

  void ArmWriteLimit(std::chrono::steady_clock::time_point at) {
    write_armed_ = true;
    WakeAt(write_limit_, at, &Session::OnWriteLimit);
  }

  void OnWriteLimit() {
    write_armed_ = false;
    if (!write_active_ || state_ == State::kDone) return;
    auto due = write_progress_ + srv_.options.write_timeout;
    if (std::chrono::steady_clock::now() < due) return ArmWriteLimit(due);
    // The peer has taken nothing for the whole limit: the reply is given up,
    // and with the connection go its descriptor and the file being sent.
    Shutdown();
  }

  void Shutdown() {
    state_ = State::kDone;
    if constexpr (!kTls) limit_.cancel();
    write_limit_.cancel();
    pull_timer_.cancel();
    // A pulled stream's source goes now, not with the last handle.
    source_.reset();
    if (streaming_) streaming_->gone = true;
    boost::system::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close();
    // Last: the server may hold the last reference.
    srv_.Unpark(this);
  }

  Stream stream_;
  asio::steady_timer limit_;        // plain connections' read time limit (LimitRead)
  asio::steady_timer write_limit_;  // every write's progress limit (LimitWrite)
  asio::steady_timer pull_timer_;   // a pulled stream asks its source again (ArmPull)
  std::chrono::steady_clock::time_point write_progress_;
  bool write_active_ = false;  // a write is under way
  bool write_armed_ = false;   // write_limit_ waits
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
  std::shared_ptr<StreamSource> source_;  // a pulled stream's body
  std::string piece_;                     // its piece in flight
  std::string tail_;                      // its last word, after piece_
  bool piece_last_ = false;
  bool pull_chunked_ = true;
  bool writing_ = false;
  bool reading_ = false;
  bool head_ = false;
  bool close_ = false;
  bool closed_ = false;
  bool watching_ = false;  // WatchPeer waits on the socket
  int nested_ = 0;         // replies sent at once, one inside another (Respond)
};

}  // namespace

void StartSession(tcp::socket socket, Core& srv) {
  if (srv.options.tls) {
    std::make_shared<Session<TlsStream>>(std::move(socket), srv)->Start();
  } else {
    std::make_shared<Session<PlainStream>>(std::move(socket), srv)->Start();
  }
}

}  // namespace web::server_internal
