/*
 * Checks the text helpers with fixed inputs and exact outputs: media type extraction, ASCII case
 * folding, quoting for console lines and HTML escaping. The inputs lean on edges such as empty
 * text, control bytes and malformed UTF-8.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/html.hpp"

namespace {

TEST(Text, MediaType) {
  struct Case {
    const char* content_type;
    const char* want;
  } cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", "application/x-www-form-urlencoded"},
      {" \t\v\fapplication/json\r\n ;x=1", "application/json"},
      {"", ""},
      {";charset=utf-8", ""},
  };
  // The value is cut at the first semicolon, trimmed and lower-cased, so ";charset=utf-8" leaves
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(base::MediaType(c.content_type), c.want);
  }
}

TEST(Text, EqualFoldAsciiFoldsLettersOnly) {
  EXPECT_TRUE(base::EqualFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(base::EqualFoldAscii("@", "`"));  // 0x40 and 0x60 differ by the case bit
  // 0x5B and 0x7B also differ by 0x20 alone, just past Z and z.
  EXPECT_FALSE(base::EqualFoldAscii("[", "{"));
  EXPECT_FALSE(base::EqualFoldAscii("ab", "abc"));
  EXPECT_FALSE(base::EqualFoldAscii("\xc3\x84", "\xc3\xa4"));  // Ä and ä: not ASCII
}

TEST(Text, QuoteEscapesWhatCouldSpoilAConsoleLine) {
  struct Case {
    // Strings, not char pointers, so that the input starting with a NUL keeps its three bytes.
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\a\b\f\v", "\"\\n\\r\\t\\a\\b\\f\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"中文", "\"中文\""},                     // valid UTF-8 kept
      {"\xe4\xb8", "\"\\xe4\\xb8\""},           // cut off
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
  };
  for (const auto& c : cases) {
    // Traces the expected text, since the raw input may hold control bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base::Quote(c.in), c.want);
  }
}

TEST(Text, HtmlEscapeUsesNumericQuotes) {
  EXPECT_EQ(base::HtmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(base::HtmlEscape("plain 中文"), "plain 中文");
}

}  // namespace
