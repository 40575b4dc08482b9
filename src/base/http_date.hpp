#pragma once
// HTTP dates (RFC 9110 section 5.6.7): written in the preferred form, read
// in any of the three forms a server must accept.
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

struct UnixTime {
  std::int64_t sec = 0;   // since the Unix epoch
  std::int64_t nsec = 0;  // 0 <= nsec < 1e9
};

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string FormatHttpDate(std::int64_t sec);

// The preferred form, the obsolete RFC 850 form ("Monday, 02-Jan-06
// 15:04:05 GMT") and asctime's ("Mon Jan  2 15:04:05 2006"). Zone names
// carry no known offset and read as UTC; a fraction of a second is kept.
bool ParseHttpDate(std::string_view v, UnixTime& out);

}  // namespace base
