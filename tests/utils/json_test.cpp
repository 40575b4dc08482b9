/*
 * Drives the JSON reader and writer with tables of literal inputs and expected results. Each parse
 * test feeds its text to utils::json::Parse, which fills a tree of Value, and all but the number
 * test also feed ParseFlat, which fills a node array. Dump and DumpFlat render the two trees in
 * one notation, so a single expected string can judge both readers. The writer tests call
 * AppendString through Quoted, and FormatNumber directly; one of them parses the written text
 * again to close the loop. No state is shared between tests.
 */
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using utils::json::FlatTree;
using utils::json::Kind;
using utils::json::Value;

// A compact, unambiguous picture of a parsed value: s"..." texts (raw bytes),
// n<number>, objects as {key=value,...} in text order.
std::string Dump(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return v.boolean ? "true" : "false";
    case Kind::Number:
      return std::string("n").append(utils::json::FormatNumber(v.number));
    case Kind::String:
      return "s\"" + v.text + "\"";
    case Kind::Array: {
      std::string s = "[";
      // The comma follows each element, the last one too, so [1,2] becomes [n1,n2,] while an empty
      // array stays []. The expected dumps below are written that way, and objects do the same.
      for (const Value& e : v.items) s += Dump(e) + ",";
      return s + "]";
    }
    case Kind::Object: {
      std::string s = "{";
      for (const auto& [k, e] : v.members) s += k + "=" + Dump(e) + ",";
      return s + "}";
    }
  }
  // Reached only when kind holds a value outside the cases above, since each of them returns.
  return "?";
}

// Renders the subtree rooted at node i exactly as Dump renders the equal Value. Containers need no
// child list: the nodes lie in text order, parent before children, and end is the index just past
// a node's subtree.
std::string DumpFlat(const FlatTree& t, std::uint32_t i) {
  const auto& n = t.nodes[i];
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return n.boolean ? "true" : "false";
    case Kind::Number:
      return std::string("n").append(utils::json::FormatNumber(n.number));
    case Kind::String:
      return "s\"" + std::string(t.Text(n)) + "\"";
    case Kind::Array:
    case Kind::Object: {
      const bool obj = n.kind == Kind::Object;
      std::string s = obj ? "{" : "[";
      // The first child sits right after its parent, and a child's end is the index of its next
      // sibling. For {"a":1,"b":[true,false,null],"c":{"d":"x"}} the root is node 0 with end 8; c
      // takes the values 1 (a), 2 (b, whose elements are 3 to 5) and 6 (c), then becomes 8 and the
      // loop stops.
      for (std::uint32_t c = i + 1; c < n.end; c = t.nodes[c].end) {
        // The key belongs to the child node itself; there is no separate node for it.
        if (obj) s += std::string(t.Key(t.nodes[c])) + "=";
        s += DumpFlat(t, c) + ",";
      }
      return s + (obj ? "}" : "]");
    }
  }
  return "?";
}

// An error object tests true on failure. Its message is returned with "error: " in front, which no
// dump starts with, so an unexpected refusal shows up in the string comparison together with its
// reason.
std::string ParseDump(std::string_view text) {
  Value v;
  base::Error e = utils::json::Parse(text, v);
  return e ? "error: " + e.Message() : Dump(v);
}

