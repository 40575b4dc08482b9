#pragma once
// JSON writing shared by the control API and the inspector.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace sandbox {

// Members written in order, commas handled here.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  JsonObject& Str(std::string_view k, std::string_view v) {
    Key(k);
    utils::json::AppendString(out_, v);
    return *this;
  }
  JsonObject& Int(std::string_view k, long long v) {
    Key(k);
    out_ += std::to_string(v);
    return *this;
  }
  JsonObject& Bool(std::string_view k, bool v) {
    Key(k);
    out_ += v ? "true" : "false";
    return *this;
  }
  // v is JSON already.
  JsonObject& Raw(std::string_view k, std::string_view v) {
    Key(k);
    out_ += v;
    return *this;
  }
  void End() { out_ += '}'; }

 private:
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    utils::json::AppendString(out_, k);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// [["name","value"],...]: order and repeated names both kept.
inline std::string PairsJson(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    out += '[';
    utils::json::AppendString(out, pairs[i].first);
    out += ',';
    utils::json::AppendString(out, pairs[i].second);
    out += ']';
  }
  return out + "]";
}

inline std::string StringsJson(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    utils::json::AppendString(out, list[i]);
  }
  return out + "]";
}

// The first member of an object under key (the later one wins, as in the
// records), or null.
inline const utils::json::Value* MemberOf(const utils::json::Value& v, std::string_view key) {
  const utils::json::Value* found = nullptr;
  for (const auto& [k, m] : v.members)
    if (k == key) found = &m;
  return found;
}

}  // namespace sandbox
