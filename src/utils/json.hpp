#pragma once
// A small JSON reader and writer of our own: the wire rules need U+FFFD for
// bad UTF-8 and lone surrogates while reading, every duplicate member kept in
// text order, and the record escapes while writing, which the libraries at
// hand do not offer together.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace utils::json {
using base::Error;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  // Declared so that clang does not need the complete type for pair<string, Value>.
  Value() = default;
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;                                    // String, decoded UTF-8
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object: text order, duplicates kept
};

// The whole text must be one JSON value (RFC 8259) with optional white space
// around it. Escapes are resolved; invalid UTF-8 and unpaired surrogates
// become U+FFFD; a number beyond the finite double range is an error.
Error Parse(std::string_view text, Value& out);

// Appends s as a JSON string literal: \" \\ \n \r \t, other bytes below 0x20
// as \u00xx (lower-case hex), < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 as \ufffd, everything else as UTF-8.
void AppendString(std::string& out, std::string_view s);

// The fewest digits that read back to the same double, in plain decimal,
// never an exponent; "-0" for negative zero.
std::string FormatNumber(double d);

// A flat, read-only parse for callers that walk a text once (the signing
// text): the nodes in text order in one vector, no allocation per value.
// Texts and keys are views into the parsed input or into the tree's arena,
// so the input must outlive the tree. Same rules and errors as Parse.
struct FlatNode {
  Kind kind = Kind::Null;
  bool boolean = false;
  bool key_in_input = false;                 // where the member key lives (input or arena)
  bool text_in_input = false;                // where the String lives
  std::uint32_t end = 0;                     // one past the last node of this value; the
                                             // first child sits right after its container
  std::uint32_t key_off = 0, key_len = 0;    // member key, parent an Object
  std::uint32_t text_off = 0, text_len = 0;  // String
  double number = 0;
};

struct FlatTree {
  std::string_view input;
  std::string arena;
  std::vector<FlatNode> nodes;  // nodes[0] is the top-level value

  std::string_view Key(const FlatNode& n) const {
    return {(n.key_in_input ? input.data() : arena.data()) + n.key_off, n.key_len};
  }
  std::string_view Text(const FlatNode& n) const {
    return {(n.text_in_input ? input.data() : arena.data()) + n.text_off, n.text_len};
  }
};

Error ParseFlat(std::string_view text, FlatTree& out);

}  // namespace utils::json
