/*
 * Stores header fields, cleans and unescapes URL paths, and collects a handler's reply or hands it
 * to the server's channel. Header names go through compile-time character tables: Add stores the
 * canonical form, while lookups fold letter case themselves and so do not depend on it. A writer
 * starts in whole mode, and the first Defer, Stream or StreamFrom takes the reply out of it; a
 * later one gets a spent handle or does nothing. The handles finish their reply once, guarded by
 * an atomic flag. With no live channel the same calls work on the writer's own body. Error and
 * Redirect sit on top of the writer.
 */
#include "web/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <iterator>

#include "base/html.hpp"
#include "base/text.hpp"

namespace web {
namespace {

// The token characters of HTTP, looked up per byte: every header name of
// every request and reply goes through here.
constexpr std::array<bool, 256> kTokenChars = [] {
  // Value initialisation leaves every entry false, so control bytes, separators and bytes from
  // 0x80 up are refused unless set below.
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  // The chained assignment marks both cases in one step: for 'c' (99) it also sets 99 - 97 + 65 =
  // 67, 'C'.
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// A token character as it is written at the start of a word of a canonical
// header name (kWordStart) and inside one (kInWord); 0 for the bytes that
// are no token characters.
template <bool kUpper>
constexpr std::array<char, 256> kCanonicalChars = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // The entry stays 0, which the walks below read as "not a token"; no real entry can be 0,
    // since NUL is no token character.
    if (!kTokenChars[c]) continue;
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    // In kWordStart 'b' (98) becomes 66, 'B'; in kInWord 'B' becomes 98. Digits and punctuation
    // map to themselves in both tables.
    t[c] = static_cast<char>(kUpper && lower ? c - 32 : !kUpper && upper ? c + 32 : c);
  }
  return t;
}();
constexpr const std::array<char, 256>& kWordStart = kCanonicalChars<true>;
constexpr const std::array<char, 256>& kInWord = kCanonicalChars<false>;

// Whether a path is its own cleaning: rooted or not, no segment empty (but
// a last one after a trailing slash, where trailing_slash allows it), "."
// or "..". One scan, no allocation.
bool CleanAsIs(std::string_view p, bool trailing_slash) {
  // Not clean, because PathClean turns "" into ".".
  if (p.empty()) return false;
  // Answered before the loop, which would take the nothing after the slash for an empty segment.
  if (p == "/") return true;
  std::size_t i = p.front() == '/' ? 1 : 0;
  for (;;) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::size_t len = j - i;
    // An empty segment passes only at the very end: "/a/" reaches here with i = j = 3 = size,
    // while "/a//b" stops at j = 3 of 5 and is refused.
    if (len == 0) return trailing_slash && j == p.size();
    // Only a whole segment of one or two dots counts, so ".a" and "..." pass. A leading ".." that
    // PathClean would keep is refused too, which merely sends it the slow way.
    if (p[i] == '.' && (len == 1 || (len == 2 && p[i + 1] == '.'))) return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}

// Non-ASCII bytes of a Location value go out %-escaped.
std::string HexEscapeNonAscii(std::string_view s) {
  // The loop reads unsigned bytes, or the test against 0x80 would fail where char is signed. Byte
  // 0xC3 gives 12 and 3, written as "%C3".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Header lookups compare a name with every field of a message: most differ
// in length, which is seen without the call, and most that match are
// written alike, which a plain comparison sees at once.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a == b || base::EqualFoldAscii(a, b));
}

}  // namespace

bool IsCleanPath(std::string_view p) { return CleanAsIs(p, false); }

bool IsCleanDirPath(std::string_view p) {
  return !p.empty() && p.front() == '/' && CleanAsIs(p, true);
}

// Uses the segments as a stack: names are pushed, ".." pops one, and the rest is joined again.
// "/a/./b/../c" pushes a and b, pops b, pushes c and gives "/a/c". The stack holds views into p,
// so p must stay unchanged until the result is built.
std::string PathClean(std::string_view p) {
  // Nearly every path handed here is clean already: one scan, one copy.
  if (IsCleanPath(p)) return std::string(p);
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes p.size(), so a path ending in a slash yields one last empty segment, which
  // is dropped; i then becomes size + 1 and the loop ends.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." already on the stack is no name to cancel, so "../../a" keeps both. With nothing to
      // pop, a rooted path drops the segment ("/../a" gives "/a") and a relative one keeps it.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached when a relative path cancels out, as "a/.." does; a rooted one holds at least "/".
  if (out.empty()) return ".";
  return out;
}

namespace {

// Whether name is a token written in canonical form: the walk that
// Canonical takes, for the table below.
constexpr bool IsCanonicalToken(std::string_view name) {
  bool word_start = true;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const char want = word_start ? kWordStart[u] : kInWord[u];
    if (want == 0 || want != c) return false;
    word_start = c == '-';
  }
  return !name.empty();
}

