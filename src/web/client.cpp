#include "web/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "web/client_loop.hpp"
#include "web/client_tls.hpp"

namespace web {
namespace {

constexpr const char* kUserAgent = "quickpay-console/1.0";
constexpr int kMaxRedirects = 10;
// A redirect's own body is only drained this far before the next hop.
constexpr std::size_t kRedirectDrain = 2048;
// Dead peers are found by TCP keep-alive (idle, then probe interval, in
// seconds), also for a call with no time limit.
constexpr long kKeepIdle = 30;
constexpr long kKeepInterval = 10;
// curl's own buffers, held by every transfer as long as it waits: an answer
// is read through 1 KiB at a time (and still read whole, up to its cap);
// the request goes out through the least upload buffer curl takes (its
// default, 64 KiB, serves a request of a few KiB).
constexpr long kReceiveBuffer = 1024;
constexpr long kUploadBuffer = 16384;
// How many calls of one loop may be opening a connection at once: from the
// connect through the TLS handshake to the request's last byte. Thousands of
// requests started together would otherwise all hold a handshake's state
// (curl's TLS context, OpenSSL's 16 KiB message buffer, key shares) while
// the peer works through them; the others wait in line holding only their
// request. Once written, a request waits for its answer outside the count,
// so a late gateway holds as many answers as it likes. A call still opening
// after kStuck counts no longer: a peer that never finishes its handshakes
// delays the calls behind it by that much, and stops none.
constexpr std::size_t kOpeningPerLoop = 32;
constexpr auto kStuck = std::chrono::seconds(2);
// A finished call's connection stays open for the next call of its loop to
// the same origin (no new TCP and TLS handshake), but only while it has been
// idle for less than a second (curl compares whole seconds idle with this:
// 0 is "under one"): a peer's own idle limit is then unlikely to close it
// just as a request goes out. A loop quiet a little longer closes all it
// keeps (client_loop.cpp).
constexpr long kReuseIdleSeconds = 0;
// The calls made this soon after the CA files changed, on a loop still busy
// with earlier calls, open connections of their own: connections are then
// told apart by age in whole seconds (see NoOlderConnections).
constexpr auto kTrustSettling = std::chrono::seconds(2);

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

using base::EqualFoldAscii;
using base::LowerAscii;
using base::Quote;

// "POST" -> "Post", as the operation of an error text.
std::string ErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = LowerAscii(method);
  out[0] = method[0];
  return out;
}

base::Error UrlError(std::string_view method, std::string_view shown, std::string_view reason) {
  return base::Error(ErrorOp(method) + " " + Quote(shown) + ": " + std::string(reason));
}

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  std::string out;
  if (curl_url_get(u, part, &p, 0) == CURLUE_OK && p != nullptr) out = p;
  curl_free(p);
  return out;
}

// The URL as error texts show it: any password masked.
std::string Shown(CURLU* u, std::string_view given) {
  char* pw = nullptr;
  bool has_pw = curl_url_get(u, CURLUPART_PASSWORD, &pw, 0) == CURLUE_OK;
  curl_free(pw);
  if (!has_pw) return std::string(given);
  UrlPtr copy(curl_url_dup(u));
  if (!copy || curl_url_set(copy.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return "";
  return UrlPart(copy.get(), CURLUPART_URL);
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A malformed %-escape outside the query; the query travels as given.
std::string_view BadEscape(std::string_view s) {
  std::size_t hash = s.find('#');
  std::size_t q = s.find('?');
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool in_query =
        q != std::string_view::npos && i > q && (hash == std::string_view::npos || i < hash);
    if (s[i] != '%' || in_query) continue;
    if (i + 2 >= s.size()) return s.substr(i);
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return s.substr(i, 3);
    i += 2;
  }
  return {};
}

struct Scheme {
  std::string name;  // lower case, "" when the text has none
  base::Error err;
};

// The scheme before the first ":", by the usual URL rules.
Scheme ParseScheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return {"", base::Error("missing protocol scheme")};
      return {LowerAscii(s.substr(0, i)), {}};
    }
    break;
  }
  std::string_view first = s.substr(0, s.find_first_of("/?#"));
  if (first.find(':') != std::string_view::npos) {
    return {"", base::Error("first path segment in URL cannot contain colon")};
  }
  return {"", {}};
}

