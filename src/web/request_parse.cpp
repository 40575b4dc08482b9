#include "web/request_parse.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <utility>

#include "base/text.hpp"

namespace web::server_internal {

using base::EqualFoldAscii;

namespace beast = boost::beast;
namespace http = beast::http;

// Parses one request straight into a web::Request: no copy of the header in
// between and no cap on a single field below the whole-header limit.
class RequestParser : public http::basic_parser<true> {
 public:
  Request req;
  // Host travels beside the headers: the first one, and how many came.
  std::string host;
  int host_count = 0;
  int http_version = 11;
  std::size_t head_bytes = 0;        // the head's size, once it is read
  std::size_t head_budget = 0;       // the budget the head and the trailers share
  bool awaiting_line = false;        // the next bytes are a chunk-size line
  bool trailers_too_large = false;   // head and trailers passed head_budget
  const char* line_start = nullptr;  // where the chunk-size line being parsed starts
  const char* put_end = nullptr;     // the end of the bytes the parser was last given

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    http_version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Trailer fields of a chunked body are not headers; their bytes were
    // weighed when the last chunk's line arrived.
    if (in_trailer_) return;
    std::string_view n(name.data(), name.size());
    std::string_view v = TrimOws(std::string_view(value.data(), value.size()));
    if (n.size() == 4 && EqualFoldAscii(n, "Host")) {
      if (host_count++ == 0) host.assign(v);
    } else {
      req.headers.Add(n, v);
    }
  }
  void on_header_impl(beast::error_code&) override { in_trailer_ = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const& length,
                         beast::error_code&) override {
    if (length) req.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view ext,
                            beast::error_code& ec) override {
    // A line that arrived whole is only seen here: from its start (after the
    // previous chunk's CRLF) to the end of its extensions.
    const char* line_end = ext.data() + ext.size();
    std::string_view line(line_start, static_cast<std::size_t>(line_end - line_start));
    if (line.substr(0, 2) == "\r\n") line.remove_prefix(2);
    if (line.size() > kMaxChunkLine) {
      ec = http::error::bad_chunk_extension;
      return;
    }
    awaiting_line = false;
    if (size != 0) return;
    // The last chunk is only announced once the trailers' ending empty line
    // is in the buffer. Trailers are held in memory like the head, so they
    // share its budget, weighed as sent (blanks and folds included) so that
    // a whole request and the same bytes still arriving are judged alike.
    std::string_view after(line_end, static_cast<std::size_t>(put_end - line_end));
    std::size_t eom = after.find("\r\n\r\n");
    if (eom == std::string_view::npos) return;
    // From after the line's CRLF to the last trailer's CRLF.
    if (head_bytes + eom > head_budget) {
      trailers_too_large = true;
      ec = http::error::header_limit;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                 beast::error_code&) override {
    req.body.append(body.data(), body.size());
    // The chunk's last bytes: its closing CRLF and the next size line follow.
    if (remain == body.size()) {
      awaiting_line = true;
      line_start = body.data() + body.size();
    }
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  bool in_trailer_ = false;
};

namespace {

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The raw reply of a request that never reached a handler.
std::string RawError(int code, std::string_view text) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  if (!text.empty()) status += ": " + std::string(text);
  std::string out = "HTTP/1.1 " + status;
  out += kErrorHeaders;
  out += status;
  return out;
}

std::string RawBadRequest() { return RawError(400, ""); }
std::string RawTooLarge() { return RawError(413, ""); }
std::string RawHeaderTooLarge() { return RawError(431, ""); }
std::string RawUnsupportedTE() {
  std::string out = "HTTP/1.1 501 Not Implemented";
  out += kErrorHeaders;
  out += "Unsupported transfer encoding";
  return out;
}

Verdict Raw(std::string reply) {
  Verdict v;
  v.next = Next::kRawReply;
  v.raw = std::move(reply);
  v.close = true;
  return v;
}

// Errors in the message itself (answered with an error reply) as opposed
// to the transport failing or the peer leaving.
bool IsProtocolError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read;
}

// Splits the request-target into path and query; false when it is not a
// form a server accepts.
bool ParseTarget(std::string_view method, std::string_view target, Request& r) {
  std::string_view rest = target;
  bool connect_authority = method == "CONNECT" && !target.empty() && target.front() != '/';
  if (target == "*") {
    // Only OPTIONS may address the server itself.
    if (method != "OPTIONS") return false;
    r.path.assign(1, '*');
    r.raw_path.assign(1, '*');
    return true;
  }
  if (connect_authority) {
    // CONNECT host:port names only an authority.
    std::size_t slash = rest.find('/');
    if (slash != 0) r.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme ":" ["//" authority] path.
    std::size_t i = 0;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (rest.empty() || !is_alpha(rest[0])) return false;
    while (i < rest.size() && (is_alpha(rest[i]) || (rest[i] >= '0' && rest[i] <= '9') ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i >= rest.size() || rest[i] != ':') return false;
    rest.remove_prefix(i + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      std::size_t end = rest.find_first_of("/?");
      // The target's authority wins over the Host header.
      if (end != 0) r.host = std::string(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return false;
  }
  std::size_t q = rest.find('?');
  r.raw_path.assign(rest.substr(0, q));
  r.raw_query.assign(q == std::string_view::npos ? std::string_view() : rest.substr(q + 1));
  return UnescapePath(r.raw_path, r.path);
}

void SetLimits(RequestParser& p, const ServerOptions& opts) {
  p.head_budget = opts.max_header_bytes;
  p.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
  p.body_limit(static_cast<std::uint64_t>(opts.max_body_bytes));
}

// Puts bytes into the parser as a connection's read loop does, until done(p)
// holds or the parser fails (true: ec holds the outcome), or the bytes run
// out first (false: the request is incomplete).
template <class Done>
bool FeedUntil(RequestParser& p, std::string_view& rest, std::size_t& consumed,
               beast::error_code& ec, Done done) {
  ec = {};
  while (!done(p)) {
    // The peer has sent nothing more yet.
    if (rest.empty()) return false;
    // A chunk-size line the parser did not take starts again here.
    if (p.awaiting_line) p.line_start = rest.data();
    p.put_end = rest.data() + rest.size();
    std::size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    consumed += used;
    rest.remove_prefix(used);
    // More bytes are needed than there are.
    if (ec == http::error::need_more) return false;
    if (ec) return true;
    // No progress without more bytes.
    if (used == 0 && !done(p)) return false;
  }
  return true;
}

}  // namespace

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = TrimOws(rest.substr(0, comma));
      if (EqualFoldAscii(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

namespace {

Verdict CheckHeader(RequestParser& p, const beast::error_code& ec) {
  // The peer left or the server is closing: nothing to answer.
  if (ec && !IsProtocolError(ec)) return {};
  // Header or declared body over the limits, or a malformed message.
  if (ec == http::error::header_limit) return Raw(RawHeaderTooLarge());
  if (ec == http::error::body_limit) return Raw(RawTooLarge());
  if (ec == http::error::bad_transfer_encoding) return Raw(RawUnsupportedTE());
  if (ec) return Raw(RawBadRequest());

  Request& r = p.req;
  // Only HTTP/1.x is spoken here.
  if (p.http_version / 10 != 1) return Raw(RawError(505, "unsupported protocol version"));
  r.version = p.http_version >= 11 ? 11 : 10;
  // Only chunked is understood as a transfer coding.
  auto te = r.headers.Values("Transfer-Encoding");
  if (te.size() > 1 || (te.size() == 1 && !EqualFoldAscii(TrimOws(te[0]), "chunked"))) {
    return Raw(RawUnsupportedTE());
  }
  // HTTP/1.1 needs exactly one Host.
  if (p.host_count > 1) return Raw(RawError(400, "too many Host headers"));
  if (p.host_count == 0 && r.version >= 11 && r.method != "CONNECT") {
    return Raw(RawError(400, "missing required Host header"));
  }
  if (p.host_count > 0) r.host = std::move(p.host);
  // The target: origin form, absolute form, "*" for OPTIONS, authority for CONNECT.
  if (!ParseTarget(r.method, r.target, r)) return Raw(RawBadRequest());

  Verdict v;
  v.head = r.method == "HEAD";
  auto conn = r.headers.Values("Connection");
  v.close = r.version >= 11 ? HasToken(conn, "close") : !HasToken(conn, "keep-alive");

  // Expectations: 100-continue is honoured for HTTP/1.1, any other fails.
  auto expect = r.headers.Values("Expect");
  if (!expect.empty()) {
    if (!HasToken(expect, "100-continue")) {
      v.next = Next::kExpectFailed;
      v.close = true;
      return v;
    }
    if (r.version >= 11 && !p.is_done()) {
      v.next = Next::kContinue;
      return v;
    }
  }
  v.next = p.is_done() ? Next::kDispatch : Next::kReadBody;
  return v;
}

// After the body was read to its end or the read failed.
Verdict CheckBody(const RequestParser& p, const beast::error_code& ec) {
  // A chunked body that outgrew the limit, trailers past the head's budget,
  // a chunk-size line too long, or broken chunk framing.
  if (ec == http::error::body_limit) return Raw(RawTooLarge());
  if (p.trailers_too_large) return Raw(RawHeaderTooLarge());
  if (ec) return Raw(RawBadRequest());
  Verdict v;
  v.next = Next::kDispatch;
  return v;
}

// The body needs more bytes than there are: the unread ones must not
// grow past what a chunk-size line, or the trailers, may take.
Verdict CheckPending(const RequestParser& p, std::string_view pending) {
  Verdict more;
  more.next = Next::kNeedMore;
  if (!p.awaiting_line) return more;
  // The previous chunk's closing CRLF comes first.
  std::string_view line = pending.substr(0, 2) == "\r\n" ? pending.substr(2) : pending;
  std::size_t eol = line.find('\n');
  if (eol == std::string_view::npos) {
    if (line.size() > kMaxChunkLine + 1) return Raw(RawBadRequest());
    return more;
  }
  if (eol > kMaxChunkLine + 1) return Raw(RawBadRequest());  // the line and its CR
  // A whole size line the parser did not take is the last chunk's: the
  // trailers follow and count against the head's budget. A CR at the end
  // may open the empty line that ends them, which counts for nothing in a
  // whole request either: with no trailer bytes there is nothing to weigh.
  std::size_t trailers = line.size() - eol - 1;
  if (trailers > 0 && line.back() == '\r') --trailers;
  if (trailers > 0 && p.head_bytes + trailers > p.head_budget) return Raw(RawHeaderTooLarge());
  return more;
}

}  // namespace

void RequestParserDelete::operator()(RequestParser* p) const noexcept { delete p; }

RequestReader::RequestReader(const ServerOptions& opts) : p_(new RequestParser) {
  SetLimits(*p_, opts);
}

RequestReader::~RequestReader() = default;

bool RequestReader::HeadDone() const { return head_done_; }

Request& RequestReader::Parsed() { return p_->req; }

std::size_t RequestReader::Announced() const {
  if (!head_done_ || p_->is_done()) return 0;
  auto left = p_->content_length_remaining();
  return left ? static_cast<std::size_t>(*left) : 0;
}

Verdict RequestReader::Feed(std::string_view bytes, std::size_t& used) {
  RequestParser& p = *p_;
  used = 0;
  std::string_view rest = bytes;
  beast::error_code ec;
  if (!head_done_) {
    // The head: the parser stops after the header.
    p.eager(false);
    bool ended =
        FeedUntil(p, rest, used, ec, [](const RequestParser& q) { return q.is_header_done(); });
    taken_ += used;
    if (!ended) {
      Verdict more;
      more.next = Next::kNeedMore;
      return more;
    }
    head_done_ = true;
    p.head_bytes = taken_;
    Verdict v = CheckHeader(p, ec);
    if (v.next == Next::kReadBody || v.next == Next::kContinue) p.awaiting_line = p.chunked();
    return v;
  }
  // The body: the parser takes as much as it is given.
  p.eager(true);
  bool ended = FeedUntil(p, rest, used, ec, [](const RequestParser& q) { return q.is_done(); });
  taken_ += used;
  if (!ended) return CheckPending(p, rest);
  return CheckBody(p, ec);
}

std::string RawOverBudget() {
  std::string out = "HTTP/1.1 503 Service Unavailable";
  out +=
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";
  out += "503 Service Unavailable: too many request bytes in flight, try again";
  return out;
}

ParseOutcome ParseRequest(std::string_view bytes, const ServerOptions& opts, Request& out) {
  ParseOutcome o;
  RequestReader reader(opts);
  // Whatever was parsed goes to the caller, whole or not, on every return.
  struct HandOver {
    RequestReader& from;
    Request& to;
    ~HandOver() { to = std::move(from.Parsed()); }
  } hand_over{reader, out};

  std::string_view rest = bytes;
  for (;;) {
    std::size_t used = 0;
    bool had_head = reader.HeadDone();
    Verdict v = reader.Feed(rest, used);
    // The head's verdict carries the framing decisions.
    if (!had_head && reader.HeadDone()) {
      o.head = v.head;
      o.close = v.close;
    }
    o.consumed += used;
    rest.remove_prefix(used);
    // The same budget a connection is held to, for this one request.
    if (v.next != Next::kRawReply && v.next != Next::kDrop &&
        reader.Taken() + reader.Announced() + rest.size() > opts.max_inflight_bytes) {
      o.raw_error = RawOverBudget();
      o.close = true;
      return o;
    }
    switch (v.next) {
      case Next::kNeedMore:
      case Next::kDrop:
        return o;
      case Next::kRawReply:
        o.raw_error = std::move(v.raw);
        o.close = true;
        return o;
      case Next::kExpectFailed:
        o.close = true;
        o.expect_failed = true;
        return o;
      case Next::kContinue:
        o.expect_continue = true;
        break;
      case Next::kReadBody:
        break;
      case Next::kDispatch:
        o.complete = true;
        return o;
    }
  }
}

}  // namespace web::server_internal
