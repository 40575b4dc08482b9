#pragma once
// The request and reply types that every handler sees. They carry no network
// state: the server fills a Request, runs the handler, and sends what the
// ResponseWriter collected.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// "content-type" -> "Content-Type": first letter and every letter after a
// hyphen upper case, the rest lower case. Names holding bytes that are not
// token characters are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A non-empty HTTP token (method, header name): letters, digits and
// !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// Header fields in arrival (or insertion) order; names compare without regard
// to letter case. Add and Set store the canonical form of the name.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the name, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order; empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name by one value.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;       // as sent, case preserved ("GET", "get", ...)
  std::string target;       // the raw request-target
  std::string path;         // the decoded URL path ("/static/a b.css")
  std::string raw_path;     // the path as sent, still escaped
  std::string raw_query;    // after "?", still escaped; "" when none
  int version = 11;         // 10 or 11
  Headers headers;          // names canonical, lookup case-insensitive
  std::string host;         // the Host header (or the target's authority)
  std::string remote_addr;  // "ip:port" of the peer
  std::string body;         // the whole body, already read and de-chunked
};

// Collects one reply. Nothing is sent before the handler returns, so a
// handler may set headers at any time before its first Write or WriteHeader.
class ResponseWriter {
 public:
  Headers& Header() { return headers_; }
  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; fixes the status at 200 if not yet written.
  void Write(std::string_view data);

  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& HeaderView() const { return headers_; }
  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }

 private:
  Headers headers_;
  std::string body_;
  int status_ = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Escapes a URL path as a standard URL writer does: letters, digits,
// "-_.~$&+,/:;=@" stay, every other byte becomes %XX (upper-case hex).
std::string EscapePath(std::string_view p);

// path.Clean: no empty or "." segments, ".." resolved (never above the
// root of a rooted path), no trailing slash; "" becomes ".".
std::string PathClean(std::string_view p);

// Resolves %XX escapes; false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);

// The reason phrase of a status code ("Moved Permanently"), "" if unknown.
std::string_view StatusText(int status);

// Go-style error reply: Content-Type text/plain; charset=utf-8,
// X-Content-Type-Options: nosniff, the status, and the text plus a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);

// Go-style redirect to url with the given status: Location header; for GET
// and HEAD a text/html content type and, for GET, the short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace web
