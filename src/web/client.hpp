#pragma once
// Outbound HTTP(S) requests over libcurl: the only HTTP client of the
// system, shared by the raw post tool, the gateway transport and the
// sandbox's notification deliveries. Requests wait on an event loop of the
// client's own, not on a thread each.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "web/http.hpp"

namespace web {

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  // Sent in this order under these exact names; a header with an empty
  // value is still sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // 0: no time limit (the gateway calls have none). The sandbox's
  // notification delivery sets one so a silent receiver cannot stall it.
  long timeout_ms = 0;
  // The most an answer's body may hold after gzip decoding (and its head,
  // counted apart); beyond it the transfer stops with an error.
  std::size_t max_answer_bytes = std::size_t{16} << 20;
};

struct ClientResponse {
  int status = 0;
  Headers headers;   // of the final answer after redirects
  std::string body;  // what was read, also when reading failed part-way
};

enum class ClientStage {
  kNone,   // success
  kBuild,  // the request could not be built (bad URL, bad header value)
  kSend,   // no answer: connection, TLS, scheme
  kRead,   // the answer's head arrived, the body broke off
};

struct ClientResult {
  ClientStage stage = ClientStage::kNone;
  base::Error err;
  // The answer passed max_answer_bytes: err ends "answer larger than 16 MiB"
  // and nothing of the body is kept. kRead when the head had arrived.
  bool too_large = false;
};

// Header names are written as given: callers pass canonical names.
// No time limit (TCP keep-alive finds dead peers); system roots or
// SSL_CERT_FILE / SSL_CERT_DIR, read again when the file changes; up to 10
// redirects, 301/302/303 turning a POST into a GET. Every request has a
// connection of its own; TLS sessions are resumed across requests.
//
// Also: HTTP/1.1 only; http and https only; a URL with blanks or control
// bytes, a malformed URL and a header holding CR, LF or NUL are refused
// (kBuild) before anything is sent. Host, Content-Length,
// Transfer-Encoding and Trailer from the caller are ignored: the client
// frames the message itself. Error texts read `Post "URL": reason`, with
// control bytes of the URL escaped and any password shown as "***".
//
// DoAsync returns at once; done runs later on the client's own thread, once,
// with the result and the answer (at once on the caller's thread only when
// curl itself cannot be initialised). done must not block or do heavy work
// there (every waiting request shares that thread): post CPU work to a pool
// of your own. Thread-safe; thousands of requests may wait at once, bounded
// by file descriptors.
void DoAsync(ClientRequest req, std::function<void(ClientResult, ClientResponse)> done);

// DoAsync, waited for. Never call it from a done handler (the client's own
// thread): it refuses with a kSend error instead of waiting for itself.
ClientResult Do(const ClientRequest& req, ClientResponse& resp);

}  // namespace web