bool IsFramingHeader(std::string_view name) {
  // The client frames the message itself; these never come from a caller.
  return EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Transfer-Encoding") ||
         EqualFoldAscii(name, "Trailer") || EqualFoldAscii(name, "Host");
}

bool IsSensitiveHeader(std::string_view name) {
  return EqualFoldAscii(name, "Authorization") || EqualFoldAscii(name, "Www-Authenticate") ||
         EqualFoldAscii(name, "Cookie") || EqualFoldAscii(name, "Cookie2");
}

bool IsDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > parent.size() &&
         sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
         sub[sub.size() - parent.size() - 1] == '.';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& h, std::string_view name) {
  for (const auto& f : h) {
    if (EqualFoldAscii(f.first, name)) return true;
  }
  return false;
}

// What one hop collects from curl's callbacks.
// What one hop collects from curl's callbacks.
struct Exchange {
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;
  bool in_head = false;
  bool final_head = false;  // a head with status >= 200 is complete
  bool drain_only = false;  // a redirect: its body is not kept
  std::size_t drained = 0;
  std::string body;
  // The cap holds for the head's bytes and, separately, for the body's
  // bytes after decoding: a body of exactly the cap is still whole.
  std::size_t cap = 0;
  std::size_t head_kept = 0;
  bool too_large = false;

  bool Keep(std::size_t& kept, std::size_t len) {
    if (len > cap - kept) {
      too_large = true;
      return false;
    }
    kept += len;
    return true;
  }
};

int ParseStatus(std::string_view line) {
  // "HTTP/1.1 200 OK"
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) return 0;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string FirstField(const std::vector<std::pair<std::string, std::string>>& f,
                       std::string_view name) {
  for (const auto& kv : f) {
    if (EqualFoldAscii(kv.first, name)) return kv.second;
  }
  return {};
}

void OnHeaderLine(Exchange* ex, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!ex->in_head) {
    // A new head only after an interim (1xx) one; later lines are trailers.
    if (!ex->final_head && line.rfind("HTTP/", 0) == 0) {
      ex->in_head = true;
      ex->fields.clear();
      ex->status = ParseStatus(line);
    }
    return;
  }
  if (line.empty()) {
    ex->in_head = false;
    if (ex->status >= 200) {
      ex->final_head = true;
      ex->drain_only = IsRedirect(ex->status) && !FirstField(ex->fields, "Location").empty();
    }
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->fields.empty()) {
    std::string& v = ex->fields.back().second;
    std::string_view more = TrimSpace(line);
    if (!more.empty()) {
      if (!v.empty()) v.push_back(' ');
      v.append(more);
    }
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  ex->fields.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                          std::string(TrimSpace(line.substr(colon + 1))));
}

// curl's callbacks return a count other than the one given to stop the
// transfer; nothing may be thrown through curl.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (!ex->Keep(ex->head_kept, len)) return 0;
  try {
    OnHeaderLine(ex, std::string_view(data, len));
  } catch (const std::exception&) {
    return 0;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex->drain_only) {
    ex->drained += len;
    // Stopping here ends the hop; the redirect is followed all the same.
    return ex->drained > kRedirectDrain ? 0 : len;
  }
  // Decoded bytes arrive here, so an inflating answer is counted as it grows.
  std::size_t kept = ex->body.size();
  if (!ex->Keep(kept, len)) return 0;
  try {
    ex->body.append(data, len);
  } catch (const std::exception&) {
    return 0;
  }
  return len;
}

// While the request is out and nothing of the answer is in, the
// connection's TLS record buffers are let go (OpenSSL frees only empty ones,
// and makes them again on the next record): a held exchange then costs no
// 17 KiB read buffer, which the session tickets that arrive after the
// handshake leave behind. True once the whole request has been written.
bool TrimWhileWaiting(CURL* h, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  if (dlnow != 0 || ulnow < ultotal) return false;
  // Not during the handshake, whose buffers would only be made again.
  long sent = 0;
  if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK || sent == 0) return false;
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
    (void)SSL_free_buffers(static_cast<SSL*>(info->internals));
  }
  // curl copies a TLS request into a 16 KiB upload buffer and keeps it to
  // the end of the transfer; setting the size again lets it go. Only once
  // the whole body is written: before that the buffer may hold a part
  // still to be sent, and a body-less request gives no such sign.
  if (ultotal > 0) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  return true;
}

