#pragma once
// The server's reading of one request, apart from the sockets: the parser
// that fills a web::Request as the bytes arrive, with the limits counted on
// the way, and the checks that decide whether the request goes to a handler
// or is refused with a raw reply. The connections and ParseRequest (bytes in
// memory) read through the same RequestReader, so both give the same answer
// for the same bytes.
//
// Internal to the web package; the parser's Beast type stays in the .cpp.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"
#include "web/server.hpp"

namespace web::server_internal {

// Beast's request parser writing straight into a Request (request_parse.cpp).
class RequestParser;
struct RequestParserDelete {
  void operator()(RequestParser* p) const noexcept;
};
using RequestParserPtr = std::unique_ptr<RequestParser, RequestParserDelete>;

// What the server does next with a request.
enum class Next {
  kDrop,          // the peer left or the server is closing: no reply
  kRawReply,      // send raw, then close
  kExpectFailed,  // a normal "417 Expectation Failed" reply, then close
  kContinue,      // send "100 Continue", then read the body
  kReadBody,      // read the body
  kDispatch,      // the request is whole: to the handler
  kNeedMore,      // nothing decided yet: more bytes are needed
};

struct Verdict {
  Next next = Next::kDrop;
  std::string raw;     // kRawReply: the exact bytes of the reply
  bool close = false;  // the connection ends after the reply
  bool head = false;   // HEAD: the reply goes without its body
};

// One request read as its bytes arrive, with every inbound limit counted on
// the way: the head (and later the trailers) within max_header_bytes, each
// chunk-size line within kMaxChunkLine, the body within max_body_bytes.
// A connection and ParseRequest both read through it, so both give the same
// answer for the same bytes.
class RequestReader {
 public:
  explicit RequestReader(const ServerOptions& opts);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes what it can of bytes (everything the peer sent that is still
  // unread) and sets used to how many belong to this request. Returns once
  // per stage: the head's verdict (kContinue, kReadBody, kDispatch,
  // kExpectFailed, kRawReply) when the head completes, then kDispatch or
  // kRawReply when the body does; kNeedMore in between.
  Verdict Feed(std::string_view bytes, std::size_t& used);
  // The peer ended the stream (or a read failed) before the request was whole.
  Verdict Cut();

  bool HeadDone() const;
  // Bytes of this request taken so far (head, body, trailers).
  std::size_t Taken() const { return taken_; }
  // The declared body length not yet read: memory this request will hold.
  std::size_t Announced() const;
  Request& Parsed();

 private:
  RequestParserPtr p_;
  std::size_t taken_ = 0;
  bool head_done_ = false;
};

// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The longest chunk-size line taken (the size and its extensions).
inline constexpr std::size_t kMaxChunkLine = 4096;

// The raw reply to a request that would pass the in-flight budget.
std::string RawOverBudget();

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
// opts.max_inflight_bytes bounds this one request's bytes here.
ParseOutcome ParseRequest(std::string_view bytes, const ServerOptions& opts, Request& out);

// Header value helpers shared with the reply's framing.
std::string_view TrimOws(std::string_view s);
// Whether a comma-separated header value list holds token (any case).
bool HasToken(const std::vector<std::string>& values, std::string_view token);

}  // namespace web::server_internal
