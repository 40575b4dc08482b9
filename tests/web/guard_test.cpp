/*
 * Exercises the request guard in memory, with no socket or server: a request is filled in by hand,
 * passed to a guarded handler, and judged by what lands in the response writer. One helper builds
 * the guard around a tiny handler that raises a flag, so a test can tell a request that got
 * through from one that was stopped. A table drives the Host and origin rules through that helper,
 * and a second test reads the text of a refusal. The last test skips the guard and compares its
 * dotted-quad check with Boost.Asio's IPv4 parser.
 */
#include "web/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <string>
#include <vector>

namespace {

// The console's rules: notifications and the payer's return take any Host;
// the operations and /post refuse other origins.
web::Handler Console(bool* reached) {
  web::GuardRules rules;
  // The untidy list is deliberate: spaces, capitals, an empty entry and a port. The table expects
  // "console.example" to match despite the capitals, and "other.example:8082" to match although
  // 8443 is listed, so ports play no part in matching names.
  rules.allowed_hosts = web::SplitHostList(" Console.Example ,, other.example:8443");
  rules.allow_setting = "QUICKPAY_ALLOWED_HOSTS";
  rules.any_host = {"/notify", "/refundNotify", "/callback"};
  // The trailing slash makes "/pay/" a prefix, which is how the "/pay/P1" case is covered.
  // "/notify" is left out here, so its POST with a foreign Origin still passes.
  rules.state_changing = {"/order", "/post", "/pay/"};
  return web::Guard(
      [reached](web::ResponseWriter& w, const web::Request&) {
        *reached = true;
        w.Write("ok");
      },
      rules);
}

TEST(Guard, HostAndOriginRules) {
  // Rows are initialised by position, so the field order must match the table. An empty host
  // stands for a request that sent none.
  struct Case {
    const char* name;
    std::string method, path, host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  } cases[] = {
      {"IPv4 literal", "GET", "/", "127.0.0.1:8082", {}, true},
      {"IPv6 literal", "GET", "/", "[::1]:8082", {}, true},
      {"IPv4-mapped IPv6 literal", "GET", "/", "[::ffff:127.0.0.1]", {}, true},
      {"IPv4 literal without a port", "GET", "/", "10.0.0.7", {}, true},
      {"three numbers are no address", "GET", "/", "10.0.7:8082", {}, false},
      {"a name made of digits and letters", "GET", "/", "10.0.0.7a:8082", {}, false},
      {"a number too large for a part", "GET", "/", "10.0.0.256", {}, false},
      {"localhost, any case", "GET", "/", "LocalHost:8082", {}, true},
      {"a listed name", "GET", "/order", "console.example", {}, true},
      {"a name listed with a port", "GET", "/", "other.example:8082", {}, true},
      {"no Host (HTTP/1.0)", "GET", "/", "", {}, true},
      {"a foreign name", "GET", "/", "evil.example:8082", {}, false},
      {"a name that only ends like an allowed one", "GET", "/", "xconsole.example", {}, false},
      {"a broken authority", "GET", "/", "a:b:c", {}, false},
      // Routes reached under the merchant's public name.
      {"notification, foreign Host", "POST", "/notify", "shop.example", {}, true},
      {"refund notification, foreign Host", "POST", "/refundNotify", "shop.example", {}, true},
      {"callback, foreign Host", "GET", "/callback", "shop.example", {}, true},
      {"notification from anywhere",
       "POST",
       "/notify",
       "shop.example",
       {{"Origin", "https://elsewhere.example"}},
       true},
      // State-changing requests.
      {"post without Origin (no script, older browser)",
       "POST",
       "/order",
       "localhost:8082",
       {},
       true},
      {"same-origin post",
       "POST",
       "/order",
       "localhost:8082",
       {{"Origin", "http://localhost:8082"}, {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"same origin, default port spelt out",
       "POST",
       "/post",
       "127.0.0.1",
       {{"Origin", "http://127.0.0.1:80"}},
       true},
      {"cross-origin post",
       "POST",
       "/order",
       "localhost:8082",
       {{"Origin", "http://evil.example"}},
       false},
      {"another port is another origin",
       "POST",
       "/order",
       "localhost:8082",
       {{"Origin", "http://localhost:9080"}},
       false},
      {"another scheme is another origin",
       "POST",
       "/order",
       "localhost:8082",
       {{"Origin", "https://localhost:8082"}},
       false},
      {"opaque origin", "POST", "/post", "localhost:8082", {{"Origin", "null"}}, false},
      {"cross-site fetch without Origin",
       "PUT",
       "/post",
       "localhost:8082",
       {{"Sec-Fetch-Site", "cross-site"}},
       false},
      {"prefix pattern",
       "POST",
       "/pay/P1",
       "127.0.0.1:9080",
       {{"Origin", "http://evil.example"}},
       false},
      {"GET is no change",
       "GET",
       "/order",
       "localhost:8082",
       {{"Origin", "http://evil.example"}},
       true},
      {"unguarded route",
       "POST",
       "/other",
       "localhost:8082",
       {{"Origin", "http://evil.example"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    // Flag, handler and writer are new for each row, so an earlier result cannot leak into a later
    // one.
    web::Handler h = Console(&reached);
    web::Request r;
    r.method = c.method;
    r.path = c.path;
    r.host = c.host;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    web::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(reached, c.allowed);
    EXPECT_EQ(w.Status(), c.allowed ? 200 : 403);
    if (!c.allowed) {
      EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Guard, RefusedHostIsToldTheSetting) {
  bool reached = false;
  web::Request r;
  r.method = "GET";
  r.path = "/";
  r.host = "rebound.example";
  web::ResponseWriter w;
  Console (&reached)(w, r);
  // The refusal must name the setting to change and, below, the host that was turned away, so an
  // operator can fix the configuration from the message alone.
  EXPECT_NE(w.Body().find("QUICKPAY_ALLOWED_HOSTS"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("rebound.example"), std::string::npos);
}

// The Host check takes dotted quads without the address parser; it must
// agree with that parser on every shape.
TEST(Guard, DottedQuadAgreesWithTheAddressParser) {
  // No expected results are listed, because the parser supplies them. The shapes probe part
  // counts, the 255 limit, leading zeros, signs, stray whitespace and trailing text.
  const char* cases[] = {
      "127.0.0.1",  "0.0.0.0",   "255.255.255.255", "256.0.0.1",  "1.2.3",     "1.2.3.4.5",
      "01.2.3.4",   "1.2.3.04",  "0.0.0.00",        "1..2.3",     ".1.2.3",    "1.2.3.",
      "1.2.3.4 ",   " 1.2.3.4",  "1.2.3.4a",        "a.b.c.d",    "1.2.3.-4",  "1.2.3.+4",
      "1234.1.1.1", "1.2.3.999", "100.200.250.249", "10.0.0.255", "",          "1.2.3.0x1",
      "1.2.3.4:80", "::1",       "localhost",       "1.2.3.4%lo", "1.2.3.4\n",
  };
  for (const char* c : cases) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(c, ec);
    EXPECT_EQ(web::IsDottedQuad(c), !ec) << c;
  }
}

}  // namespace
