/*
 * A small blocking HTTP client over loopback TCP, and a web server run on a thread of its own, for
 * tests that look at the exact bytes. Fill appends what the socket delivers to pending_, and the
 * reading methods search that buffer, calling Fill while they need more. Read parses one response,
 * removes its bytes from pending_ and leaves the rest for the next call. Fill reports a close, an
 * error and a timeout alike as false, which ends the wait.
 */
#include "support/rawhttp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"

namespace testsupport {
namespace {

bool IEquals(std::string_view a, std::string_view b) { return base::EqualFoldAscii(a, b); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RawResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

bool RawResponse::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

std::size_t RawResponse::HeaderCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& kv : headers) n += IEquals(kv.first, name) ? 1 : 0;
  return n;
}

RawConn::RawConn(std::uint16_t port, int timeout_ms, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  timeval tv{};
  // The timeout is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. It
  // bounds each single send or recv, not a whole exchange.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Set before connect, because TCP agrees on its window scaling during the handshake.
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  // fd_ is set once the connection stands, so a failed constructor leaves it negative and the
  // other methods return at once.
  fd_ = fd;
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConn::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // send may take part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConn::Fill() {
  if (fd_ < 0) return false;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

RawResponse RawConn::Read(bool head) {
  RawResponse r;
  // Status line and header.
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) {
      // The input ended inside the header: what did arrive is handed over in raw, and no other
      // field is filled.
      r.raw = std::move(pending_);
      pending_.clear();
      return r;
    }
  }
  // hdr and the views cut from it point into pending_, so they must not be used after the next
  // Fill, which may move the buffer.
  std::string_view hdr(pending_.data(), end);
  std::size_t eol = hdr.find("\r\n");
  std::string_view line = hdr.substr(0, eol);
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return r;
  r.version = std::string(line.substr(0, sp1));
  std::string_view rest = line.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  r.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
  r.reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
  std::string_view fields =
      eol == std::string_view::npos ? std::string_view() : hdr.substr(eol + 2);
  while (!fields.empty()) {
    std::size_t e = fields.find("\r\n");
    std::string_view f = fields.substr(0, e);
    std::size_t colon = f.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(f.substr(0, colon)),
                             std::string(Trim(f.substr(colon + 1))));
    }
    if (e == std::string_view::npos) break;
    fields.remove_prefix(e + 2);
  }
  // From here pos is the offset of the first byte not yet consumed; the 4 skips the empty line
  // that ends the header.
  std::size_t pos = end + 4;

  // Body: none, by length, chunked, or up to the close.
  bool no_body = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  // A 1xx reply counts as a response of its own, so after a 100 the final reply takes a second
  // Read.
  if (no_body) {
    r.complete = true;
  } else if (IEquals(r.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t le;
      while ((le = pending_.find("\r\n", pos)) == std::string::npos) {
        if (!Fill()) goto done;
      }
      // The size is hexadecimal, and strtoul stops at a chunk extension. With
      // "5\r\nhello\r\n0\r\n\r\n" and pos 0, size is 5, pos moves to 3, the loop below waits for
      // 10 bytes, and pos ends at 10, on the "0" line.
      std::size_t size = std::strtoul(pending_.substr(pos, le - pos).c_str(), nullptr, 16);
      pos = le + 2;
      if (size == 0) {
        // Trailer section up to the empty line.
        std::size_t te;
        while ((te = pending_.find("\r\n", pos)) == std::string::npos) {
          if (!Fill()) goto done;
        }
        // te equals pos when the line is empty, which ends the trailers; trailer lines before it
        // are skipped, not stored.
        while (te != pos) {
          pos = te + 2;
          while ((te = pending_.find("\r\n", pos)) == std::string::npos) {
            if (!Fill()) goto done;
          }
        }
        pos = te + 2;
        r.complete = true;
        break;
      }
      while (pending_.size() < pos + size + 2) {
        if (!Fill()) goto done;
      }
      r.body.append(pending_, pos, size);
      pos += size + 2;
    }
  } else if (r.HasHeader("Content-Length")) {
    std::size_t len = std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
    while (pending_.size() < pos + len) {
      if (!Fill()) break;
    }
    // When the input ends early, body keeps the part that came and complete is false.
    std::size_t have = std::min(len, pending_.size() - pos);
    r.body = pending_.substr(pos, have);
    pos += have;
    r.complete = have == len;
  } else {
    while (Fill()) {
    }
    r.body = pending_.substr(pos);
    pos = pending_.size();
    r.complete = true;
  }
done:
  pos = std::min(pos, pending_.size());
  r.raw = pending_.substr(0, pos);
  // Bytes past this response stay buffered, so several replies on one connection can be read one
  // after another.
  pending_.erase(0, pos);
  return r;
}

std::string RawConn::ReadAll() {
  while (Fill()) {
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool RawConn::ReadUntil(std::string_view marker) {
  while (pending_.find(marker) == std::string::npos) {
    if (!Fill()) return false;
  }
  return true;
}

bool RawConn::PeerClosed(int wait_ms) {
  if (fd_ < 0) return true;
  if (!pending_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, wait_ms);
  if (n <= 0) return false;
  char c;
  // MSG_PEEK leaves the byte in the socket for a later Fill. A result of 0 is an orderly close; an
  // error such as a reset counts as closed too, but "no data yet" does not.
  ssize_t got = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

RawResponse RoundTrip(std::uint16_t port, std::string_view request, bool head) {
  RawConn c(port);
  if (!c.ok() || !c.Send(request)) return {};
  return c.Read(head);
}

LoopbackServer::LoopbackServer(web::Handler handler, web::ServerOptions options)
    : server_(std::make_unique<web::Server>(std::move(handler), options)) {
  // Port 0 lets the system choose a free port. ADD_FAILURE marks the test as failed without
  // throwing, so the object still exists, with no thread started.
  if (base::Error err = server_->Listen("127.0.0.1:0")) {
    ADD_FAILURE() << "listen: " << err.Message();
    return;
  }
  serving_ = std::thread([this] { server_->Serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Stop must come before join, which waits for Serve to return. The thread is not joinable when
  // listening failed.
  server_->Stop();
  if (serving_.joinable()) serving_.join();
}

std::uint16_t LoopbackServer::Port() const { return server_->Port(); }

}  // namespace testsupport