// The names this server writes itself, most asked first: found by their
// length and bytes, without the walk.
constexpr std::string_view kOwnNames[] = {
    "Content-Type",  "Content-Length", "Last-Modified",          "Accept-Ranges",
    "Date",          "Connection",     "X-Content-Type-Options", "Location",
    "Content-Range", "Etag",           "Cache-Control",          "Transfer-Encoding",
};
// Canonical returns these names without checking them, so an entry that is no canonical token must
// not compile.
static_assert(std::all_of(std::begin(kOwnNames), std::end(kOwnNames), IsCanonicalToken));

// Compares exact bytes: "content-type" is not found here and takes the walk in Canonical.
bool IsOwnName(std::string_view name) {
  return std::any_of(std::begin(kOwnNames), std::end(kOwnNames), [name](std::string_view own) {
    return own.size() == name.size() && own == name;
  });
}

// CanonicalHeaderKey, telling besides whether the name is a token.
std::string Canonical(std::string_view name, bool& token) {
  // The loop never runs for an empty name, so this line alone reports it as no token.
  token = !name.empty();
  if (IsOwnName(name)) return std::string(name);
  // Nearly every name comes canonical already (ours, and most clients'):
  // one look, and a plain copy.
  bool canonical = true;
  bool word_start = true;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const char want = word_start ? kWordStart[u] : kInWord[u];
    // One bad byte leaves the whole name as it came, including letters before it that would have
    // changed case.
    if (want == 0) {
      token = false;
      return std::string(name);
    }
    canonical &= want == c;
    word_start = c == '-';
  }
  if (canonical) return std::string(name);
  // The first pass met no 0, so this one cannot write a NUL into the name. Reading c after its
  // rewrite is fine, as '-' maps to itself: "x-fORWARDED-for" becomes "X-Forwarded-For".
  std::string out(name);
  word_start = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = word_start ? kWordStart[u] : kInWord[u];
    word_start = c == '-';
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  bool token = false;
  return Canonical(name, token);
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// An absent name and an empty value look the same here; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (SameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.first, name); });
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Requests and replies carry a few fields each: room for them at once.
  if (fields_.capacity() == 0) fields_.reserve(8);
  bool token = false;
  fields_.emplace_back(Canonical(name, token), std::string(value));
  // Canonical has set token by now, in the statement above. The flag only ever goes from true to
  // false; neither Del nor Set raises it again.
  all_tokens_ = all_tokens_ && token;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The first match keeps its place and takes the new value; later ones are erased. Setting A in
  // the fields A, B, A leaves the new A, then B. Only an absent name goes through Add, to the end.
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (SameName(it->first, name)) {
      it->second.assign(value);
      fields_.erase(std::remove_if(it + 1, fields_.end(),
                                   [&](const Field& f) { return SameName(f.first, name); }),
                    fields_.end());
      return;
    }
  }
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return SameName(f.first, name); }),
                fields_.end());
}