// U+FFFD, the replacement character, in UTF-8.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonParse, BothTreesAgreeOnStructure) {
  struct Case {
    std::string text, dump;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"x"}})",
       R"({a=n1,b=[true,false,null,],c={d=s"x",},})"},
      {R"({"k":"1","k":"2","k":null})", R"({k=s"1",k=s"2",k=null,})"},  // duplicates kept in order
      {" \t\r\n[ ] ", "[]"},
      {"{ }", "{}"},
      {R"([[],{},[[]],{"":{}}])", "[[],{},[[],],{={},},]"},
      {R"("top")", R"(s"top")"},
      {"-0", "n-0"},
      {"null", "null"},
      {R"({"a\u0062":"\"\\\/\b\f\n\r\t"})", "{ab=s\"\"\\/\b\f\n\r\t\",}"},
      {R"(["中文","\u4e2d"])", R"([s"中文",s"中",])"},
      {R"({"x":[{"y":[1,{"z":"w"}]},2]})", R"({x=[{y=[n1,{z=s"w",},],},n2,],})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDump(c.text), c.dump) << c.text;
    FlatTree t;
    ASSERT_FALSE(utils::json::ParseFlat(c.text, t)) << c.text;
    // The root must span the whole array. DumpFlat walks only what the root's end covers, so
    // surplus nodes behind it would otherwise go unnoticed.
    EXPECT_EQ(t.nodes[0].end, t.nodes.size()) << c.text;
    EXPECT_EQ(DumpFlat(t, 0), c.dump) << c.text;
  }
}

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string text, message;  // message empty: any error will do
  };
  // Text that stops too early is told apart from text with a wrong byte: "1." ends unexpectedly,
  // "1.e3" names the 'e'. A number ends where its grammar does, so "01" is a complete 0 followed
  // by a stray '1', and "0x10" likewise fails at the 'x'. The last rows are well-formed numbers
  // too large for a double: 1.7976931348623159e308 lies just past the point where rounding still
  // gives the largest one, and 0.0001e500 is 1e496 despite its small leading digits.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1]x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"0x10", "invalid character 'x' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"NaN", ""},
      {"Infinity", ""},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {R"("abc)", "unexpected end of JSON input"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal"},
      {"\"\\n\nx\"", "invalid character '\\x0a' in string literal"},  // on the decoding path
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\ud800\uZZZZ")", "invalid character 'Z' in \\u hexadecimal character escape"},
      {"\"\\", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"1e400", "number 1e400 out of range"},
      {"-1e400", "number -1e400 out of range"},
      {"1.7976931348623159e308", ""},
      {"0.0001e500", ""},
      {"123456789" + std::string(400, '0'), ""},
  };
  for (const auto& c : cases) {
    Value v;
    // Starts as something other than Null, so finding Null afterwards proves that Parse reset the
    // value.
    v.kind = Kind::String;
    base::Error e = utils::json::Parse(c.text, v);
    ASSERT_TRUE(e) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(e.Message(), c.message) << c.text;
    }
    EXPECT_EQ(v.kind, Kind::Null) << c.text;  // reset on failure
    // The flat reader has to refuse the same texts, but its message is not compared.
    FlatTree t;
    EXPECT_TRUE(utils::json::ParseFlat(c.text, t)) << c.text;
  }
}

