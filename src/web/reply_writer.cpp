#include "web/reply_writer.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/http_date.hpp"
#include "web/mime.hpp"
#include "web/request_parse.hpp"

namespace web::server_internal {
namespace {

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

}  // namespace

std::string SerializeReply(ResponseWriter& w, const Request& req, bool head, bool& close,
                           std::string& body_out, bool streamed, std::int64_t* file_len) {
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
  // Date goes out where its name sorts, without a field of its own.
  const bool add_date = !h.Has("Date");

  // Connection: the request's wish, or the handler's.
  if (HasToken(h.Values("Connection"), "close")) close = true;
  if (close) {
    h.Set("Connection", "close");
  } else if (req.version < 11) {
    h.Set("Connection", "keep-alive");
  }

  std::string_view text = StatusText(status);
  // The fields in the order of their names, those of one name as set: an
  // insertion sort (stable) of the few a reply has, on the stack.
  // Plain pointers and sizes: the array is not filled in advance.
  struct Line {
    const char* name_at;
    std::size_t name_size;
    const char* value_at;
    std::size_t value_size;
    std::string_view name() const { return {name_at, name_size}; }
    std::string_view value() const { return {value_at, value_size}; }
  };
  auto line_of = [](std::string_view name, std::string_view value) {
    return Line{name.data(), name.size(), value.data(), value.size()};
  };
  const std::vector<Headers::Field>& all = h.Fields();
  const std::size_t count = all.size() + (add_date ? 1 : 0);
  std::array<Line, 32> few;
  std::vector<Line> many;
  Line* lines = few.data();
  if (count > few.size()) {
    many.resize(count);
    lines = many.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Line line =
        i < all.size() ? line_of(all[i].first, all[i].second) : line_of("Date", DateNow());
    std::size_t j = i;
    for (; j > 0 && line.name() < lines[j - 1].name(); --j) lines[j] = lines[j - 1];
    lines[j] = line;
  }

  // The head is written in place into room for its longest form, then cut
  // to what it took: no append per piece.
  const Decimal code(status);
  std::size_t room = 9 + code.view().size() + 1 + 12 + code.view().size() + text.size() + 2 + 2;
  for (std::size_t i = 0; i < count; ++i) room += lines[i].name_size + lines[i].value_size + 4;
  std::string out(room, '\0');
  char* p = out.data();
  auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  // HTTP/1.1 to every peer: a server names the highest version it speaks.
  put("HTTP/1.1 ");
  put(code.view());
  put(" ");
  if (text.empty()) {
    put("status code ");
    put(code.view());
  } else {
    put(text);
  }
  put("\r\n");
  const bool all_tokens = h.NamesAreTokens();
  for (std::size_t i = 0; i < count; ++i) {
    const Line& f = lines[i];
    // Names that are not tokens cannot be sent; line breaks in values would
    // split the header: they go as blanks, and blanks at the ends go.
    if (!all_tokens && !IsToken(f.name())) continue;
    put(f.name());
    put(": ");
    std::string_view v = f.value();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    char* from = p;
    put(v);
    if (v.find('\r') != std::string_view::npos || v.find('\n') != std::string_view::npos) {
      std::replace(from, p, '\r', ' ');
      std::replace(from, p, '\n', ' ');
    }
    put("\r\n");
  }
  put("\r\n");
  out.resize(static_cast<std::size_t>(p - out.data()));
  // The body goes out as a second buffer of the same write, uncopied.
  if (!head) body_out = std::move(body);
  return out;
}

namespace {

thread_local bool tls_sigpipe_held = false;

sigset_t OnlySigpipe() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

// Takes the SIGPIPE pending on this thread, if any.
void TakeSigpipe(const sigset_t& sigpipe) {
  const timespec now{0, 0};
  while (sigtimedwait(&sigpipe, nullptr, &now) == SIGPIPE) {
  }
}

}  // namespace

void HoldSigpipe() {
  const sigset_t sigpipe = OnlySigpipe();
  pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
  tls_sigpipe_held = true;
}

// sendfile to a socket whose peer has gone raises SIGPIPE, which would end
// the process (the socket writes of the event loop pass MSG_NOSIGNAL; this
// call has no such flag). The signal is held back on this thread for the
// call (for good on a thread that called HoldSigpipe), and the one it raised
// is taken, so the peer's leaving is only the error EPIPE.
ssize_t SendFileQuietly(int sock, int fd, off_t* off, std::size_t count) {
  const sigset_t sigpipe = OnlySigpipe();
  if (tls_sigpipe_held) {
    ssize_t n = ::sendfile(sock, fd, off, count);
    if (n < 0 && errno == EPIPE) {
      TakeSigpipe(sigpipe);
      errno = EPIPE;
    }
    return n;
  }
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &old);
  ssize_t n = ::sendfile(sock, fd, off, count);
  int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) TakeSigpipe(sigpipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

}  // namespace web::server_internal
