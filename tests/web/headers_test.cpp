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

// PathClean skips its rebuild for a path IsCleanPath finds clean, and the
// mux its redirect for one IsCleanDirPath finds clean: each may say "clean"
// only where the rebuild gives the path back unchanged, and should say it
// of the ordinary clean paths, or the shortcut is never taken.
TEST(PathClean, CleanPathsAreSeenWithoutTheRebuild) {
  struct Case {
    const char* in;
    const char* clean;  // PathClean's answer
    bool seen;          // IsCleanPath
    bool dir_seen;      // IsCleanDirPath: rooted, clean but for a trailing slash
  } cases[] = {
      {"", ".", false, false},
      {"/", "/", true, true},
      {"//", "/", false, false},
      {"a", "a", true, false},
      {"a/b", "a/b", true, false},
      {"a/", "a", false, false},
      {"./a", "a", false, false},
      // Left to the rebuild, which gives them back as they are.
      {"../a", "../a", false, false},
      {"..", "..", false, false},
      {".", ".", false, false},
      {"/a", "/a", true, true},
      {"/a/", "/a", false, true},
      {"/a//", "/a", false, false},
      {"/a//b", "/a/b", false, false},
      {"/a/./b", "/a/b", false, false},
      {"/a/.", "/a", false, false},
      {"/a/..", "/", false, false},
      {"/a/../", "/", false, false},
      {"/..", "/", false, false},
      {"/.a/..b/c./...", "/.a/..b/c./...", true, true},
      {"/static/bench/4k.bin", "/static/bench/4k.bin", true, true},
      {"/%2e%2e/a", "/%2e%2e/a", true, true},
      {"/a b/c%d", "/a b/c%d", true, true},
      {"/a\\..\\b", "/a\\..\\b", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::PathClean(c.in), c.clean) << c.in;
    EXPECT_EQ(web::IsCleanPath(c.in), c.seen) << c.in;
    EXPECT_EQ(web::IsCleanDirPath(c.in), c.dir_seen) << c.in;
  }
}

// Paths without an escape are copied as they are; the rest decoded.
TEST(UnescapePath, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  } cases[] = {
      {"/static/a.css", true, "/static/a.css"},
      {"", true, ""},
      {"/a%20b", true, "/a b"},
      {"/%2F%2e", true, "//."},
      {"/%e4%BD%a0", true, "/\xe4\xbd\xa0"},
      {"/a+b", true, "/a+b"},
      {"/%", false, ""},
      {"/%2", false, ""},
      {"/%zz", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "left over";
    ASSERT_EQ(web::UnescapePath(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

}  // namespace
