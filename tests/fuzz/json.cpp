// JSON reader, writer and signing text on arbitrary bytes. Besides memory
// errors it checks that the tree parser and the flat parser agree, that every
// decoded text is valid UTF-8 and survives AppendString, that a number
// survives FormatNumber, and that the signing text matches a plain recursive
// rendition built from the tree parser.
#include "utils/json.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "reference_sorted.hpp"
#include "utils/JsonUtils.hpp"

namespace {

using utils::json::FlatNode;
using utils::json::FlatTree;
using utils::json::Kind;
using utils::json::Value;

// Uses "%.*s" because a string_view has no terminator; printing still stops early at a NUL byte
// inside detail. Aborting makes libFuzzer report the input as a crash, and lets callers assume
// after each check that the condition held.
[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte only; later bytes take the full 0x80 to 0xBF range. Some lead
    // bytes narrow them below.
    unsigned lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they end in the rejecting branch,
    // as do stray continuation bytes and anything from 0xF5 up.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF, the
      // last before the surrogates.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must precede the reads of p[i + 1] and beyond: a text ending in E2 82 has i + 3 > n and is
    // refused here.
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Compares bits, so 0.0 and -0.0 count as different although == calls them equal.
bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The flat tree node at index i against the tree value v; returns the index
// after the node's subtree.
std::uint32_t CompareFlat(const FlatTree& t, std::uint32_t i, const Value& v) {
  if (i >= t.nodes.size()) Fail("flat tree shorter than tree");
  const FlatNode& n = t.nodes[i];
  if (n.kind != v.kind) Fail("flat and tree kinds differ");
  switch (v.kind) {
    case Kind::Null:
      break;
    case Kind::Bool:
      if (n.boolean != v.boolean) Fail("booleans differ");
      break;
    case Kind::Number:
      if (!SameDouble(n.number, v.number)) Fail("numbers differ");
      break;
    case Kind::String:
      if (t.Text(n) != v.text) Fail("texts differ", v.text);
      break;
    case Kind::Array: {
      // Nodes lie in preorder, each container directly before its contents. For [1,[2]] the nodes
      // are outer array, 1, inner array, 2; c runs 1, 2, 4, and 4 must be the outer array's end.
      std::uint32_t c = i + 1;
      for (const Value& item : v.items) c = CompareFlat(t, c, item);
      if (c != n.end) Fail("array extent differs");
      break;
    }
    case Kind::Object: {
      std::uint32_t c = i + 1;
      for (const auto& [key, member] : v.members) {
        // The bounds test comes first because the key is read from the member's value node before
        // the recursive call makes its own check.
        if (c >= t.nodes.size() || t.Key(t.nodes[c]) != key) Fail("member keys differ", key);
        c = CompareFlat(t, c, member);
      }
      if (c != n.end) Fail("object extent differs");
      break;
    }
  }
  // Containers have already matched end against c, which is at least i + 1, so this matters for
  // scalars.
  if (n.end <= i) Fail("node end before node");
  return n.end;
}

// Every text and key: valid UTF-8, and read back unchanged from AppendString.
void CheckTexts(const Value& v) {
  auto check = [](const std::string& s) {
    if (!ValidUtf8(s)) Fail("decoded text is not UTF-8", s);
    std::string lit;
    utils::json::AppendString(lit, s);
    Value back;
    // Parse returns an error object that tests true on failure, so a true result here means the
    // literal was refused.
    if (utils::json::Parse(lit, back)) Fail("AppendString output does not parse", lit);
    if (back.kind != Kind::String || back.text != s) Fail("AppendString round trip differs", lit);
  };
  switch (v.kind) {
    case Kind::String:
      check(v.text);
      break;
    case Kind::Number: {
      std::string f = utils::json::FormatNumber(v.number);
      if (f.find_first_of("eE") != std::string::npos) Fail("FormatNumber used an exponent", f);
      Value back;
      if (utils::json::Parse(f, back) || back.kind != Kind::Number ||
          !SameDouble(back.number, v.number)) {
        Fail("FormatNumber does not read back", f);
      }
      break;
    }
    case Kind::Array:
      for (const Value& item : v.items) CheckTexts(item);
      break;
    case Kind::Object:
      for (const auto& [key, member] : v.members) {
        check(key);
        CheckTexts(member);
      }
      break;
    default:
      break;
  }
}

// root is null when the text did not parse. Then, as for a non-object such as [1], both expected
// texts stay empty, and the library must return empty text without an error.
void CheckSigningText(std::string_view text, const Value* root) {
  std::string want_all, want_del;
  if (root != nullptr && root->kind == Kind::Object) {
    fuzzref::SortedObject(*root, {}, want_all);
    fuzzref::SortedObject(*root, "hmac", want_del);
  }
  auto [all, err1] = utils::GetMapSortJson(text);
  if (err1) Fail("GetMapSortJson reported an error", err1.Message());
  if (all != want_all) Fail("GetMapSortJson differs from the plain rendition", all);
  auto [del, err2] = utils::GetDelJson(text, "hmac");
  if (err2) Fail("GetDelJson reported an error", err2.Message());
  if (del != want_del) Fail("GetDelJson differs from the plain rendition", del);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Value tree;
  const base::Error terr = utils::json::Parse(text, tree);
  FlatTree flat;
  const base::Error ferr = utils::json::ParseFlat(text, flat);
  if (static_cast<bool>(terr) != static_cast<bool>(ferr)) {
    // Exactly one of the two errors is set here, so the message comes from the parser that refused
    // the text.
    Fail("Parse and ParseFlat disagree", terr ? terr.Message() : ferr.Message());
  }
  if (!terr) {
    // CompareFlat returns the index after the root's subtree, which must equal the node count; a
    // larger count means trailing nodes that the tree lacks.
    if (flat.nodes.empty() || CompareFlat(flat, 0, tree) != flat.nodes.size()) {
      Fail("flat tree has nodes beyond the value");
    }
    CheckTexts(tree);
  }
  // Runs for unparsable input too; passing nullptr keeps whatever a failed parse left in tree out
  // of the expected texts.
  CheckSigningText(text, terr ? nullptr : &tree);
  return 0;
}