// The request body as curl reads it. curl sends a request again on a fresh
// connection when a reused one ends before any answer; once body bytes have
// gone the peer may have acted on the request (an order placed), so the
// rewind that would send it again is refused and the call fails as a
// connection closed without an answer does. Before any body byte went, the
// peer cannot have acted on it, and curl sends it again.
struct BodySource {
  std::string_view body;
  std::size_t sent = 0;
  bool resend_refused = false;

  static size_t Read(char* buf, size_t size, size_t n, void* user) {
    auto* self = static_cast<BodySource*>(user);
    std::size_t len = std::min(size * n, self->body.size() - self->sent);
    std::memcpy(buf, self->body.data() + self->sent, len);
    self->sent += len;
    return len;
  }

  static int Seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<BodySource*>(user);
    if (origin == SEEK_SET && offset == 0 && self->sent == 0) return CURL_SEEKFUNC_OK;
    self->resend_refused = true;
    return CURL_SEEKFUNC_FAIL;
  }
};

// curl's text for a connection that ended with nothing of an answer.
constexpr const char* kEmptyReply = "Empty reply from server";

// A request whose head alone is the whole of it, by a method that may act:
// no body byte would tell that it went out, so it is never sent on a kept
// connection, where curl might send it twice.
bool WholeInItsHead(std::string_view method, std::string_view body) {
  return body.empty() && method != "GET" && method != "HEAD";
}

// What one loop's kept connections were opened under. Lives on the loop's
// thread.
struct KeptUnder {
  std::uint64_t trust = 0;   // every kept connection's Trust is this or later
  std::uint64_t newest = 0;  // the latest Trust a call of the loop started with
};
thread_local KeptUnder kept_under;

// Connections opened under other roots than the call's are not reused. An
// idle loop closes those it keeps; on a busy one, curl reuses a connection
// only while its age in whole seconds is at most the limit, kept below the
// Trust's own age; in the first seconds, with no such limit yet, the call
// opens a connection of its own. A call that started before the roots
// changed opens one of its own too, kept by none.
void NoOlderConnections(CURL* h, const detail::Trust& trust, detail::Loop& loop) {
  KeptUnder& k = kept_under;
  const std::uint64_t id = trust.Id();
  if (id < k.newest) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    return;
  }
  k.newest = id;
  if (k.trust != id && (k.trust == 0 || loop.DropKept())) k.trust = id;
  if (k.trust == id) return;
  const auto age = std::chrono::steady_clock::now() - trust.Born();
  if (age < kTrustSettling) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    return;
  }
  const long whole =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  curl_easy_setopt(h, CURLOPT_MAXLIFETIME_CONN, whole - 1);
}

