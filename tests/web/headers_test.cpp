#include <gtest/gtest.h>

#include <string>

#include "web/http.hpp"

namespace {

// Names already canonical take a shortcut; every other shape must still
// come out canonical, and a name that is no token must stay as it is.
TEST(CanonicalHeaderKey, Shapes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Content-Type", "Content-Type"},
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-type", "Content-Type"},
      {"content-Type", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"Etag", "Etag"},
      {"ETag", "Etag"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"A1-b2", "A1-B2"},
      {"", ""},
      {"bad name", "bad name"},
      {"content type", "content type"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Headers, NamesAreCanonicalAndLookupIgnoresCase) {
  web::Headers h;
  h.Add("content-length", "1");
  h.Add("X-Custom", "a");
  h.Set("x-custom", "b");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "Content-Length");
  EXPECT_EQ(h.Fields()[1].first, "X-Custom");
  EXPECT_EQ(h.Get("CONTENT-LENGTH"), "1");
  EXPECT_EQ(h.Get("X-CUSTOM"), "b");
}

}  // namespace
