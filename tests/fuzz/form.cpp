// Query and form parsing. The input is cut at its first two line feeds into
// the raw query, the Content-Type value and the body; the first byte picks
// the method. Checks: ParseForm gives the body's pairs (when the method and
// media type call for it) before the query's; what ParseQuery returns
// re-encodes to a query that parses to the same values; the payer's return
// page, the one handler that shows form values back, shows them unchanged.
#include "web/form.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "gomod/App.hpp"
#include "utils/JsonUtils.hpp"
#include "web/http.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "form invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string_view Cut(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view piece = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return piece;
}

// Form encoding of one component: unreserved bytes kept, blank as "+".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string Encode(const web::Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

// The media type decides, in any letter case, parameters and blanks aside.
bool IsUrlEncoded(std::string_view ct) {
  ct = ct.substr(0, ct.find(';'));
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!ct.empty() && blank(ct.front())) ct.remove_prefix(1);
  while (!ct.empty() && blank(ct.back())) ct.remove_suffix(1);
  return base::EqualFoldAscii(ct, "application/x-www-form-urlencoded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"POST", "PUT",  "PATCH",  "GET",
                                         "HEAD", "post", "DELETE", "OPTIONS"};
  const unsigned flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view query = Cut(rest);
  const std::string_view ctype = Cut(rest);
  const std::string_view body = rest;

  // The query alone, and its re-encoding.
  base::Error qerr;
  const web::Values q = web::ParseQuery(query, &qerr);
  for (const auto& [key, values] : q) {
    if (values.empty()) Fail("a key without values", key);
  }
  base::Error rerr;
  const std::string requery = Encode(q);
  if (web::ParseQuery(requery, &rerr) != q || rerr)
    Fail("re-encoded query parses differently", requery);

  // The whole form of a request.
  web::Request r;
  r.method = kMethods[flags & 7];
  r.raw_query = std::string(query);
  r.body = std::string(body);
  if (flags & 8) r.headers.Add("Content-Type", ctype);
  base::Error ferr;
  const web::Values form = web::ParseForm(r, &ferr);

  const bool takes_body = (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") &&
                          (flags & 8) && IsUrlEncoded(ctype);
  web::Values want = takes_body ? web::ParseQuery(body) : web::Values{};
  for (const auto& [key, values] : q) {
    auto& into = want[key];
    into.insert(into.end(), values.begin(), values.end());
  }
  if (form != want) Fail("form is not the body's pairs followed by the query's", Encode(form));
  if (!takes_body && static_cast<bool>(ferr) != static_cast<bool>(qerr))
    Fail("form error differs from query error");

  // The payer's return shows the two fields as they came, or "error".
  static const std::shared_ptr<const web::ServeMux> routes = gomod::NewConsoleRoutes({});
  r.path = r.raw_path = "/callback";
  web::ResponseWriter w;
  routes->ServeHTTP(w, r);
  const std::string shown = "\xE5\x95\x86\xE6\x88\xB7\xE5\x8F\xB7\xEF\xBC\x9A" +
                            utils::IsNull(web::FormValues(want, "merchantId")) +
                            "\n\xE8\xAE\xA2\xE5\x8D\x95\xE5\x8F\xB7\xEF\xBC\x9A" +
                            utils::IsNull(web::FormValues(want, "requestId"));
  if (w.Body() != shown) Fail("callback page differs", w.Body());
  if (w.HeaderView().Get("Content-Type") != "text/plain; charset=utf-8")
    Fail("callback page is not text");

  // Lookup by exact name.
  for (const auto& [key, values] : form) {
    if (web::FormValues(form, key) != values) Fail("FormValues misses a key", key);
  }
  if (!web::FormValues(form, std::string(query) + "\x01").empty() &&
      !form.count(std::string(query) + "\x01")) {
    Fail("FormValues found an absent key");
  }
  return 0;
}
