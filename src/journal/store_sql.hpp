#pragma once
// What the SQL stores share: the failure test in SQL and the search pattern.
#include <string>

namespace journal {

// The SQL twin of IsFailure.
inline constexpr const char* kFailedSql =
    "(check_result = 'bad' OR status = 'FAILED' OR error <> '' OR"
    " (kind IN ('exchange', 'notification') AND check_result IN ('none', 'unsigned')))";

// A LIKE pattern for "holds q", its wildcards escaped with a backslash so
// that a searched "50%" means those bytes.
inline std::string LikePattern(const std::string& q) {
  std::string out = "%";
  for (char c : q) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

}  // namespace journal
