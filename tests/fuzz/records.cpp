// Decoding of gateway answers into every record, and the product list of the
// order form. Checks: what any input decodes to encodes as one JSON object
// that decodes again without error to the same encoding, and the two fields
// that the notifications act on (hmac, status) hold exactly the last string
// member whose key equals theirs but for letter case.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/codec.hpp"
#include "models/operations.hpp"
#include "utils/json.hpp"

namespace {

using utils::json::Kind;
using utils::json::Value;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "records invariant broken: %s [%.*s]\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T>
void CheckEncoding(const T& rec) {
  const std::string enc = models::Encode(rec);
  Value parsed;
  if (utils::json::Parse(enc, parsed)) Fail("encoding does not parse", enc);
  if (parsed.kind != Kind::Object) Fail("encoding is not an object", enc);
  T again{};
  if (base::Error e = models::Decode(enc, again)) Fail("own encoding does not decode", e.Message());
  if (models::Encode(again) != enc) Fail("decode of own encoding differs", enc);
}

template <class T>
void RoundTrip(std::string_view text) {
  T rec{};
  (void)models::Decode(text, rec);
  CheckEncoding(rec);
}

// ASCII letters fold; U+017F and U+212A fold to 's' and 'k'.
bool FoldsTo(std::string_view got, std::string_view want) {
  std::size_t i = 0;
  for (char w : want) {
    if (i >= got.size()) return false;
    unsigned char c = static_cast<unsigned char>(got[i]);
    if (c < 0x80) {
      if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(w)) return false;
      ++i;
    } else if (w == 's' && got.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && got.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == got.size();
}

// The value that decoding leaves in a top-level text field of an answer.
std::string Expected(const Value& root, std::string_view key) {
  std::string v;
  for (const auto& [k, member] : root.members) {
    if (FoldsTo(k, key) && member.kind == Kind::String) v = member.text;
  }
  return v;
}

template <class T>
void CheckStatusBlock(std::string_view text, const Value* root) {
  T rec{};
  (void)models::Decode(text, rec);
  if (root == nullptr || root->kind != Kind::Object) {
    if (!rec.Hmac.empty() || !rec.Status.empty()) Fail("fields filled from a non-object");
    return;
  }
  if (rec.Hmac != Expected(*root, "hmac")) Fail("hmac is not the last hmac member", rec.Hmac);
  if (rec.Status != Expected(*root, "status"))
    Fail("status is not the last status member", rec.Status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every record: the status block, the order's two nested records, and the
  // request and answer of every operation.
  RoundTrip<models::ResponseObject>(text);
  RoundTrip<models::ProductDetail>(text);
  RoundTrip<models::Payer>(text);
  models::ForEachOperation([&](auto op) {
    RoundTrip<typename decltype(op)::Request>(text);
    RoundTrip<typename decltype(op)::Answer>(text);
  });

  Value root;
  const bool parsed = !utils::json::Parse(text, root);
  CheckStatusBlock<models::PayOrderBacks>(text, parsed ? &root : nullptr);
  CheckStatusBlock<models::RefundOrderBack>(text, parsed ? &root : nullptr);

  // The order form's product lines, sent on inside the order.
  std::optional<std::vector<models::ProductDetail>> list;
  const base::Error lerr = models::DecodeProductDetails(text, list);
  if (parsed && root.kind == Kind::Array && !list) Fail("an array gave no list");
  if (list && list->size() != (root.kind == Kind::Array ? root.items.size() : list->size())) {
    Fail("list length differs from the array");
  }
  if (!parsed && !lerr) Fail("text that does not parse gave no error");
  models::PayOrder order{};
  order.ProductDetails = std::move(list);
  CheckEncoding(order);
  return 0;
}
