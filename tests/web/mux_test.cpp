#include "web/mux.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/rawhttp.hpp"

namespace {

using testsupport::LoopbackServer;
using testsupport::RawConn;

// Each handler answers with its own name, so the body tells who was routed.
web::Handler Named(std::string name) {
  return [name](web::ResponseWriter& w, const web::Request&) { w.Write(name); };
}

// The console's shape: a static subtree, a catch-all and exact pages, plus
// a deeper subtree to show that the longest pattern wins.
web::ServeMux ConsoleLikeMux() {
  web::ServeMux mux;
  mux.Handle("/static/", Named("static"));
  mux.Handle("/", Named("index"));
  mux.Handle("/bindCard", Named("bindCard"));
  mux.Handle("/order", Named("order"));
  mux.Handle("/static/deep/", Named("deep"));
  return mux;
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"/a/", "/a/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"/./", "/"},
      {"/static/../src", "/src"},
      {"/a/../../b/", "/b/"},
      {"/a//", "/a/"},
      {"/a/.", "/a"},
      {"/.a/..b/c.", "/.a/..b/c."},
  };
  for (const auto& c : cases) EXPECT_EQ(web::CleanPath(c.in), c.want) << c.in;
}

TEST(ServeMuxMatch, LongestPatternWins) {
  web::ServeMux mux = ConsoleLikeMux();
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/bindCard", "/bindCard"},
      {"/bindCard/", "/"},
      {"/bindcard", "/"},
      {"/static/", "/static/"},
      {"/static/a.css", "/static/"},
      {"/static/deep/x", "/static/deep/"},
      {"/static", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mux.Match(c.path), c.want) << c.path;
  web::ServeMux only_exact;
  only_exact.Handle("/a", Named("a"));
  EXPECT_EQ(only_exact.Match("/b"), "");
}

