/*
 * Implements the text helpers that are too long to sit inline in the header. They keep no state
 * between calls, so they may be called in any order. The trim functions only narrow a view, so
 * their result points into the caller's bytes and must not outlive them. The folding, media type,
 * quoting and escaping functions build new strings that the caller owns. Utf8Len serves Quote
 * alone, telling it how many bytes to copy unchanged.
 */
#include "base/text.hpp"

#include <cstdio>

namespace base {
namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  // The length check comes before any continuation byte is read, because b does no bounds check. A
  // sequence cut off by the end of s returns 0.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  }
  // e0 followed by a byte below a0 would be an overlong form, and ed followed by a0 or above a
  // surrogate: ed a0 80 would be U+D800.
  if (n == 3 && ((c == 0xe0 && b(i + 1) < 0xa0) || (c == 0xed && b(i + 1) >= 0xa0))) return 0;
  // The same for four bytes: f0 80 would be overlong, and f4 90 would pass U+10FFFF.
  if (n == 4 && ((c == 0xf0 && b(i + 1) < 0x90) || (c == 0xf4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

}  // namespace

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpaceAscii(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpaceAscii(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string_view TrimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string MediaType(std::string_view content_type) {
  // Without a ";" find returns npos, and substr then takes the whole value.
  return LowerAscii(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // continue moves on to the next byte of the for loop, past the generic output below the
        // switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (std::size_t n = c >= 0x80 ? Utf8Len(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      // The loop's own ++i steps over the last byte of the sequence.
      i += n - 1;
    } else {
      // Four characters and the terminating NUL: byte 1b gives \x1b.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

std::string PercentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned, or c >> 4 could be negative for bytes from 0x80 up and index
  // outside kHex. Byte c3 gives "%C3".
  for (unsigned char c : s) {
    // "%" is not among the fixed characters, so text that is already escaped is escaped again
    // ("%20" becomes "%2520") unless keep contains it.
    bool stays = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' ||
                 (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (stays) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace base
