/*
 * Rewrites markup characters as entities in a single pass; text that already holds entities is
 * escaped again, so "&amp;" becomes "&amp;amp;", while all other bytes, UTF-8 included, are copied
 * unchanged.
 */
#include "base/html.hpp"

namespace base {

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHtmlEscaped(out, s);
  return out;
}

}  // namespace base