void ResponseWriter::WriteHeader(int status) {
  // 0 means that no status is fixed yet; Status() reports 200 for it.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

bool ResponseWriter::WriteFile(int fd, std::int64_t offset, std::int64_t length) {
  if (status_ == 0) status_ = 200;
  // From here the deleter closes fd on every way out: after the copy or a failed read when this
  // function returns, otherwise when the writer's file_ lets go.
  auto file = std::shared_ptr<FileBody>(new FileBody{fd, offset, length}, [](FileBody* f) {
    if (f->fd >= 0) ::close(f->fd);
    delete f;
  });
  // A weak pointer that was never set counts as expired, so a writer without a server and one
  // whose channel is gone both read the bytes here.
  if (!channel_.expired()) {
    file_ = std::move(file);
    return true;
  }
  const std::size_t start = body_.size();
  // The body grows first so that pread can fill it in place. length must not be negative, since
  // the cast would make it a huge size.
  body_.resize(start + static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(length)) {
    ssize_t n = ::pread(fd, body_.data() + start + done, static_cast<std::size_t>(length) - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    // A signal interrupted the read before any byte came; the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ended before length bytes. The body goes back to its former size, so no
    // partial content stays, but the status fixed above does.
    if (n <= 0) {
      body_.resize(start);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::shared_ptr<DeferredReply> ResponseWriter::Defer() {
  // The lock turns the weak reference into an owning one, which the handle keeps so that the
  // channel lives as long as it does.
  auto channel = channel_.lock();
  if (mode_ != Mode::kWhole) {
    // Taken already: a handle that sends nothing.
    auto spent = std::make_shared<DeferredReply>(this, nullptr);
    spent->Done();
    return spent;
  }
  mode_ = Mode::kDeferred;
  // Announced before the handle exists, so FinishDeferred cannot come ahead of it.
  if (channel) channel->BeginDeferred();
  return std::make_shared<DeferredReply>(this, std::move(channel));
}

std::shared_ptr<ReplyStream> ResponseWriter::Stream() {
  auto channel = channel_.lock();
  if (mode_ != Mode::kWhole) {
    auto spent = std::make_shared<ReplyStream>(this, nullptr);
    // Closing matters here: an open handle without a channel would append its pieces to the body
    // of a reply already taken.
    spent->Close();
    return spent;
  }
  mode_ = Mode::kStreamed;
  // The status must be fixed before BeginStream, which sends the head from this writer.
  if (status_ == 0) status_ = 200;
  if (channel) channel->BeginStream(*this);
  return std::make_shared<ReplyStream>(this, std::move(channel));
}

void ResponseWriter::StreamFrom(std::shared_ptr<StreamSource> source) {
  auto channel = channel_.lock();
  if (mode_ != Mode::kWhole) return;
  mode_ = Mode::kStreamed;
  if (status_ == 0) status_ = 200;
  if (channel) return channel->BeginPull(*this, std::move(source));
  // Under no server a single piece is taken and its kMore or kEnd is ignored; a null source adds
  // nothing.
  if (source) source->Next(body_);
}

DeferredReply::DeferredReply(ResponseWriter* w,
                             std::shared_ptr<server_internal::ReplyChannel> channel)
    : w_(w), channel_(std::move(channel)) {}

DeferredReply::~DeferredReply() { Done(); }

void DeferredReply::Done() {
  // exchange returns the old value, so of several callers, the destructor among them, just one
  // goes on to finish the reply.
  if (done_.exchange(true)) return;
  if (channel_) channel_->FinishDeferred();
}

void DeferredReply::Post(std::function<void()> job) {
  // With no channel the job has run by the time Post returns.
  if (!channel_) return job();
  channel_->Post(std::move(job));
}

ReplyStream::ReplyStream(ResponseWriter* w, std::shared_ptr<server_internal::ReplyChannel> channel)
    : w_(w), channel_(std::move(channel)) {}

ReplyStream::~ReplyStream() { Close(); }

bool ReplyStream::Send(std::string_view data) {
  if (closed_) return false;
  if (channel_) return channel_->SendChunk(data);
  // Without a channel, threads sharing the handle append to one string, so they take turns. w_ is
  // a plain pointer: the writer must still exist here.
  std::lock_guard<std::mutex> lock(mu_);
  w_->MutableBody().append(data);
  return true;
}

void ReplyStream::Close() {
  if (closed_.exchange(true)) return;
  if (channel_) channel_->EndStream();
}

std::string EscapePath(std::string_view p) { return base::PercentEscape(p, "$&+,/:;=@"); }

// Each escape is decoded once, and '+' stays as it is. in must not view out's own storage, because
// out is cleared before in is read. After false, out may hold the part decoded so far.
bool UnescapePath(std::string_view in, std::string& out) {
  // Most paths hold no escape at all.
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.clear();
  out.reserve(in.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // An escape cut off by the end of the input, such as "%4", gets -1 for the lacking digit and
      // counts as malformed.
      int hi = i + 1 < in.size() ? hexval(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hexval(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      // "%41" gives 4 * 16 + 1 = 65, 'A'. The result is not scanned again, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A length set for the intended reply would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // If a status is fixed already it stays, and the text follows whatever the body holds.
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_in, int status) {
  std::string url(url_in);
  // A relative target is made absolute against the request path.
  bool has_scheme = false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      has_scheme = i > 0;
      break;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) break;
  }
  // A prefix test: "//host/x" names its own host and is left as it is.
  bool has_host = url.rfind("//", 0) == 0;
  if (!has_scheme && !has_host) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // Keeps the request path up to its last slash: "/a/b" with target "c" gives "/a/" and then
      // "/a/c". Without a slash npos + 1 wraps to 0 and nothing is put in front.
      url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is set aside so that PathClean cannot touch slashes or dots in it, as in
    // "x?next=/a/../b".
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // PathClean drops a trailing slash, so it is noted here and put back, except for "/", which
    // still has it.
    bool trailing = !url.empty() && url.back() == '/';
    url = PathClean(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Headers& h = w.Header();
  // Read before the type is set below; otherwise that type would suppress the GET body.
  bool had_ct = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonAscii(url));
  if (!had_ct && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_ct && r.method == "GET") {
    std::string body = "<a href=\"" + base::HtmlEscape(url) + "\">" +
                       std::string(StatusText(status)) + "</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace web
