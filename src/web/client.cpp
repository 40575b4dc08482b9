#include "web/client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace web {
namespace {

constexpr const char* kUserAgent = "quickpay-console/1.0";
constexpr int kMaxRedirects = 10;
// A redirect's own body is only drained this far before the next hop.
constexpr std::size_t kRedirectDrain = 2048;

struct CurlInit {
  CURLcode code = CURLE_OK;
};

const CurlInit& GlobalInit() {
  static std::once_flag once;
  static CurlInit init;
  std::call_once(once, [] { init.code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return init;
}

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
struct Exchange {
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;
  bool in_head = false;
  bool final_head = false;  // a head with status >= 200 is complete
  bool drain_only = false;  // a redirect: its body is not kept
  std::size_t drained = 0;
  std::string body;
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

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!ex->in_head) {
    // A new head only after an interim (1xx) one; later lines are trailers.
    if (!ex->final_head && line.rfind("HTTP/", 0) == 0) {
      ex->in_head = true;
      ex->fields.clear();
      ex->status = ParseStatus(line);
    }
    return size * n;
  }
  if (line.empty()) {
    ex->in_head = false;
    if (ex->status >= 200) {
      ex->final_head = true;
      ex->drain_only = IsRedirect(ex->status) && !FirstField(ex->fields, "Location").empty();
    }
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->fields.empty()) {
    std::string& v = ex->fields.back().second;
    std::string_view more = TrimSpace(line);
    if (!more.empty()) {
      if (!v.empty()) v.push_back(' ');
      v.append(more);
    }
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  ex->fields.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                          std::string(TrimSpace(line.substr(colon + 1))));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex->drain_only) {
    ex->drained += len;
    // Stopping here ends the hop; the redirect is followed all the same.
    return ex->drained > kRedirectDrain ? 0 : len;
  }
  ex->body.append(data, len);
  return len;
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

void SetTls(CURL* h) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Debian's curl does not read these itself; the usual TLS clients do.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, d);
  }
}

struct HopResult {
  CURLcode code = CURLE_OK;
  std::string message;
};

HopResult Perform(CURL* h, const Hop& hop, const std::string& body, Exchange& ex) {
  HopResult r;
  Built hl = HeaderList(hop);
  if (!hl.ok) {
    r.code = CURLE_OUT_OF_MEMORY;
    r.message = "out of memory";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CURLU, hop.url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  if (hop.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, hop.timeout_ms);
  // Decoded here only when asked for here; a caller's own ask gets raw bytes.
  if (!HasHeader(hop.headers, "Accept-Encoding"))
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  SetTls(h);

  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!hop.with_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl.list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  r.code = curl_easy_perform(h);
  if (r.code != CURLE_OK) {
    std::string_view msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(r.code);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.remove_suffix(1);
    // One console line, whatever the peer sent.
    for (unsigned char c : msg) {
      if (c < 0x20 || c == 0x7f) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        r.message += buf;
      } else {
        r.message.push_back(static_cast<char>(c));
      }
    }
  }
  // The list and the URL must outlive the transfer only.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  return r;
}

bool SchemeOk(const std::string& s) { return s == "http" || s == "https"; }

ClientResult Fail(ClientStage stage, base::Error err) {
  return ClientResult{stage, std::move(err)};
}

