#pragma once
// One outbound HTTP(S) request over libcurl: the only HTTP client of the
// system, shared by the raw post tool and the gateway transport.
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
};

// Header names are written as given: callers pass canonical names.
// No time limit; system roots or SSL_CERT_FILE / SSL_CERT_DIR; up to 10
// redirects, 301/302/303 turning a POST into a GET.
//
// Also: HTTP/1.1 only; http and https only; a URL with blanks or control
// bytes, a malformed URL and a header holding CR, LF or NUL are refused
// (kBuild) before anything is sent. Host, Content-Length,
// Transfer-Encoding and Trailer from the caller are ignored: the client
// frames the message itself. Error texts read `Post "URL": reason`, with
// control bytes of the URL escaped and any password shown as "***".
// Thread-safe; each call has its own connection state.
ClientResult Do(const ClientRequest& req, ClientResponse& resp);

}  // namespace web
