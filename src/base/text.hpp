#pragma once
// ASCII text helpers: HTTP and the file formats we read are ASCII protocols,
// so none of these depend on the locale.
#include <string>
#include <string_view>

namespace base {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string LowerAscii(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The standard white space set: space, \t, \n, \v, \f, \r.
inline bool IsSpaceAscii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// Header values as the standard server trims them: space, \t, \n, \r.
std::string_view TrimHeaderSpace(std::string_view s);

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The media type of a Content-Type value: the part before any ";", white
// space trimmed, lower case ("Text/HTML ; charset=x" -> "text/html").
std::string MediaType(std::string_view content_type);

// A double-quoted literal as a standard quoter writes it: \" \\ and the C
// escapes (\n, \t, ...), other control bytes and broken UTF-8 as \xNN, valid
// UTF-8 kept; so that text from a request never puts raw control bytes on
// the console.
std::string Quote(std::string_view s);

// Percent-encoding: ASCII letters, digits and "-._~" stay, so do the ASCII
// bytes in keep; every other byte becomes %XX (upper-case hex).
std::string PercentEscape(std::string_view s, std::string_view keep = {});

}  // namespace base
