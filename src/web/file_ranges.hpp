#pragma once
// Byte ranges (RFC 9110 section 14) of the file server.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web::files {

struct Range {
  std::int64_t start;
  std::int64_t length;
  std::string ContentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

enum class RangeErr { None, Invalid, NoOverlap };

// The ranges of a Range header over a file of size bytes, in header order.
// Parts that start at or beyond the end, and suffixes of zero length, hold
// no byte: they are dropped, and NoOverlap when nothing is left.
RangeErr ParseRange(std::string_view s, std::int64_t size, std::vector<Range>& out);

}  // namespace web::files