ClientResult DoUnsafe(const ClientRequest& req, ClientResponse& resp) {
  resp = ClientResponse{};
  const std::string& url = req.url;
  const std::string method = req.method.empty() ? "GET" : req.method;

  // Refused before anything goes out: form input must never add a header
  // line or a request of its own.
  if (!IsToken(method))
    return Fail(ClientStage::kBuild, base::Error("invalid method " + Quote(method)));
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(ClientStage::kBuild, UrlError(method, url, "invalid control character in URL"));
    }
    if (c == ' ')
      return Fail(ClientStage::kBuild, UrlError(method, url, "invalid character \" \" in URL"));
  }
  for (const auto& [name, value] : req.headers) {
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
  if (GlobalInit().code != CURLE_OK) {
    return Fail(ClientStage::kSend, UrlError(method, url, "client not initialised"));
  }
  Hop hop;
  hop.method = method;
  hop.timeout_ms = req.timeout_ms;
  hop.url.reset(curl_url());
  if (!hop.url) return Fail(ClientStage::kSend, UrlError(method, url, "out of memory"));
  // curl's own parser: what it accepts here is what it can send.
  CURLUcode uc = scheme.name.empty() ? CURLUE_BAD_SCHEME
                                     : curl_url_set(hop.url.get(), CURLUPART_URL, url.c_str(),
                                                    CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  hop.shown = uc == CURLUE_OK ? Shown(hop.url.get(), url) : url;
  if (!SchemeOk(scheme.name)) {
    return Fail(ClientStage::kSend,
                UrlError(method, hop.shown, "unsupported protocol scheme " + Quote(scheme.name)));
  }
  if (uc != CURLUE_OK) {
    return Fail(ClientStage::kBuild,
                UrlError(method, url, std::string("invalid URL: ") + curl_url_strerror(uc)));
  }
  for (const auto& f : req.headers) {
    if (!IsFramingHeader(f.first)) hop.headers.push_back(f);
  }
  hop.with_body = !(req.body.empty() && (method == "GET" || method == "HEAD"));

  EasyPtr easy(curl_easy_init());
  if (!easy) return Fail(ClientStage::kSend, UrlError(method, hop.shown, "out of memory"));

  bool strip_sensitive = false;
  for (int redirects = 0;; ++redirects) {
    Exchange ex;
    HopResult hr = Perform(easy.get(), hop, req.body, ex);
    if (hr.code != CURLE_OK && !ex.final_head) {
      return Fail(ClientStage::kSend, UrlError(method, hop.shown, hr.message));
    }
    // curl takes a close inside the head for the end of the answer; a head
    // that never ended is no answer.
    if (!ex.final_head)
      return Fail(ClientStage::kSend, UrlError(method, hop.shown, "unexpected EOF"));
    std::string location = FirstField(ex.fields, "Location");
    if (!(IsRedirect(ex.status) && !location.empty())) {
      // The final answer.
      long code = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
      resp.status = code != 0 ? static_cast<int>(code) : ex.status;
      bool decoded = false;
      if (!HasHeader(hop.headers, "Accept-Encoding") && hop.method != "HEAD" &&
          resp.status != 204 && resp.status != 304) {
        decoded = !FirstField(ex.fields, "Content-Encoding").empty();
      }
      for (const auto& [k, v] : ex.fields) {
        // The body comes decoded, so its encoding and coded length are gone.
        if (decoded &&
            (EqualFoldAscii(k, "Content-Encoding") || EqualFoldAscii(k, "Content-Length")))
          continue;
        resp.headers.Add(k, v);
      }
      resp.body = std::move(ex.body);
      if (hr.code != CURLE_OK)
        return Fail(ClientStage::kRead, UrlError(method, hop.shown, hr.message));
      return {};
    }

    // A redirect; its broken or cut-off body does not matter.
    Hop next;
    next.timeout_ms = hop.timeout_ms;
    next.url.reset(curl_url_dup(hop.url.get()));
    if (!next.url) return Fail(ClientStage::kSend, UrlError(method, hop.shown, "out of memory"));
    if (CURLUcode set_uc =
            curl_url_set(next.url.get(), CURLUPART_URL, location.c_str(),
                         CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
        set_uc != CURLUE_OK) {
      return Fail(ClientStage::kSend,
                  UrlError(method, hop.shown,
                           "failed to parse Location header " + Quote(location) + ": " +
                               curl_url_strerror(set_uc)));
    }
    if (redirects + 1 > kMaxRedirects) {
      return Fail(ClientStage::kSend,
                  UrlError(method, hop.shown,
                           "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    std::string next_url = UrlPart(next.url.get(), CURLUPART_URL);
    next.shown = Shown(next.url.get(), next_url);
    std::string next_scheme = LowerAscii(UrlPart(next.url.get(), CURLUPART_SCHEME));
    if (!SchemeOk(next_scheme)) {
      return Fail(
          ClientStage::kSend,
          UrlError(method, next.shown, "unsupported protocol scheme " + Quote(next_scheme)));
    }
    if (ex.status == 307 || ex.status == 308) {
      next.method = hop.method;
      next.with_body = hop.with_body;
    } else {
      next.method = (hop.method == "GET" || hop.method == "HEAD") ? hop.method : "GET";
      next.with_body = false;
    }
    std::string from_host = LowerAscii(UrlPart(hop.url.get(), CURLUPART_HOST));
    std::string to_host = LowerAscii(UrlPart(next.url.get(), CURLUPART_HOST));
    // Credentials stay with the host that was meant to get them.
    if (!IsDomainOrSubdomain(to_host, from_host)) strip_sensitive = true;
    for (const auto& f : hop.headers) {
      if (!next.with_body &&
          (EqualFoldAscii(f.first, "Content-Type") || EqualFoldAscii(f.first, "Content-Length")))
        continue;
      if (strip_sensitive && IsSensitiveHeader(f.first)) continue;
      next.headers.push_back(f);
    }
    hop = std::move(next);
  }
}

}  // namespace

ClientResult Do(const ClientRequest& req, ClientResponse& resp) {
  try {
    return DoUnsafe(req, resp);
  } catch (const std::exception& e) {
    return Fail(ClientStage::kSend,
                base::Error(ErrorOp(req.method) + " " + Quote(req.url) + ": " + e.what()));
  }
}

}  // namespace web
