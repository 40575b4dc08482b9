#pragma once
// Outbound HTTP(S) requests over libcurl: the only HTTP client of the
// system, shared by the raw post tool, the gateway transport and the
// sandbox's notification deliveries. Requests wait on an event loop of the
// client's own, not on a thread each.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "web/http.hpp"

namespace web {

// A bound on the calls in flight among the requests that carry it: each
// holds a descriptor and some memory for as long as its peer keeps it, so a
// peer that never answers must not be able to take them all. A request
// beyond it fails at once (kSend), its error text's reason being reason.
class CallLimit {
 public:
  CallLimit(std::size_t max, std::string reason) : max_(max), reason_(std::move(reason)) {}
  // One more in flight; false when max already are.
  bool Take() {
    std::size_t n = in_flight_.load(std::memory_order_relaxed);
    do {
      if (n >= max_) return false;
    } while (!in_flight_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  void Give() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  const std::string& Reason() const { return reason_; }

 private:
  std::atomic<std::size_t> in_flight_{0};
  const std::size_t max_;
  const std::string reason_;
};

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  // Sent in this order under these exact names; a header with an empty
  // value is still sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole call's time limit, from DoAsync to the answer's last byte,
  // redirects and the wait for a connection included; 0: none. The
  // console's calls and the sandbox's notification deliveries set one, so
  // that a silent peer cannot hold them for ever.
  long timeout_ms = 0;
  // Set: the call counts against it, from its start (once the request is
  // found well formed) to its end.
  std::shared_ptr<CallLimit> limit;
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
// No time limit unless the request sets one (TCP keep-alive finds dead
// peers); system roots or
// SSL_CERT_FILE / SSL_CERT_DIR, read again when the file changes; up to 10
// redirects, 301/302/303 turning a POST into a GET. A finished request's
// connection is kept for a later one to the same origin while idle for
// less than a second, at most 64 per event loop, and none once the trusted CA
// files change; a loop with nothing to do closes what it keeps. curl sends
// a request again when a kept connection ends before any answer, but never
// one whose body bytes went out (the call fails, "Empty reply from
// server"), and a body-less request by a method other than GET or HEAD
// always has a connection of its own. TLS sessions are resumed across
// connections.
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

// Closes the connections kept for reuse, when no request is under way;
// false when some request ran and kept what it had. For tests that count
// descriptors or connections.
bool DropKeptConnections();

// DoAsync, waited for. Never call it from a done handler (the client's own
// thread): it refuses with a kSend error instead of waiting for itself.
ClientResult Do(const ClientRequest& req, ClientResponse& resp);

}  // namespace web