TEST(JsonParse, NumbersAreNearestDoubles) {
  struct Case {
    const char* text;
    double value;
  };
  // 9007199254740993 is 2^53+1, halfway between two doubles, and the tie goes to the even one,
  // 9007199254740992. 2.4e-324 is less than half the smallest subnormal (about 4.94e-324), so it
  // becomes zero. The twenty-digit exponents do not fit in 64 bits, yet must still give zero; with
  // a zero mantissa even a huge positive exponent is no overflow.
  const std::vector<Case> cases = {
      {"0", 0.0},
      {"-0.0", -0.0},
      {"12.50", 12.5},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"25e-4", 0.0025},
      {"9007199254740993", 9007199254740992.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},  // smallest subnormal
      {"1e-400", 0.0},     // underflow is zero, not an error
      {"-1e-400", -0.0},
      {"2.4e-324", 0.0},
      {"0.000001e-330", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"0e99999999999999999999", 0.0},
      {"0.000000000000000000000000000000000000000000000001", 1e-48},
  };
  for (const auto& c : cases) {
    Value v;
    ASSERT_FALSE(utils::json::Parse(c.text, v)) << c.text;
    ASSERT_EQ(v.kind, Kind::Number) << c.text;
    EXPECT_EQ(v.number, c.value) << c.text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost minus sign.
    EXPECT_EQ(std::signbit(v.number), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonParse, StringsBecomeValidUtf8) {
  struct Case {
    std::string name, body, decoded;  // body: between the quotes
  };
  const std::vector<Case> cases = {
      {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"upper-case hex", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"lone high at end", R"(a\ud800)", "a" + kFFFD},
      {"lone high then text", R"(\ud800x)", kFFFD + "x"},
      {"high then non-low escape", R"(\ud800\u0041)", kFFFD + "A"},
      {"high then high then low", R"(\ud800\ud83d\ude00)", kFFFD + "\xF0\x9F\x98\x80"},
      {"high then escape", R"(\ud800\n)", kFFFD + "\n"},
      {"lone low", R"(\udc00)", kFFFD},
      {"low then high", R"(\ude00\ud83d)", kFFFD + kFFFD},
      {"escaped nul", R"(\u0000)", std::string(1, '\0')},
      {"escaped U+FFFF", R"(\uffff)", "\xEF\xBF\xBF"},
      {"raw Chinese", "中文", "中文"},
      {"raw 4-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"raw U+FFFD stays", kFFFD, kFFFD},
      {"DEL raw", "\x7F", "\x7F"},
      {"stray continuation",
       "a\x80"
       "b",
       "a" + kFFFD + "b"},
      {"overlong 2-byte", "\xC0\x80", kFFFD + kFFFD},
      {"overlong C1", "\xC1\xBF", kFFFD + kFFFD},
      {"overlong 3-byte", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"encoded surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead", "\xF5\x80", kFFFD + kFFFD},
      {"FF byte", "\xFF", kFFFD},
      {"truncated 3-byte before quote", "\xE4\xB8", kFFFD + kFFFD},
      {"truncated 4-byte then text", "\xF0\x9F\x98x", kFFFD + kFFFD + kFFFD + "x"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    // Once as the first thing in the text, once after an escape, so that
    // both the plain and the decoding path of the reader see it.
    for (const std::string prefix : {"", "\\t"}) {
      // The body serves as key and as value, because both must be decoded alike. The prefix is a
      // backslash and a 't' here, two characters of JSON source, which decode to the single tab
      // expected below.
      const std::string text = "{\"" + prefix + c.body + "\":\"" + prefix + c.body + "\"}";
      Value v;
      ASSERT_FALSE(utils::json::Parse(text, v)) << c.name;
      const std::string want = (prefix.empty() ? "" : "\t") + c.decoded;
      // Must stop the test on failure, as members[0] is read next.
      ASSERT_EQ(v.members.size(), 1u) << c.name;
      EXPECT_EQ(v.members[0].first, want) << c.name << " (key) " << prefix;
      EXPECT_EQ(v.members[0].second.text, want) << c.name << " " << prefix;
      FlatTree t;
      ASSERT_FALSE(utils::json::ParseFlat(text, t)) << c.name;
      // Node 0 is the object and node 1 its only member, carrying both key and text.
      EXPECT_EQ(t.Key(t.nodes[1]), want) << c.name << " (flat key) " << prefix;
      EXPECT_EQ(t.Text(t.nodes[1]), want) << c.name << " (flat) " << prefix;
    }
  }
}

// depth containers, one inside the other; the innermost holds inner.
std::string Nested(int depth, bool object, const std::string& inner = "") {
  std::string s;
  // Opens the depth - 1 outer containers; the innermost is then added whole, and as many closers
  // follow. Nested(3, false) builds "[[", "[]" and "]]". The depth must be at least 1, since 0
  // would turn the closer count below into a huge unsigned number.
  for (int i = 1; i < depth; ++i) s += object ? "{\"k\":" : "[";
  s += (object ? "{" : "[") + inner + (object ? "}" : "]");
  s.append(static_cast<std::size_t>(depth - 1), object ? '}' : ']');
  return s;
}

TEST(JsonParse, DepthLimitOnAThreadStack) {
  // Parsing and dropping the tree must fit a thread's default stack, also
  // under the sanitizers.
  struct Result {
    // Filled in by the worker and judged on the main thread after the join. 10000 levels must pass
    // and 10001 must fail, for arrays and for objects.
    bool array_ok = false, array_over = false, object_ok = false, object_over = false,
         flat_ok = false, flat_over = false;
    std::string over_message;
  } r;
  std::thread worker([&r] {
    // Lives inside the worker, so the deep trees it holds are also torn down on that thread's
    // stack.
    Value v;
    r.array_ok = !utils::json::Parse(Nested(10000, false), v);
    base::Error over = utils::json::Parse(Nested(10001, false), v);
    r.array_over = static_cast<bool>(over);
    r.over_message = over.Message();
    r.object_ok = !utils::json::Parse(Nested(10000, true), v);
    r.object_over = static_cast<bool>(utils::json::Parse(Nested(10001, true), v));
    FlatTree t;
    const std::string deep = Nested(10000, false);
    // Each nested array is one node, so the count shows that no level was lost.
    r.flat_ok = !utils::json::ParseFlat(deep, t) && t.nodes.size() == 10000;
    const std::string over_flat = Nested(10001, true);
    r.flat_over = static_cast<bool>(utils::json::ParseFlat(over_flat, t));
  });
  // The worker writes to r without a lock, so r may be read only after this.
  worker.join();
  EXPECT_TRUE(r.array_ok);
  EXPECT_TRUE(r.array_over);
  EXPECT_EQ(r.over_message, "exceeded max depth");
  EXPECT_TRUE(r.object_ok);
  EXPECT_TRUE(r.object_over);
  EXPECT_TRUE(r.flat_ok);
  EXPECT_TRUE(r.flat_over);
}

// Returns what AppendString adds, quotes included. The buffer starts with seven characters of
// other text, so a writer that overwrote instead of appending would spoil the result.
std::string Quoted(std::string_view s) {
  std::string out = "prefix:";
  utils::json::AppendString(out, s);
  return out.substr(7);
}

TEST(JsonWrite, AppendStringEscapes) {
  struct Case {
    std::string name, in, out;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain", "M100 abc", R"("M100 abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"slash raw", "a/b", R"("a/b")"},
      {"lf cr tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"DEL raw", "\x7F", "\"\x7F\""},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"near separators raw", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"Chinese raw", "请求成功", "\"请求成功\""},
      {"4-byte raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"U+FFFD raw", kFFFD, "\"" + kFFFD + "\""},
      {"stray byte",
       "a\x80"
       "b",
       R"("a\ufffdb")"},
      {"truncated", "\xE4\xB8", R"("\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xB2\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above range", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.out) << c.name;
}

// Long texts are scanned in blocks: whatever needs escaping must be found at
// every position in a block, across a block's end, and in the short tail.
TEST(JsonWrite, AppendStringAtEveryOffset) {
  struct Case {
    std::string in, out;
  };
  // The outputs lack the surrounding quotes, which the check adds. Space and DEL are here to show
  // that they pass unescaped, space being the direct neighbour of the last control character,
  // \x1f.
  const std::vector<Case> cases = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {" ", " "},
      {"\x7F", "\x7F"},
      {"请", "请"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      {"\x80", R"(\ufffd)"},
      {"\xE4\xB8", R"(\ufffd\ufffd)"},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 40 meet each position modulo 16 at least twice. Multi-byte input also gets
    // split by a boundary: with 15 bytes before it, E2 80 A8 has its first byte at index 15 and
    // the others at 16 and 17.
    for (std::size_t before = 0; before <= 40; ++before) {
      // With nothing after it, the truncated E4 B8 ends the text; otherwise a 'z' interrupts it.
      // Both must give two replacements.
      for (std::size_t after : {0, 1, 15, 16, 17}) {
        const std::string pad(before, 'a'), tail(after, 'z');
        EXPECT_EQ(Quoted(pad + c.in + tail), "\"" + pad + c.out + tail + "\"")
            << c.out << " after " << before << " bytes, " << after << " after it";
      }
    }
  }
}

TEST(JsonWrite, AppendStringReadsBack) {
  // Well-formed UTF-8 only: a malformed byte would come back as U+FFFD and not equal its source.
  // The explicit length keeps the text with the embedded NUL whole.
  const std::vector<std::string> texts = {
      "", "a\"b\\", std::string("\0\x1f\x7f", 3), "<&>", "中文\xE2\x80\xA8x", "\xF4\x8F\xBF\xBF",
  };
  for (const auto& s : texts) {
    Value v;
    ASSERT_FALSE(utils::json::Parse(Quoted(s), v)) << s;
    EXPECT_EQ(v.text, s);
  }
}

TEST(JsonWrite, FormatNumber) {
  struct Case {
    double d;
    std::string text;
  };
  // Numbers are written without an exponent, using just the digits needed to identify the double
  // and zeros for the rest. 98765432109876543210 therefore keeps sixteen digits and ends in 0000,
  // and 1e23 prints as a 1 with 23 zeros although the stored double is slightly smaller.
  // 9007199254740993.0 is already rounded to ...992 by the C++ compiler. The largest double takes
  // 17 digits and 292 zeros.
  const std::vector<Case> cases = {
      {12.50, "12.5"},
      {3.0, "3"},
      {1e3, "1000"},
      {0.0025, "0.0025"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {9007199254740993.0, "9007199254740992"},
      {98765432109876543210.0, "98765432109876540000"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e23, "100000000000000000000000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::json::FormatNumber(c.d), c.text) << c.text;
}

}  // namespace
