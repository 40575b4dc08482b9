/*
 * Pins down the text that GetMapSortJson and GetDelJson make from a JSON object: values in the
 * byte order of their keys, each followed by '#', nested values in place, with GetDelJson leaving
 * out one named top-level member. Sorted and Deleted both go through Run, which hands the function
 * a list for the keys of null members and checks that nothing was written to standard output. The
 * last two tests cover IsNull and GetRandomString.
 */
#include "utils/JsonUtils.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"

namespace {

// What fn writes to standard output (fd 1), caught in a temporary file.
std::string CaptureStdout(const std::function<void()>& fn) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("stdout");
  // Text buffered earlier must leave before fd 1 is redirected, or it would land in the file.
  std::fflush(stdout);
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  fn();
  // stdio may still hold what fn printed; without this flush it would go to the restored output
  // and the capture would miss it.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The signing text, and the console lines its null members give (one
// "<key> is nil null" each); the toolkit itself must print nothing.
struct Out {
  std::string sorted, printed;
};

template <class Fn>
Out Run(const std::string& json, Fn&& fn) {
  Out o;
  std::vector<std::string> nulls;
  const std::string stdoutText = CaptureStdout([&] {
    auto [s, err] = fn(&nulls);
    // No error is expected for malformed text either: it gives an empty string.
    EXPECT_FALSE(err) << json;
    o.sorted = s;
  });
  EXPECT_EQ(stdoutText, "") << json;
  for (const auto& key : nulls) o.printed += key + " is nil null\n";
  return o;
}

Out Sorted(const std::string& json) {
  return Run(json,
             [&](std::vector<std::string>* nulls) { return utils::GetMapSortJson(json, nulls); });
}

Out Deleted(const std::string& json, const std::string& name) {
  return Run(json,
             [&](std::vector<std::string>* nulls) { return utils::GetDelJson(json, name, nulls); });
}

const std::string kExample3 =
    R"({"status":"SUCCESS","amount":12.50,"paid":true,"count":3,"big":98765432109876543210,)"
    R"("remark":null,"Zone":"B","list":["x","",{"k":"v","a":""}],"hmac":"abc="})";

TEST(SortedJson, WorkedExamples) {
  Out o = Sorted(
      R"({"merchantId":"M100","merchantUserId":"U7","phoneNumber":"1390022","bankCardNumber":"6200111",)"
      R"("name":"Ann","idCardNum":"","validTerm":"","bankCardCvv":"","hmac":""})");
  EXPECT_EQ(o.sorted, "6200111#M100#U7#Ann#1390022#");
  EXPECT_EQ(o.printed, "");

  o = Sorted(
      R"({"merchantId":"M100","orderAmount":"250","productDetails":[{"name":"Pen","quantity":"2",)"
      R"("amount":"100","receiver":"","description":""},{"name":"Ink","quantity":"1","amount":"50",)"
      R"("receiver":"","description":""}],"payer":{"name":"Ann","idType":"IDCARD","idNum":"",)"
      R"("phoneNum":""},"requestId":"R7","hmac":""})");
  // Keys are sorted at each level and a nested value is put where its own key falls: payer comes
  // before productDetails, and inside it idType before name, giving IDCARD#Ann#. Array elements
  // keep their order, so Pen's values come before Ink's. Empty members add nothing, not even a
  // '#'.
  EXPECT_EQ(o.sorted, "M100#250#IDCARD#Ann#100#Pen#2#50#Ink#1#R7#");

  o = Sorted(kExample3);
  // list gives x##v#: x, then a bare '#' for the empty element, then the object's k. An empty text
  // counts as an element of an array but not as a member of an object, where a is skipped.
  EXPECT_EQ(o.sorted, "B#12.5#98765432109876540000#3#abc=#x##v#true#SUCCESS#");
  EXPECT_EQ(o.printed, "remark is nil null\n");

  o = Deleted(kExample3, "hmac");
  EXPECT_EQ(o.sorted, "B#12.5#98765432109876540000#3#x##v#true#SUCCESS#");
  EXPECT_EQ(o.printed, "remark is nil null\n");
}

TEST(SortedJson, Numbers) {
  struct Case {
    std::string literal, piece;
  };
  // Numbers are printed from the parsed double, not from the literal, so 12.50 loses its zero and
  // 9007199254740993, which no double can hold, turns into its even neighbour.
  const std::vector<Case> cases = {
      {"12.50", "12.5#"},
      {"3.0", "3#"},
      {"1e3", "1000#"},
      {"0.0025", "0.0025#"},
      {"1e-7", "0.0000001#"},
      {"1e21", "1000000000000000000000#"},
      {"9007199254740993", "9007199254740992#"},
      {"98765432109876543210", "98765432109876540000#"},
      {"-0", "-0#"},
      {"-0.5E+1", "-5#"},
      {"1e-400", "0#"},
      {"-1e-400", "-0#"},
      {"1e400", ""},  // the whole text is refused
      {"-1e400", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Sorted(R"({"n":)" + c.literal + "}").sorted, c.piece) << c.literal;
}

TEST(SortedJson, KeysInUnsignedByteOrder) {
  struct Case {
    std::string json, sorted;
  };
  const std::vector<Case> cases = {
      {R"({"amount":"2","Zone":"1"})", "1#2#"},
      {R"({"nameX":"2","name":"1"})", "1#2#"},
      {R"({"a":"3","A":"2","0":"1","_":"x"})",
       "1#2#x#3#"},  // '_' sits between upper and lower case
      {R"({"b":"2","":"0","a":"1"})", "0#1#2#"},
      // UTF-8 lead bytes are above every ASCII byte; "é" (C3 A9) before "中" (E4 B8 AD).
      {R"({"中":"3","é":"2","z":"1"})", "1#2#3#"},
      {R"({"\u00e9":"2","\u4e2d":"3","~":"1"})", "1#2#3#"},
      // U+FFFF (EF BF BF) before U+10000 (F0 90 80 80): bytes, not UTF-16 units.
      {R"({"\ud800\udc00":"2","\uffff":"1"})", "1#2#"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(c.json).sorted, c.sorted) << c.json;
}

TEST(SortedJson, ValuePieces) {
  struct Case {
    std::string json, sorted, printed;
  };
  // For a repeated key the last value alone counts, before the rules for empty and null apply: "1"
  // then null gives no text and one line, "1" then "" gives nothing at all, and null then "2"
  // gives 2# with no line. Null lines come in sorted order and name the bare key, m and not b.m.
  const std::vector<Case> cases = {
      {"{}", "", ""},
      {R"({"a":"","b":{},"c":[],"d":{"e":""}})", "", ""},
      {R"({"a":"x#y"})", "x#y#", ""},
      {R"({"a":"x","b":"y"})", "x#y#", ""},
      {R"({"a":["",""]})", "##", ""},
      {R"({"t":true,"f":false})", "false#true#", ""},
      {R"({"k":"1","k":"2"})", "2#", ""},
      {R"({"k":null,"k":"2"})", "2#", ""},
      {R"({"k":"1","k":null})", "", "k is nil null\n"},
      {R"({"k":"1","j":"0","k":""})", "0#", ""},
      {R"({"a":"0","b":{"z":"2","a":"1","m":null},"c":"3"})", "0#1#2#3#", "m is nil null\n"},
      {R"({"b":{"y":{"q":"2","p":"1"}},"a":"0","c":{"k":"3"}})", "0#1#2#3#", ""},
      {R"({"x":"\"\\\/\n\u0041"})", "\"\\/\nA#", ""},
      {R"({"a":"<&>"})", "<&>#", ""},
      // Elements other than objects and texts: numbers and booleans printed,
      // nulls skipped without a line, nested arrays flattened in order.
      {R"({"a":[1,true,null,["x","",[2.50]],false,{"k":null,"j":"v"},""]})",
       "1#true#x##2.5#false#v##", "k is nil null\n"},
      {R"({"b":null,"a":null})", "", "a is nil null\nb is nil null\n"},
  };
  for (const auto& c : cases) {
    const Out o = Sorted(c.json);
    EXPECT_EQ(o.sorted, c.sorted) << c.json;
    EXPECT_EQ(o.printed, c.printed) << c.json;
  }
}

TEST(SortedJson, LastDuplicateWinsInALargeObject) {
  // Enough members that the sort is not a simple insertion pass.
  std::string json = "{";
  // k occurs 61 times and z0 to z6 eight or nine times each, so a sort that lost the order of
  // equal keys would show. The last i with i % 7 == 0 is 56, so z0 gives w56; z3 gives w59, and
  // z4, last seen at 53, gives w53.
  for (int i = 0; i < 60; ++i) {
    json += R"("k":"v)" + std::to_string(i) + R"(",)";
    json += R"("z)" + std::to_string(i % 7) + R"(":"w)" + std::to_string(i) + R"(",)";
  }
  json += R"("k":"last","a":"first"})";
  EXPECT_EQ(Sorted(json).sorted, "first#last#w56#w57#w58#w59#w53#w54#w55#");
}

TEST(SortedJson, DependsOnlyOnParsedValues) {
  const std::string want = "1#2.5#x<y#中#";
  const std::vector<std::string> texts = {
      R"({"a":"1","b":2.5,"c":"x<y","d":"中"})",
      R"({"d":"中","c":"x<y","b":2.5,"a":"1"})",
      " {\n\t\"a\" : \"1\" ,\r\n \"b\":\t25e-1, \"c\":\"x\\u003cy\" ,\"d\":\"\\u4e2d\" } \n",
      R"({"\u0061":"\u0031","b":2.50,"c":"x<y","d":"中","a":"1"})",
  };
  for (const auto& t : texts) EXPECT_EQ(Sorted(t).sorted, want) << t;
}

TEST(SortedJson, BadTextBecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string json, sorted;
  };
  const std::vector<Case> cases = {
      {"{\"a\":\"x\xFFy\"}", "x" + fffd + "y#"},
      {"{\"a\":\"\xC0\xAF\"}", fffd + fffd + "#"},
      {"{\"a\":\"\xE4\xB8\"}", fffd + fffd + "#"},
      {R"({"a":"\ud800","b":"\udc00z"})", fffd + "#" + fffd + "z#"},
      {R"({"a":"\ud83d\ude00"})", "\xF0\x9F\x98\x80#"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(c.json).sorted, c.sorted) << c.json;
}

TEST(SortedJson, NotAnObjectGivesNothing) {
  // Valid JSON that is not an object and text that does not parse end alike: empty result, no
  // error, no null keys.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "null",
      "[]",
      R"(["a"])",
      R"("a")",
      "1",
      "true",
      "{",
      R"({"a":"1"} x)",
      R"({"a":"1",})",
      R"({"a":1e400})",
      "{\"a\":\"\x01\"}",
      R"({"a":nul})",
      R"({"a" "1"})",
  };
  for (const auto& t : texts) {
    const Out o = Sorted(t);
    EXPECT_EQ(o.sorted, "") << t;
    EXPECT_EQ(o.printed, "") << t;
    EXPECT_EQ(Deleted(t, "hmac").sorted, "") << t;
  }
}

TEST(SortedJson, DeepNestingOnAThreadStack) {
  // nested(2) is {"k":[{"k":"x"}]}: each step outside the innermost object adds an object and an
  // array, 2 * depth - 1 levels in all.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += R"({"k":[)";
    s += R"({"k":"x"})";
    for (int i = 1; i < depth; ++i) s += "]}";
    return s;
  };
  std::string ok, over;
  // nested(5000) is 9999 levels: objects and arrays alternating.
  std::thread worker([&] {
    // The outer object brings the 9999 levels to 10000, which is still accepted; the extra array
    // in the next line makes 10001, and the result is empty.
    ok = utils::GetMapSortJson(R"({"a":)" + nested(5000) + "}").first;
    over = utils::GetMapSortJson(R"({"a":[)" + nested(5000) + "]}").first;
  });
  worker.join();
  EXPECT_EQ(ok, "x#");
  EXPECT_EQ(over, "");
}

