/*
 * Table-driven checks of two validators for settings text that may be null: one returns a list of
 * problem phrases, empty for an acceptable origin, and the other returns a bool and writes the
 * number through a reference.
 */
#include "web/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Settings, HttpsOriginProblems) {
  struct Case {
    const char* value;  // nullptr: unset
    // Compared whole and in order: "/api/" gives the path before the slash, while a lone "/"
    // counts only as a slash.
    std::vector<std::string> problems;
  } cases[] = {
      {"https://gateway.example.com", {}},
      {"https://127.0.0.1:9443", {}},
      {nullptr, {"is not set"}},
      {"", {"is empty"}},
      {"http://gateway.example.com", {"does not start with https://"}},
      {"gateway.example.com", {"does not start with https://"}},
      {"https://gateway.example.com/", {"ends with a slash"}},
      {"https://gateway.example.com/api", {"carries a path (/api)"}},
      {"https://gateway.example.com/api/", {"carries a path (/api/)", "ends with a slash"}},
      {"https://gateway.example.com?x=1", {"carries a query or fragment"}},
      {"http://g.example/p?q",
       {"does not start with https://", "carries a path (/p)", "carries a query or fragment"}},
      {"https://", {"names no host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(web::HttpsOriginProblems(c.value), c.problems);
  }
}

TEST(Settings, ParseCount) {
  // Differs from 256, so the check below proves the call stored its result.
  std::size_t n = 7;
  EXPECT_TRUE(web::ParseCount("256", n));
  EXPECT_EQ(n, 256u);
  // Zero is refused like malformed text; the last value exceeds a 64-bit size_t.
  for (const char* bad : {"", "0", "-1", "12x", " 5", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(web::ParseCount(bad, n));
  }
  EXPECT_FALSE(web::ParseCount(nullptr, n));
}

}  // namespace
