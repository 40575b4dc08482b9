#include "support/recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "base/text.hpp"

namespace testsupport {
namespace {

// A head that reaches 1 MiB without its blank line ends the connection, with nothing recorded.
constexpr std::size_t kMaxHead = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Plain TCP: reads and writes straight on the socket.
class PlainSocketStream : public Recorder::Stream {
 public:
  // The stream borrows fd; Serve closes it after the stream is gone.
  explicit PlainSocketStream(int fd) : fd_(fd) {}
  long Read(char* buf, std::size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

// The pointer refers into headers, so it is valid only while this request lives and its headers
// are unchanged.
const std::string* RecordedRequest::Find(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualFoldAscii(h.first, name)) return &h.second;
  }
  return nullptr;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Recorder::Recorder() = default;

Recorder::~Recorder() { Stop(); }

int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool Recorder::Start() {
  listen_fd_ = ListenLoopback(port_);
  if (listen_fd_ < 0) return false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Recorder::Stop() {
  // Only the first call does the work, so derived and base destructors can both call Stop.
  if (stopping_.exchange(true)) return;
  // Shutting the socket down wakes a blocked accept. It is closed only after the join, so the
  // acceptor cannot use a descriptor number that has been given to something else.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes workers blocked on an idle connection; each closes its own fd.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined after the lock is released, because each worker takes
    // mu_ on its way out; joining under the lock would deadlock.
    workers.swap(workers_);
    // Held ones have no worker to close them.
    for (int fd : held_fds_) {
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
    }
    held_fds_.clear();
  }
  for (auto& t : workers) t.join();
}

// Connections are still accepted and counted while holding, but nothing is read from them until
// Resume.
void Recorder::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  holding_ = true;
}

void Recorder::Resume() {
  std::lock_guard<std::mutex> lock(mu_);
  holding_ = false;
  // Once stopping, held sockets are left for Stop to close, and no worker is started that Stop
  // might miss in its join.
  if (stopping_) return;
  for (int fd : held_fds_) workers_.emplace_back([this, fd] { Serve(fd); });
  held_fds_.clear();
}

std::string Recorder::Url(std::string_view path) const {
  return Scheme() + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void Recorder::SetReply(Reply r) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = std::move(r);
  // Clears the script, which would otherwise take precedence over the new reply.
  script_ = nullptr;
}

void Recorder::SetScript(Script s) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(s);
}

std::vector<RecordedRequest> Recorder::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Called on the worker's thread, so a slow handshake in an override does not block accepting. A
// null result makes Serve close the connection.
std::unique_ptr<Recorder::Stream> Recorder::Wrap(int fd) {
  return std::make_unique<PlainSocketStream>(fd);
}

void Recorder::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early is no reason to stop accepting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    ++connections_;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    if (holding_) {
      held_fds_.push_back(fd);
    } else {
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
}

// Records the request and copies the settings under one lock, then runs the script unlocked, so it
// may block or call this recorder's locking methods. Scripts may therefore run at the same time on
// several connections. index counts from 0 over all connections.
Reply Recorder::ReplyFor(const RecordedRequest& req) {
  Script script;
  Reply reply;
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    index = requests_.size() - 1;
    script = script_;
    reply = reply_;
  }
  return script ? script(req, index) : reply;
}