// "16 MiB", "4 KiB", "1000 bytes".
std::string SizeText(std::size_t n) {
  if (n != 0 && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n != 0 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

struct Hop {
  std::string method;
  UrlPtr url;
  std::string shown;  // for error texts
  std::vector<std::pair<std::string, std::string>> headers;
  bool with_body = true;
  long timeout_ms = 0;
};

struct Built {
  SlistPtr list;
  bool ok = true;
};

Built HeaderList(const Hop& hop) {
  Built b;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(b.list.get(), line.c_str());
    if (next == nullptr) {
      b.ok = false;
      return;
    }
    b.list.release();
    b.list.reset(next);
  };
  for (const auto& [name, value] : hop.headers) {
    std::string_view v = TrimSpace(value);
    // curl drops "Name:" with nothing after the colon; "Name;" sends it empty.
    add(v.empty() ? name + ";" : name + ": " + std::string(v));
  }
  // Off: curl's own Expect and Accept, and its form type for a bare body.
  if (!HasHeader(hop.headers, "Expect")) add("Expect:");
  if (!HasHeader(hop.headers, "Accept")) add("Accept:");
  if (hop.with_body && !HasHeader(hop.headers, "Content-Type")) add("Content-Type:");
  return b;
}

std::string CurlMessage(CURLcode code, const char* errbuf) {
  std::string out;
  std::string_view msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
  // One console line, whatever the peer sent.
  for (unsigned char c : msg) {
    if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool SchemeOk(const std::string& s) { return s == "http" || s == "https"; }

ClientResult Fail(ClientStage stage, base::Error err) {
  return ClientResult{stage, std::move(err)};
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

using Done = std::function<void(ClientResult, ClientResponse)>;

class Call;

// The calls of one loop that are opening a connection (oldest first), and
// those waiting to. Lives on the loop's thread, as its calls do.
struct Opening {
  std::list<Call*> open;
  std::deque<Call*> waiting;
  bool check_armed = false;
};
thread_local Opening opening;

// One request from DoAsync to its done: a hop per redirect, each a curl
// transfer on the call's loop. Lives on that loop's thread only.
class Call final : public detail::Transfer {
 public:
  Call(ClientRequest req, Done done, detail::Loop* loop)
      : req_(std::move(req)),
        done_(std::move(done)),
        loop_(loop),
        start_(std::chrono::steady_clock::now()) {
    // Read on the caller's thread, as the environment is set there.
    ca_file_ = Env("SSL_CERT_FILE");
    ca_dir_ = Env("SSL_CERT_DIR");
  }

  void Begin() {
    try {
      if (auto failed = Prepare()) return Finish(std::move(*failed));
      // Refused at once rather than queued: a queue would only move the
      // cost of calls that never end into memory.
      if (req_.limit) {
        if (!req_.limit->Take()) {
          return Finish(
              Fail(ClientStage::kSend, UrlError(method_, hop_.shown, req_.limit->Reason())));
        }
        counted_ = true;
      }
      StartHop();
    } catch (const std::exception& e) {
      Finish(Fail(ClientStage::kSend, UrlError(req_.method, req_.url, e.what())));
    }
  }

  // A call let through after waiting in line.
  void Resume() {
    try {
      StartHop();
    } catch (const std::exception& e) {
      Finish(Fail(ClientStage::kSend, UrlError(method_, hop_.shown, e.what())));
    }
  }

  void OnDone(CURLcode code) override {
    try {
      ReleaseSlot();
      Next(code);
    } catch (const std::exception& e) {
      Finish(Fail(ClientStage::kSend, UrlError(method_, hop_.shown, e.what())));
    }
  }

 private:
  // Refused before anything goes out: form input must never add a header
  // line or a request of its own.
  std::optional<ClientResult> Prepare() {
    const std::string& url = req_.url;
    method_ = req_.method.empty() ? "GET" : req_.method;
    const std::string& method = method_;
    if (!IsToken(method))
      return Fail(ClientStage::kBuild, base::Error("invalid method " + Quote(method)));
    for (unsigned char c : url) {
      if (c < 0x20 || c == 0x7f) {
        return Fail(ClientStage::kBuild, UrlError(method, url, "invalid control character in URL"));
      }
      if (c == ' ')
        return Fail(ClientStage::kBuild, UrlError(method, url, "invalid character \" \" in URL"));
    }
    for (const auto& [name, value] : req_.headers) {
      if (!IsToken(name)) {
        return Fail(ClientStage::kBuild,
                    UrlError(method, url, "invalid header field name " + Quote(name)));
      }
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Fail(ClientStage::kBuild,
                    UrlError(method, url, "invalid header field value for " + Quote(name)));
      }
    }
    if (std::string_view bad = BadEscape(url); !bad.empty()) {
      return Fail(ClientStage::kBuild, UrlError(method, url, "invalid URL escape " + Quote(bad)));
    }
    Scheme scheme = ParseScheme(url);
    if (scheme.err) return Fail(ClientStage::kBuild, UrlError(method, url, scheme.err.Message()));
    hop_.method = method;
    hop_.timeout_ms = req_.timeout_ms;
    hop_.url.reset(curl_url());
    if (!hop_.url) return Fail(ClientStage::kSend, UrlError(method, url, "out of memory"));
    // curl's own parser: what it accepts here is what it can send.
    CURLUcode uc = scheme.name.empty() ? CURLUE_BAD_SCHEME
                                       : curl_url_set(hop_.url.get(), CURLUPART_URL, url.c_str(),
                                                      CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
    hop_.shown = uc == CURLUE_OK ? Shown(hop_.url.get(), url) : url;
    if (!SchemeOk(scheme.name)) {
      return Fail(
          ClientStage::kSend,
          UrlError(method, hop_.shown, "unsupported protocol scheme " + Quote(scheme.name)));
    }
    if (uc != CURLUE_OK) {
      return Fail(ClientStage::kBuild,
                  UrlError(method, url, std::string("invalid URL: ") + curl_url_strerror(uc)));
    }
    for (const auto& f : req_.headers) {
      if (!IsFramingHeader(f.first)) hop_.headers.push_back(f);
    }
    hop_.with_body = !(req_.body.empty() && (method == "GET" || method == "HEAD"));
    trust_ = detail::CurrentTrust(ca_file_, ca_dir_);
    return std::nullopt;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
    auto* self = static_cast<Call*>(user);
    if (TrimWhileWaiting(self->easy_.get(), dlnow, ultotal, ulnow)) self->ReleaseSlot();
    return 0;
  }

  // Each hop may open a connection (whether a kept one serves it is known
  // only once curl runs it), so each takes a place among the opening ones,
  // or waits for one.
  bool TakeSlot() {
    if (slot_) return true;
    if (opening.open.size() < kOpeningPerLoop) {
      Admit(this);
      return true;
    }
    opening.waiting.push_back(this);
    ArmCheck(loop_, kStuck);
    return false;
  }

  void ReleaseSlot() {
    if (!slot_) return;
    opening.open.erase(*slot_);
    slot_.reset();
    AdmitNext();
  }

  // The first in line takes the free place and starts on a later turn of
  // the loop (curl refuses new transfers from inside its callbacks).
  static void AdmitNext() {
    if (opening.waiting.empty()) return;
    Call* next = opening.waiting.front();
    opening.waiting.pop_front();
    Admit(next);
    next->loop_->Post([next] { next->Resume(); });
  }

  static void Admit(Call* c) {
    c->slot_ = opening.open.insert(opening.open.end(), c);
    c->opening_since_ = std::chrono::steady_clock::now();
  }

  // Calls opening for kStuck or longer give their places to those in line;
  // while some still wait, the check comes again when the next would.
  static void Check(detail::Loop* loop) {
    opening.check_armed = false;
    const auto now = std::chrono::steady_clock::now();
    while (!opening.waiting.empty() && !opening.open.empty() &&
           now - opening.open.front()->opening_since_ >= kStuck) {
      Call* stuck = opening.open.front();
      opening.open.pop_front();
      stuck->slot_.reset();
      AdmitNext();
    }
    if (opening.waiting.empty()) return;
    const auto next = opening.open.empty() ? std::chrono::steady_clock::duration::zero()
                                           : opening.open.front()->opening_since_ + kStuck - now;
    ArmCheck(loop,
             std::max(next, std::chrono::steady_clock::duration(std::chrono::milliseconds(10))));
  }

  static void ArmCheck(detail::Loop* loop, std::chrono::steady_clock::duration after) {
    if (opening.check_armed) return;
    opening.check_armed = true;
    loop->PostAfter(std::chrono::duration_cast<std::chrono::milliseconds>(after),
                    [loop] { Check(loop); });
  }

  // A time limit counts from DoAsync: the wait in line and earlier hops
  // included.
  long TimeLeftMs() const {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
    return std::max<long>(1, hop_.timeout_ms - static_cast<long>(spent));
  }

  void StartHop() {
    if (!TakeSlot()) return;
    if (!easy_) {
      easy_.reset(curl_easy_init());
      if (!easy_)
        return Finish(Fail(ClientStage::kSend, UrlError(method_, hop_.shown, "out of memory")));
    }
    if (LowerAscii(UrlPart(hop_.url.get(), CURLUPART_SCHEME)) == "https" && !trust_->Store()) {
      return Finish(Fail(ClientStage::kSend, UrlError(method_, hop_.shown, trust_->Error())));
    }
    ex_ = Exchange{};
    ex_.cap = req_.max_answer_bytes;
    Built hl = HeaderList(hop_);
    if (!hl.ok)
      return Finish(Fail(ClientStage::kSend, UrlError(method_, hop_.shown, "out of memory")));
    list_ = std::move(hl.list);
    errbuf_[0] = '\0';

    CURL* h = easy_.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CURLU, hop_.url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    if (hop_.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TimeLeftMs());
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kReuseIdleSeconds);
    NoOlderConnections(h, *trust_, *loop_);
    if (WholeInItsHead(hop_.method, hop_.with_body ? req_.body : std::string_view()))
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepIdle);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepInterval);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    if (trust_->Share() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, trust_->Share());
    // Decoded here only when asked for here; a caller's own ask gets raw bytes.
    if (!HasHeader(hop_.headers, "Accept-Encoding"))
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Peer and host verified as by default, against the cached store: curl
    // reads no CA file itself and keeps no store cache of its own (that one
    // would not see a changed file).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &detail::Trust::InstallStore);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust_.get());

    if (hop_.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!hop_.with_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (hop_.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop_.method.c_str());
    } else {
      body_ = BodySource{req_.body};
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &BodySource::Read);
      curl_easy_setopt(h, CURLOPT_READDATA, &body_);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &BodySource::Seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &body_);
      if (hop_.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop_.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list_.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex_);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Call::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (!loop_->Add(h, this))
      Finish(Fail(ClientStage::kSend, UrlError(method_, hop_.shown, "out of memory")));
  }

  // One hop has ended: the answer, or the next hop of a redirect.
  void Next(CURLcode code) {
    const std::string& method = method_;
    std::string message = code == CURLE_OK ? "" : CurlMessage(code, errbuf_);
    if (code == CURLE_SEND_FAIL_REWIND && body_.resend_refused) message = kEmptyReply;
    if (ex_.too_large) message = "answer larger than " + SizeText(ex_.cap);
    if (code != CURLE_OK && !ex_.final_head) {
      return Finish(Fail(ClientStage::kSend, UrlError(method, hop_.shown, message)), ex_.too_large);
    }
    // curl takes a close inside the head for the end of the answer; a head
    // that never ended is no answer.
    if (!ex_.final_head)
      return Finish(Fail(ClientStage::kSend, UrlError(method, hop_.shown, "unexpected EOF")));
    std::string location = FirstField(ex_.fields, "Location");
    if (!(IsRedirect(ex_.status) && !location.empty())) {
      // The final answer.
      long status = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      resp_.status = status != 0 ? static_cast<int>(status) : ex_.status;
      bool decoded = false;
      if (!HasHeader(hop_.headers, "Accept-Encoding") && hop_.method != "HEAD" &&
          resp_.status != 204 && resp_.status != 304) {
        decoded = !FirstField(ex_.fields, "Content-Encoding").empty();
      }
      for (const auto& [k, v] : ex_.fields) {
        // The body comes decoded, so its encoding and coded length are gone.
        if (decoded &&
            (EqualFoldAscii(k, "Content-Encoding") || EqualFoldAscii(k, "Content-Length")))
          continue;
        resp_.headers.Add(k, v);
      }
      // Nothing of an oversized answer is handed on.
      if (!ex_.too_large) resp_.body = std::move(ex_.body);
      if (code != CURLE_OK)
        return Finish(Fail(ClientStage::kRead, UrlError(method, hop_.shown, message)),
                      ex_.too_large);
      return Finish({});
    }

    // A redirect; its broken or cut-off body does not matter.
    Hop next;
    next.timeout_ms = hop_.timeout_ms;
    next.url.reset(curl_url_dup(hop_.url.get()));
    if (!next.url)
      return Finish(Fail(ClientStage::kSend, UrlError(method, hop_.shown, "out of memory")));
    if (CURLUcode uc = curl_url_set(next.url.get(), CURLUPART_URL, location.c_str(),
                                    CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
        uc != CURLUE_OK) {
      return Finish(
          Fail(ClientStage::kSend, UrlError(method, hop_.shown,
                                            "failed to parse Location header " + Quote(location) +
                                                ": " + curl_url_strerror(uc))));
    }
    if (++redirects_ > kMaxRedirects) {
      return Finish(
          Fail(ClientStage::kSend,
               UrlError(method, hop_.shown,
                        "stopped after " + std::to_string(kMaxRedirects) + " redirects")));
    }
    std::string next_url = UrlPart(next.url.get(), CURLUPART_URL);
    next.shown = Shown(next.url.get(), next_url);
    std::string next_scheme = LowerAscii(UrlPart(next.url.get(), CURLUPART_SCHEME));
    if (!SchemeOk(next_scheme)) {
      return Finish(
          Fail(ClientStage::kSend,
               UrlError(method, next.shown, "unsupported protocol scheme " + Quote(next_scheme))));
    }
    if (ex_.status == 307 || ex_.status == 308) {
      next.method = hop_.method;
      next.with_body = hop_.with_body;
    } else {
      next.method = (hop_.method == "GET" || hop_.method == "HEAD") ? hop_.method : "GET";
      next.with_body = false;
    }
    std::string from_host = LowerAscii(UrlPart(hop_.url.get(), CURLUPART_HOST));
    std::string to_host = LowerAscii(UrlPart(next.url.get(), CURLUPART_HOST));
    // Credentials stay with the host that was meant to get them.
    if (!IsDomainOrSubdomain(to_host, from_host)) strip_sensitive_ = true;
    for (const auto& f : hop_.headers) {
      if (!next.with_body &&
          (EqualFoldAscii(f.first, "Content-Type") || EqualFoldAscii(f.first, "Content-Length")))
        continue;
      if (strip_sensitive_ && IsSensitiveHeader(f.first)) continue;
      next.headers.push_back(f);
    }
    hop_ = std::move(next);
    StartHop();
  }

  // The end of the call: done runs, then the call is gone.
  void Finish(ClientResult r, bool too_large = false) {
    ReleaseSlot();
    if (counted_) req_.limit->Give();
    counted_ = false;
    r.too_large = too_large;
    std::unique_ptr<Call> self(this);
    try {
      done_(std::move(r), std::move(resp_));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "client: a completion handler threw: %s\n", e.what());
    }
  }

  ClientRequest req_;
  Done done_;
  detail::Loop* loop_;
  std::string ca_file_, ca_dir_;
  std::string method_;
  Hop hop_;
  Exchange ex_;
  BodySource body_;
  SlistPtr list_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::shared_ptr<detail::Trust> trust_;
  EasyPtr easy_;  // after trust_: leaves the share before the share goes
  bool strip_sensitive_ = false;
  int redirects_ = 0;
  std::optional<std::list<Call*>::iterator> slot_;  // its place among the opening calls
  std::chrono::steady_clock::time_point opening_since_;
  const std::chrono::steady_clock::time_point start_;
  bool counted_ = false;  // holds a place of req_.limit
  ClientResponse resp_;
};

}  // namespace

