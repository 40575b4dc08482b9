#pragma once
// A small JSON reader and writer of our own: the wire rules need U+FFFD for
// bad UTF-8 and lone surrogates while reading, every duplicate member kept in
// text order, and the record escapes while writing, which the libraries at
// hand do not offer together.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/Error.hpp"

namespace utils::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;                                     // String, decoded UTF-8
  std::vector<Value> items;                             // Array
  std::vector<std::pair<std::string, Value>> members;   // Object: text order, duplicates kept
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

}  // namespace utils::json
