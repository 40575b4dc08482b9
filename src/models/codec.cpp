#include "models/codec.hpp"

#include "models/operations.hpp"

namespace models {
namespace codec {
namespace {

// Recursion reaches the root first, so the text grows from the outside in: root "productDetails",
// index 0 and key "k" give "productDetails[0].k".
std::string PathText(const Path& p) {
  std::string s = p.up ? PathText(*p.up) : std::string();
  if (!p.up) {
    s.append(p.key);
  } else if (p.key.empty()) {
    s.append("[").append(std::to_string(p.index)).append("]");
  } else {
    s.append(".").append(p.key);
  }
  return s;
}

std::string_view KindName(Kind k) {
  static constexpr std::string_view kNames[] = {"null",   "bool",  "number",
                                                "string", "array", "object"};
  static_assert(static_cast<int>(Kind::Object) == 5, "one name for each kind, in order");
  return kNames[static_cast<int>(k)];
}

}  // namespace

void TypeError(base::Error& err, Kind got, const Path& at, std::string_view prefix,
               std::string_view type) {
  if (err) return;
  std::string msg = "json: cannot unmarshal ";
  msg.append(KindName(got));
  if (at.up) {
    msg.append(" into field ").append(PathText(at));
  } else {
    msg.append(" into value");
  }
  msg.append(" of type ").append(prefix).append(type);
  err = base::Error(std::move(msg));
}

bool FoldEqual(std::string_view got, std::string_view want) {
  auto lower = [](unsigned char c) -> unsigned char {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
  };
  // The two advance separately, since a long s takes two bytes of got and a Kelvin sign three
  // against one letter of want.
  std::size_t i = 0, j = 0;
  while (i < got.size() && j < want.size()) {
    const unsigned char c = static_cast<unsigned char>(got[i]);
    const unsigned char w = lower(static_cast<unsigned char>(want[j]));
    if (c < 0x80) {
      if (lower(c) != w) return false;
      ++i;
    } else if (w == 's' && got.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && got.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == got.size() && j == want.size();
}

}  // namespace codec

base::Error DecodeProductDetails(std::string_view text, ProductList& out) {
  codec::FlatTree tree;
  if (base::Error e = utils::json::ParseFlat(text, tree)) return e;
  base::Error err;
  codec::DecodeValue(tree, 0, out, codec::Path{nullptr, "productDetails", 0}, err);
  return err;
}

namespace fill {

std::string_view FormKeyOf(std::string_view path, std::string_view key,
                           std::span<const FormKey> formKeys) {
  // The first entry for a path wins; an unlisted path keeps its key.
  for (const FormKey& k : formKeys) {
    if (k.field == path) return k.form;
  }
  return key;
}

}  // namespace fill

}  // namespace models