TEST(DelJson, RemovesOnlyTheNamedTopLevelMember) {
  struct Case {
    std::string json, name, sorted;
  };
  // The name is matched exactly and with case, so Hmac and hmacs stay. Every top-level occurrence
  // goes, so h1 does not come back when h2 is removed, while a member of that name deeper down is
  // kept.
  const std::vector<Case> cases = {
      {R"({"a":"1","hmac":"h","b":"2"})", "hmac", "1#2#"},
      {R"({"a":"1","b":"2"})", "hmac", "1#2#"},
      {R"({"hmac":"h1","a":"1","hmac":"h2"})", "hmac", "1#"},
      {R"({"hmac":"h","Hmac":"H","hmacs":"s"})", "hmac", "H#s#"},
      {R"({"a":{"hmac":"inner"},"hmac":"outer"})", "hmac", "inner#"},
      {R"({"":"e","a":"1"})", "", "1#"},
      {R"({"hmac":"h")", "hmac", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Deleted(c.json, c.name).sorted, c.sorted) << c.json;
  EXPECT_EQ(Deleted(kExample3, "absent").sorted, Sorted(kExample3).sorted);
}

TEST(FormValue, IsNull) {
  // The first value decides and later ones are ignored; an empty list gives the word error.
  EXPECT_EQ(utils::IsNull({}), "error");
  EXPECT_EQ(utils::IsNull({""}), "");
  EXPECT_EQ(utils::IsNull({"", "b"}), "");
  EXPECT_EQ(utils::IsNull({"a", "b"}), "a");
}

TEST(RandomString, LengthAndAlphabet) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_EQ(utils::GetRandomString(0), "");
  EXPECT_EQ(utils::GetRandomString(-1), "");
  // The lowest 64-bit value, written as a difference because its magnitude does not fit a long
  // long literal.
  EXPECT_EQ(utils::GetRandomString(-9223372036854775807LL - 1), "");
  EXPECT_EQ(utils::GetRandomString(1).size(), 1u);
  const std::string a = utils::GetRandomString(16), b = utils::GetRandomString(16);
  EXPECT_EQ(a.size(), 16u);
  // Two draws of 16 from 62 characters agree by chance about once in 62^16 tries, so equal strings
  // point to a generator that repeats.
  EXPECT_NE(a, b);
  // A long draw uses the whole alphabet and nothing else.
  const std::string big = utils::GetRandomString(20000);
  ASSERT_EQ(big.size(), 20000u);
  EXPECT_EQ(big.find_first_not_of(alphabet), std::string::npos);
  // In 20000 even draws each of the 62 characters is expected some 320 times, so a missing one is
  // no accident.
  EXPECT_EQ(std::set<char>(big.begin(), big.end()).size(), alphabet.size());
}

}  // namespace
