// The control API in process: its routes against the OpenAPI document in
// both directions, and who is let in (the address rule needs a peer that
// is not on loopback, which a handler call can name).
#include "sandbox/api.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/file.hpp"
#include "fixture.hpp"
#include "sandbox/pages.hpp"
#include "support/paths.hpp"
#include "utils/json.hpp"

namespace {

namespace json = utils::json;

// Requests are built by hand and passed straight to the site's handler, so no socket is involved
// and the peer address is whatever a test names. GoogleTest makes a new fixture object for each
// test, so changes to gw last for one test only.
class ApiTest : public sbtest::GatewayFixture {
 protected:
  void SetUp() override { std::filesystem::current_path(testsupport::SourceDir()); }

  // With the defaults the caller is on loopback and sends no Authorization header; an empty auth
  // leaves the header out instead of setting it blank. The handler is made anew on each call, so
  // what carries over between calls lives in gw or in the site passed in.
  web::ResponseWriter Call(const sandbox::ControlSite& site, std::string method, std::string path,
                           std::string remote = "127.0.0.1:40000", std::string auth = "") {
    web::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.host = "127.0.0.1:9080";
    r.remote_addr = std::move(remote);
    if (!auth.empty()) r.headers.Set("Authorization", auth);
    web::ResponseWriter w;
    sandbox::MakeSite(gw, false, &site)(w, r);
    return w;
  }
};

// Gives "METHOD /path" strings in the form the route test builds from ApiRoutes: a member "get"
// under "/api/orders" becomes "GET /api/orders". Each member of a path item counts as a method, so
// a path-level "parameters" entry would turn up as a route and fail the comparison.
std::set<std::string> Documented() {
  auto [text, err] = base::ReadWholeFile(testsupport::SourceDir() + "/src/sandbox/api/openapi.json",
                                         1 << 20, base::FileKind::kRegular);
  EXPECT_FALSE(err) << err.Message();
  json::Value doc;
  EXPECT_FALSE(json::Parse(text, doc));
  std::set<std::string> out;
  for (const auto& [k, v] : doc.members) {
    if (k == "openapi") {
      EXPECT_TRUE(v.text.starts_with("3.")) << v.text;
    }
    if (k != "paths") continue;
    for (const auto& [path, ops] : v.members)
      for (const auto& [method, op] : ops.members) {
        std::string m = method;
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF.
        for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.insert(m + " " + path);
      }
  }
  return out;
}

TEST_F(ApiTest, EveryRouteIsDocumentedAndEveryDocumentedRouteIsServed) {
  std::set<std::string> served;
  for (const sandbox::ApiRoute& r : sandbox::ApiRoutes())
    served.insert(std::string(r.method) + " " + r.pattern);
  const std::set<std::string> documented = Documented();
  // Comparing whole sets catches a route missing on either side. Parameter names count too, since
  // the patterns are compared as text.
  EXPECT_EQ(served, documented);

  // Each documented route, with its parameters filled, reaches a handler:
  // no "no such API route" and no 405.
  sandbox::ControlSite site;
  for (const std::string& route : documented) {
    std::size_t sp = route.find(' ');
    // "/a/{x}/b" becomes "/a/1/b". Nothing with the id 1 has to exist: a handler may answer 404,
    // which is why the check below looks for the router's message and not for that status.
    std::string path = std::regex_replace(route.substr(sp + 1), std::regex("\\{[^}]+\\}"), "1");
    web::ResponseWriter w = Call(site, route.substr(0, sp), path);
    EXPECT_EQ(w.Body().find("no such API route"), std::string::npos) << route;
    EXPECT_NE(w.Status(), 405) << route;
    EXPECT_EQ(w.HeaderView().Get("Content-Type"), "application/json; charset=utf-8") << route;
  }
  EXPECT_EQ(Call(site, "GET", "/api/nothing").Status(), 404);
  EXPECT_EQ(Call(site, "DELETE", "/api/orders").Status(), 405);
}

TEST_F(ApiTest, OnlyLoopbackWithoutATokenEveryoneWithIt) {
  sandbox::ControlSite open;
  sandbox::ControlSite locked;
  // Once a token is configured, loopback gets no exemption. The empty token on the third site
  // still counts as configured but matches nothing, so "Bearer " gets 401 instead of the site
  // falling back to the loopback rule.
  locked.access = sandbox::SandboxAccess(true, "s3cret");
  sandbox::ControlSite empty;
  empty.access = sandbox::SandboxAccess(true, "");
  // The numbers are the expected statuses of /api/orders, /inspector and /. They differ within a
  // row only for a remote peer when no token is set: the dashboard still answers 200 while the
  // other two give 403.
  struct Case {
    const char* name;
    const sandbox::ControlSite* site;
    std::string remote, auth;
    int api, inspector, dashboard;
  };
  const Case cases[] = {
      {"loopback, no token set", &open, "127.0.0.1:5", "", 200, 200, 200},
      {"IPv6 loopback, no token set", &open, "[::1]:5", "", 200, 200, 200},
      {"mapped IPv4 loopback", &open, "[::ffff:127.0.0.1]:5", "", 200, 200, 200},
      {"another address, no token set", &open, "192.0.2.7:5", "", 403, 403, 200},
      {"another address with a token", &locked, "192.0.2.7:5", "Bearer s3cret", 200, 200, 200},
      {"loopback without the token", &locked, "127.0.0.1:5", "", 401, 401, 401},
      {"loopback with a wrong token", &locked, "127.0.0.1:5", "Bearer s3cre", 401, 401, 401},
      {"the token in another scheme", &locked, "127.0.0.1:5", "Basic s3cret", 401, 401, 401},
      {"an empty token variable", &empty, "127.0.0.1:5", "Bearer ", 401, 401, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(*c.site, "GET", "/api/orders", c.remote, c.auth).Status(), c.api);
    EXPECT_EQ(Call(*c.site, "GET", "/inspector", c.remote, c.auth).Status(), c.inspector);
    EXPECT_EQ(Call(*c.site, "GET", "/", c.remote, c.auth).Status(), c.dashboard);
  }
  // A refused action changes nothing.
  EXPECT_EQ(Call(locked, "PUT", "/api/switches/answer", "127.0.0.1:5").Status(), 401);
  // Read from gw directly, the one gateway behind all three sites.
  EXPECT_FALSE(gw.NextAnswer().Any());
}

}  // namespace
