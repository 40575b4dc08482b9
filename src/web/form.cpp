/*
 * Decodes URL-encoded pairs into a map from each name to its list of values. ParseQuery and
 * ParseForm both feed ParseInto, which cuts the text at "&", unescapes both halves of a pair with
 * QueryUnescape and appends to the map it is given. Because it appends, a body parsed before a
 * query puts its values first. A bad pair is left out and reported, and parsing goes on.
 */
#include "web/form.hpp"

#include <string>

#include "base/text.hpp"

namespace web {
namespace {

// The -1 lets callers tell a non-digit from the digit 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component unescaping: "+" is a blank, %XX a byte.
bool QueryUnescape(std::string_view s, std::string& out, base::Error& err) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A cut-off escape counts as a bad digit, so "%4" at the end fails instead of reading past
      // s.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        err = base::Error("invalid URL escape " + base::Quote(s.substr(i, 3)));
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Appends every pair of query to m; returns the error to report, if any.
base::Error ParseInto(Values& m, std::string_view query) {
  base::Error err;
  while (!query.empty()) {
    std::string_view pair;
    std::size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      pair = query;
      query = {};
    } else {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      // The semicolon report wins over an earlier escape error.
      err = base::Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view raw_key = pair;
    std::string_view raw_value;
    // Only the first "=" splits: "a=b=c" is the name "a" with the value "b=c", and "a" alone gets
    // an empty value.
    if (std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    std::string key;
    std::string value;
    base::Error e;
    if (!QueryUnescape(raw_key, key, e) || !QueryUnescape(raw_value, value, e)) {
      // Among escape errors the first one is kept, though later pairs are still parsed.
      if (!err) err = e;
      continue;
    }
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::move(key), std::vector<std::string>{}).first;
    it->second.push_back(std::move(value));
  }
  return err;
}

}  // namespace

Values ParseQuery(std::string_view query, base::Error* err) {
  Values m;
  base::Error e = ParseInto(m, query);
  if (err) *err = e;
  return m;
}

Values ParseForm(const Request& r, base::Error* err) {
  Values form;
  base::Error first;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    // A body without a Content-Type is an octet stream, not a form.
    std::string ct = r.headers.Get("Content-Type");
    if (!ct.empty() && base::MediaType(ct) == "application/x-www-form-urlencoded") {
      first = ParseInto(form, r.body);
    }
  }
  // Query values go after the body's under the same name.
  base::Error qerr = ParseInto(form, r.raw_query);
  // An error in the body is reported ahead of one in the query.
  if (!first) first = qerr;
  if (err) *err = first;
  return form;
}

// The reference points into v, or to a shared empty list when the name is absent, so v must
// outlive its use.
const std::vector<std::string>& FormValues(const Values& v, std::string_view name) {
  static const std::vector<std::string> kNone;
  auto it = v.find(name);
  return it == v.end() ? kNone : it->second;
}

}  // namespace web