// Handles one connection until a read or write fails, the client asks to close, or the reply calls
// for it. buf lives across requests, so pipelined bytes start the next round.
void Recorder::Serve(int fd) {
  std::unique_ptr<Stream> stream = Wrap(fd);
  std::string buf;
  char chunk[16384];
  bool open = stream != nullptr;
  while (open) {
    // The head, then the body by its declared length.
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos && buf.size() < kMaxHead) {
      long n = stream->Read(chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    if (!open || end == std::string::npos) break;

    RecordedRequest req;
    // Keeps the CRLF of the last header line but not the blank line, so the header loop finds a
    // CRLF for each line.
    req.head = buf.substr(0, end + 2);
    std::string_view head(req.head);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t sp1 = line.find(' ');
    // The last space is used, so a target containing spaces stays whole: "GET /a b HTTP/1.1" gives
    // "/a b". With a single space both positions are equal and the three fields stay empty.
    std::size_t sp2 = line.rfind(' ');
    if (sp1 != std::string_view::npos && sp2 > sp1) {
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      req.version = std::string(line.substr(sp2 + 1));
    }
    std::size_t pos = eol + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      std::string_view h = head.substr(pos, next - pos);
      pos = next + 2;
      std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      req.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(Trim(h.substr(colon + 1))));
    }
    // Without a Content-Length the body counts as empty; chunked request bodies are not decoded.
    std::size_t length = 0;
    if (const std::string* cl = req.Find("Content-Length"))
      length = std::strtoull(cl->c_str(), nullptr, 10);
    std::size_t have = end + 4;
    // Pauses only if part of the body is still to come.
    if (int pause = body_pause_ms_.load(); pause > 0 && buf.size() < have + length)
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    while (buf.size() < have + length) {
      long n = stream->Read(chunk, sizeof chunk);
      if (n <= 0) {
        open = false;
        break;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // With the blank line ending at byte 40 and a length of 5, the request ends at 45. If only 43
    // bytes came, got is 43 and the body holds 3.
    std::size_t got = std::min(buf.size(), have + length);
    req.raw = buf.substr(0, got);
    req.body = buf.substr(have, got - have);
    buf.erase(0, got);
    bool client_close = false;
    if (const std::string* c = req.Find("Connection"))
      client_close = base::EqualFoldAscii(*c, "close");

    Reply r = ReplyFor(req);
    // Tested after ReplyFor, so a request with a truncated body is still recorded and passed to
    // the script, but gets no answer.
    if (!open) break;
    if (r.fault == Reply::Fault::kCloseWithoutReply) break;
    if (r.fault == Reply::Fault::kRaw) {
      stream->Write(r.raw);
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : r.headers) {
      // A length given in the reply's own headers is sent as it is and suppresses the computed
      // one.
      if (base::EqualFoldAscii(k, "Content-Length")) has_length = true;
      out += k + ": " + v + "\r\n";
    }
    if (!has_length && r.content_length)
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "\r\n";
    if (r.fault == Reply::Fault::kCloseMidBody) {
      // The length header is already written for the whole body: with 10 bytes and a cut of 4, the
      // client is promised 10 and gets 4.
      out.append(r.body, 0, std::min(r.cut, r.body.size()));
      stream->Write(out);
      break;
    }
    out += r.body;
    // Without any length the client can find the end of the body only by the close, so the loop
    // must end.
    if (!stream->Write(out) || client_close || (!has_length && !r.content_length)) break;
  }
  // Destroyed before the socket is closed, because the TLS stream still sends its closing alert
  // through it.
  stream.reset();
  std::lock_guard<std::mutex> lock(mu_);
  // The entry is removed and the socket closed under the same lock, so Stop never shuts down a
  // number that has since been reused.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

TlsStream::~TlsStream() {
  // Sends the closing alert without waiting for the peer's. SSL_free leaves the socket open, since
  // SSL_set_fd does not take ownership.
  SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ERR_clear_error();
}

long TlsStream::Read(char* buf, std::size_t len) {
  std::size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, len, &got);
  if (rc == 1) return static_cast<long>(got);
  int e = SSL_get_error(ssl_, rc);
  // OpenSSL's error queue is per thread, and a leftover entry could distort a later SSL_get_error.
  ERR_clear_error();
  // Only the peer's closing alert counts as a clean end (0); a connection cut without it gives -1.
  return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool TlsStream::Write(std::string_view data) {
  while (!data.empty()) {
    std::size_t put = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &put) != 1) {
      ERR_clear_error();
      return false;
    }
    data.remove_prefix(put);
  }
  return true;
}

TlsRecorder::TlsRecorder(const std::string& certPem, const std::string& keyPem) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL; a client that hangs
  // up must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certPem.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    // The destructor does not run when a constructor throws, so the context is freed here;
    // SSL_CTX_free accepts null.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("tls recorder: TLS setup failed");
  }
}

TlsRecorder::~TlsRecorder() {
  // Must happen here and not only in the base destructor: workers use ctx_ and call the overridden
  // Wrap, and both are gone by then.
  Stop();
  SSL_CTX_free(ctx_);
}

std::unique_ptr<Recorder::Stream> TlsRecorder::Wrap(int fd) {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  ++handshakes_;
  // Reused sessions count in both totals: two connections, the second resumed, give 2 handshakes
  // and 1 resumed.
  if (SSL_session_reused(ssl) == 1) ++resumed_;
  return std::make_unique<TlsStream>(ssl);
}

}  // namespace testsupport
