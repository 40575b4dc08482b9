#pragma once
// The gateway transport: the request envelope as an HTTP request, and the
// opening of the answer envelope through the envelope unit. The sending
// itself is the caller's (web::Do here in Post; the console's exchange goes
// through a transport of its own choosing).
#include <functional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "utils/envelope.hpp"
#include "web/client.hpp"

namespace utils {
using base::Error;

// POST to url: "Content-Type" (the gateway's media type), "Encryptkey",
// "Merchantid", "Requestid" in this order; data as the body.
web::ClientRequest GatewayRequest(const std::string& url, const std::string& encryptKey,
                                  const std::string& merchantId, const std::string& requestId,
                                  const std::string& data);

// What Post makes of one answer.
struct Answer {
  std::string data;      // the body's "data" (the ciphertext), read once for opening and records
  std::string response;  // the decrypted answer, "NO Data", or "" on a failure
  Error error;           // the first failure: sending, reading, unwrapping, decrypting
  Opened opened;         // the envelope's steps
};

// Opens the answer of a sent request: the transport's outcome first, then
// the "Encryptkey" header (first value; "error" when absent, so that the
// unwrap fails) and the body's "data". The status code is not looked at.
// hmacOf and certificate, when given, also check the decrypted answer.
Answer OpenAnswer(const web::ClientResult& sent, const web::ClientResponse& resp,
                  const std::string& path, const std::string& password,
                  std::function<std::string(const ParsedText&)> hmacOf = {},
                  const std::string& certificate = "");

// Sends one request envelope and opens the answer envelope.
std::pair<std::string, Error> Post(const std::string& url, const std::string& encryptKey,
                                   const std::string& merchantId, const std::string& requestId,
                                   const std::string& data, const std::string& path,
                                   const std::string& password);

}  // namespace utils
