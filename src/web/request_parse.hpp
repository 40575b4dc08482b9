#pragma once
// The server's reading of one request, apart from the sockets: the parser
// that fills a web::Request, and the checks that decide, once its head and
// then its body have been read, whether it goes to a handler or is refused
// with a raw reply. The connections and ParseRequest (bytes in memory) run
// the same checks, so both give the same answer for the same bytes.
//
// Internal to the web package; the parser's Beast type stays in the .cpp.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"
#include "web/server.hpp"

namespace boost::system {
class error_code;
}
namespace boost::beast::http {
template <bool isRequest>
class basic_parser;
}

namespace web::server_internal {

// Beast's request parser writing straight into a Request (request_parse.cpp).
class RequestParser;
struct RequestParserDelete {
  void operator()(RequestParser* p) const noexcept;
};
using RequestParserPtr = std::unique_ptr<RequestParser, RequestParserDelete>;

// A parser for one request, with the server's limits instead of Beast's.
RequestParserPtr NewRequestParser(const ServerOptions& opts);
// The parser as Beast's read functions take it.
boost::beast::http::basic_parser<true>& BeastParser(RequestParser& p);
// The request as far as it has been parsed.
Request& ParsedRequest(RequestParser& p);

// What the server does next with a request.
enum class Next {
  kDrop,          // the peer left or the server is closing: no reply
  kRawReply,      // send raw, then close
  kExpectFailed,  // a normal "417 Expectation Failed" reply, then close
  kContinue,      // send "100 Continue", then read the body
  kReadBody,      // read the body
  kDispatch,      // the request is whole: to the handler
};

struct Verdict {
  Next next = Next::kDrop;
  std::string raw;     // kRawReply: the exact bytes of the reply
  bool close = false;  // the connection ends after the reply
  bool head = false;   // HEAD: the reply goes without its body
};

// After the head was read (ec as the read ended): checks the version,
// Transfer-Encoding, Host, the target (filling path, query and host), and
// decides keep-alive and the expectation.
Verdict CheckHeader(RequestParser& p, const boost::system::error_code& ec);
// After the body was read: only the read's outcome matters.
Verdict CheckBody(const boost::system::error_code& ec);

// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// One request read from bytes in memory, as a connection would read it
// when these bytes were all the peer had sent so far.
struct ParseOutcome {
  bool complete = false;         // a whole request was parsed and goes to the handler
  std::string raw_error;         // non-empty: the exact raw reply the server sends, then closes
  bool close = false;            // the connection ends after this request's reply
  bool head = false;             // HEAD
  bool expect_continue = false;  // "100 Continue" is sent before the body is read
  bool expect_failed = false;    // answered 417 without reading the body, then closed
  std::size_t consumed = 0;      // bytes of the input that belong to this request
};
ParseOutcome ParseRequest(std::string_view bytes, const ServerOptions& opts, Request& out);

// Header value helpers shared with the reply's framing.
std::string_view TrimOws(std::string_view s);
// Whether a comma-separated header value list holds token (any case).
bool HasToken(const std::vector<std::string>& values, std::string_view token);

}  // namespace web::server_internal
