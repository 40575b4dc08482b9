/*
 * Turns the text of a Range header into start and length pairs that fit inside a file of known
 * size. ParseRange cuts the text at commas and reads each number with ParseInt64, clamping what
 * runs past the end. One malformed part refuses the whole header, while a part that holds no byte
 * is only dropped. Empty text gives None with no ranges, which ServeContent takes as the whole
 * file.
 */
#include "web/file_ranges.hpp"

#include "base/text.hpp"

namespace web::files {
namespace {

// strconv.ParseInt(s, 10, 64)
bool ParseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so v * 10 + d can neither pass limit nor wrap: with limit 2^63 -
    // 1 and d = 8, v may be at most 922337203685477579.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace

RangeErr ParseRange(std::string_view s, std::int64_t size, std::vector<Range>& out) {
  out.clear();
  if (s.empty()) return RangeErr::None;
  if (!base::HasPrefix(s, "bytes=")) return RangeErr::Invalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  for (;;) {
    std::size_t comma = s.find(',');
    std::string_view ra = base::TrimHeaderSpace(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeErr::Invalid;
      std::string_view start = base::TrimHeaderSpace(ra.substr(0, dash)),
                       end = base::TrimHeaderSpace(ra.substr(dash + 1));
      Range r{};
      bool keep = true;
      if (start.empty()) {
        // "-N": the last N bytes.
        std::int64_t i;
        // ParseInt64 takes a sign, so "--0" would pass as zero without the check for a second
        // dash.
        if (end.empty() || end[0] == '-') return RangeErr::Invalid;
        if (!ParseInt64(end, i) || i < 0) return RangeErr::Invalid;
        if (i > size) i = size;
        if (i == 0) {
          // "-0", or any suffix of an empty file, holds no byte.
          no_overlap = true;
          keep = false;
        } else {
          r.start = size - i;
          r.length = i;
        }
      } else {
        std::int64_t i;
        if (!ParseInt64(start, i) || i < 0) return RangeErr::Invalid;
        if (i >= size) {
          no_overlap = true;
          keep = false;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::int64_t e;
            // The order is checked before the clamp: for size 10, "5-20" gives e = 9 and length 5,
            // while "5-3" is invalid.
            if (!ParseInt64(end, e) || r.start > e) return RangeErr::Invalid;
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
        }
      }
      if (keep) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // A header with only blank parts, such as "bytes=,", sets no flag and gives None.
  if (no_overlap && out.empty()) return RangeErr::NoOverlap;
  return RangeErr::None;
}

}  // namespace web::files