TEST(ServeMuxRouting, ThroughServer) {
  web::ServeMux mux = ConsoleLikeMux();
  LoopbackServer srv([mux](web::ResponseWriter& w, const web::Request& r) { mux.ServeHTTP(w, r); });
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // routed handler, when 200
    const char* location;  // when 301
  } cases[] = {
      {"GET", "/", 200, "index", ""},
      {"POST", "/", 200, "index", ""},
      {"GET", "/nothing", 200, "index", ""},
      {"GET", "/favicon.ico", 200, "index", ""},
      {"GET", "/BINDCARD", 200, "index", ""},
      {"GET", "/bindCard", 200, "bindCard", ""},
      {"GET", "/bindCard/", 200, "index", ""},
      {"GET", "/order?x=1", 200, "order", ""},
      {"GET", "/order/x", 200, "index", ""},
      {"GET", "/static/", 200, "static", ""},
      {"GET", "/static/css/a.css", 200, "static", ""},
      {"GET", "/static/deep/x", 200, "deep", ""},
      {"GET", "/static", 301, "", "/static/"},
      {"GET", "/static?v=2", 301, "", "/static/?v=2"},
      {"GET", "/static/deep", 301, "", "/static/deep/"},
      {"GET", "/static/../src", 301, "", "/src"},
      {"GET", "//a", 301, "", "/a"},
      {"GET", "/a/./b", 301, "", "/a/b"},
      {"GET", "/a/./b?q=1&r=%20", 301, "", "/a/b?q=1&r=%20"},
      // Cleaning works on the decoded path and re-escapes it.
      {"GET", "/a/%2e%2e/order", 301, "", "/order"},
      {"GET", "/sp%20ace/./x", 301, "", "/sp%20ace/x"},
      {"POST", "/bindCard//", 301, "", "/bindCard/"},
      // CONNECT paths are not cleaned, but the subtree redirect still applies.
      {"CONNECT", "//a", 200, "index", ""},
      {"CONNECT", "/static", 301, "", "/static/"},
  };
  for (const auto& c : cases) {
    std::string req = std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n";
    auto r = testsupport::RoundTrip(srv.Port(), req);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("Location"), c.location);
  }

  // A GET redirect carries the short HTML note; HEAD gets the headers only.
  auto get = testsupport::RoundTrip(srv.Port(), "GET /static HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(get.body, "<a href=\"/static/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.Header("Content-Type"), "text/html; charset=utf-8");
  RawConn c(srv.Port());
  ASSERT_TRUE(
      c.Send("HEAD /static HTTP/1.1\r\nHost: t\r\n\r\nHEAD /bindCard HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.Read(true);
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.Header("Location"), "/static/");
  auto page = c.Read(true);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Length"), "8");
}

TEST(ServeMuxRouting, NoCatchAllGives404) {
  web::ServeMux mux;
  mux.Handle("/order", Named("order"));
  LoopbackServer srv([mux](web::ResponseWriter& w, const web::Request& r) { mux.ServeHTTP(w, r); });
  auto r = testsupport::RoundTrip(srv.Port(), "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
}

// Which requests may run on the connection's thread: the route's mark
// decides; what the mux answers itself (redirects, 404, "*") waits on nothing.
TEST(ServeMuxRouting, RunsInlineFollowsTheRouteMark) {
  web::ServeMux mux;
  mux.Handle("/static/", Named("static"), web::Inline::kAlways);
  mux.Handle("/page", Named("page"), web::Inline::kGet);
  mux.Handle("/notify", Named("notify"));
  struct Case {
    const char* method;
    const char* target;
    const char* path;
    bool want;
  } cases[] = {
      {"GET", "/static/a.css", "/static/a.css", true},
      {"POST", "/static/a.css", "/static/a.css", true},
      {"GET", "/page", "/page", true},
      // Only the exact method shows a page; the rest is its operation.
      {"POST", "/page", "/page", false},
      {"HEAD", "/page", "/page", false},
      {"get", "/page", "/page", false},
      {"GET", "/notify", "/notify", false},
      // Redirects and 404s are the mux's own answers.
      {"POST", "/a/../notify", "/a/../notify", true},
      {"GET", "/static", "/static", true},
      {"POST", "/nothing", "/nothing", true},
      {"OPTIONS", "*", "", true},
  };
  for (const auto& c : cases) {
    web::Request r;
    r.method = c.method;
    r.target = c.target;
    r.path = c.path;
    EXPECT_EQ(mux.RunsInline(r), c.want) << c.method << " " << c.target;
  }
}

// A request is routed twice (RunsInline, then ServeHTTP) and the second
// time is answered from the first: a table changed in between, a copy
// changed apart from its original, and CONNECT (paths taken as sent) must
// each still get their own answer.
TEST(ServeMuxRouting, RepeatedRoutingFollowsTheTable) {
  auto req = [](const char* method, const char* path) {
    web::Request r;
    r.method = method;
    r.target = path;
    r.path = path;
    return r;
  };
  web::ServeMux a;
  a.Handle("/", Named("index"));
  a.Handle("/x", Named("x"));
  const web::Request get_x = req("GET", "/x");
  EXPECT_FALSE(a.RunsInline(get_x));
  a.Handle("/x", Named("x"), web::Inline::kAlways);
  EXPECT_TRUE(a.RunsInline(get_x));

  web::ServeMux b = a;
  b.Handle("/x", Named("x"), web::Inline::kNever);
  EXPECT_FALSE(b.RunsInline(get_x));
  EXPECT_TRUE(a.RunsInline(get_x));
  EXPECT_FALSE(b.RunsInline(get_x));

  // Unclean: GET is redirected (the mux's own answer), CONNECT goes to "/".
  EXPECT_TRUE(a.RunsInline(req("GET", "/a/../y")));
  EXPECT_FALSE(a.RunsInline(req("CONNECT", "/a/../y")));
  EXPECT_TRUE(a.RunsInline(req("GET", "/a/../y")));
}

}  // namespace
