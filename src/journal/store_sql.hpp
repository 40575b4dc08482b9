#pragma once
// What the SQL stores share: the failure test in SQL, the search pattern and
// the ids column's form (a JSON object of id name to value).
#include <string>
#include <vector>

#include "journal/entry.hpp"
#include "utils/json.hpp"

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

// Added to out, so that a writer can reuse one buffer for every row.
inline void AppendIdsJson(std::string& out, const std::vector<Pair>& ids) {
  out += '{';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    utils::json::AppendString(out, ids[i].first);
    out += ':';
    utils::json::AppendString(out, ids[i].second);
  }
  out += '}';
}

inline std::vector<Pair> IdsFromJson(const std::string& text) {
  std::vector<Pair> out;
  utils::json::Value ids;
  if (!utils::json::Parse(text, ids) && ids.kind == utils::json::Kind::Object)
    for (const auto& [k, v] : ids.members) out.emplace_back(k, v.text);
  return out;
}

}  // namespace journal
