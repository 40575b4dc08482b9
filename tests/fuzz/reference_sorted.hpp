#pragma once
// The signing text written the plain way, as an independent reference for the
// fuzz targets: last duplicate wins, keys in unsigned byte order, empty member
// texts and nulls left out, array texts kept even when empty, nested
// containers flattened in place.
#include <map>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace fuzzref {

inline void Sorted(const utils::json::Value& v, bool in_object, std::string& out);

// skip: a member left out ("" for none).
inline void SortedObject(const utils::json::Value& obj, std::string_view skip, std::string& out) {
  std::map<std::string, const utils::json::Value*> last;  // std::string orders bytes as unsigned
  for (const auto& [key, member] : obj.members) {
    if (!skip.empty() && key == skip) continue;
    last[key] = &member;
  }
  for (const auto& [key, member] : last) Sorted(*member, true, out);
}

inline void Sorted(const utils::json::Value& v, bool in_object, std::string& out) {
  using utils::json::Kind;
  switch (v.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      out += v.boolean ? "true#" : "false#";
      break;
    case Kind::Number:
      out += utils::json::FormatNumber(v.number);
      out += '#';
      break;
    case Kind::String:
      if (!v.text.empty() || !in_object) {
        out += v.text;
        out += '#';
      }
      break;
    case Kind::Array:
      for (const auto& item : v.items) Sorted(item, false, out);
      break;
    case Kind::Object:
      SortedObject(v, {}, out);
      break;
  }
}

}  // namespace fuzzref