void DoAsync(ClientRequest req, std::function<void(ClientResult, ClientResponse)> done) {
  detail::Loop* loop = detail::NextLoop();
  if (loop == nullptr) {
    std::string method = req.method.empty() ? "GET" : req.method;
    done(Fail(ClientStage::kSend, UrlError(method, req.url, "client not initialised")), {});
    return;
  }
  auto call = std::make_unique<Call>(std::move(req), std::move(done), loop);
  loop->Post([c = call.get()] { c->Begin(); });
  call.release();  // owned by its loop from here; it ends in Finish
}

bool DropKeptConnections() { return detail::DropKeptEverywhere(); }

ClientResult Do(const ClientRequest& req, ClientResponse& resp) {
  if (detail::OnLoopThread()) {
    // It would wait for the very thread it blocks.
    return Fail(ClientStage::kSend,
                UrlError(req.method, req.url, "Do called on the client's own thread"));
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ClientResult res;
    ClientResponse resp;
  };
  auto w = std::make_shared<Wait>();
  try {
    DoAsync(req, [w](ClientResult r, ClientResponse p) {
      std::lock_guard<std::mutex> lock(w->mu);
      w->res = std::move(r);
      w->resp = std::move(p);
      w->done = true;
      w->cv.notify_one();
    });
  } catch (const std::exception& e) {
    resp = ClientResponse{};
    return Fail(ClientStage::kSend, UrlError(req.method, req.url, e.what()));
  }
  std::unique_lock<std::mutex> lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
  resp = std::move(w->resp);
  return std::move(w->res);
}

}  // namespace web
