// The journal's pages and JSON API through a route table, on a temporary
// file; the replay through a loopback server.
#include "journal/routes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/paths.hpp"
#include "support/rawhttp.hpp"
#include "utils/json.hpp"

namespace {

using journal::Entry;
namespace json = utils::json;

// A real journal on a fresh file with its routes registered on a local mux. Do hands requests
// straight to that mux, so no socket is involved and a test can claim whatever peer address it
// likes.
struct Fixture {
  // The port is where a replay is posted, so the replay test passes its loopback server's port.
  // The default agrees with the host that Do puts in each request.
  explicit Fixture(bool mask = true, std::uint16_t port = 8082, journal::AccessRule access = {}) {
    journal::JournalOptions o;
    o.path = dir.Join("j.sqlite");
    o.mask = mask;
    j = journal::Journal::Open(o, nullptr);
    journal::Options opts;
    opts.console_port = port;
    // The views are read from the source tree, so the page tests render the real templates and
    // need the checkout at hand when they run.
    opts.view_dir = testsupport::SourceDir() + "/src/velmora_onlinequickpay/view/journal";
    opts.access = std::move(access);
    journal::RegisterRoutes(mux, j, opts);
  }
  // Serves one request and returns the finished response. The defaults describe a local caller
  // without an Origin header. Arguments are positional, so a test that only wants another peer
  // still passes "" for the origin.
  web::ResponseWriter Do(std::string method, std::string target, std::string origin = "",
                         std::string remote = "127.0.0.1:50000", web::Headers headers = {},
                         std::string body = "") {
    web::Request r;
    r.headers = std::move(headers);
    r.remote_addr = std::move(remote);
    r.body = std::move(body);
    r.method = std::move(method);
    r.target = target;
    // Splits the target as a server would: "/journal/api/entries?limit=10" gives the path
    // "/journal/api/entries" and the raw query "limit=10". Without a '?', q is npos, substr takes
    // the whole target and raw_query stays unset.
    std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.host = "127.0.0.1:8082";
    // An empty origin means that the header is absent, not that it is present with an empty value.
    if (!origin.empty()) r.headers.Set("Origin", origin);
    web::ResponseWriter w;
    mux.ServeHTTP(w, r);
    return w;
  }
  // Declared before j and mux, so it is destroyed after them.
  testsupport::TempDir dir;
  std::shared_ptr<journal::Journal> j;
  web::ServeMux mux;
};

// An exchange whose route, request id and check vary by test. The gateway status is SUCCESS in
// each, so a check of "bad" is what makes one count as failed.
Entry Exchange(std::string route, std::string request_id, std::string check) {
  Entry e;
  e.kind = "exchange";
  e.route = std::move(route);
  e.gateway_url = "https://gw.test/onlinePay/order";
  e.request_id = std::move(request_id);
  e.check = std::move(check);
  e.status = "SUCCESS";
  e.duration_ms = 7;
  // Sixteen digits, so that masking shows: the first six and last four stay, giving
  // 622202******2233 in the stored form.
  e.form = {{"bankCardNum", "6222020200112233"}};
  e.answer = "{\"status\":\"SUCCESS\",\"hmac\":\"x\"}";
  // The characters <, & and > are there for the entry page, which has to escape them exactly once.
  e.answer_signing_text = "SUCCESS<&>#";
  // Only a "bad" check puts an error on the verify step; otherwise the error is empty, which means
  // that the step succeeded.
  e.steps = {{"verify", 120, check == "bad" ? "crypto/rsa: verification error" : ""}};
  e.console_lines = {"verr: crypto/rsa: verification error"};
  e.reply = {200, "text/plain; charset=utf-8", "验签异常!"};
  return e;
}

// The parser returns an error that is false on success. A body that does not parse fails the test
// and is printed, but the caller still gets v back and goes on.
json::Value Parse(const std::string& body) {
  json::Value v;
  EXPECT_FALSE(json::Parse(body, v)) << body;
  return v;
}

// Finds a member by a linear search and returns null if there is none. The pointer points into v,
// so v must outlive its use; a temporary from Parse lasts only to the end of the full expression.
const json::Value* Member(const json::Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}

TEST(JournalApi, ListAndGet) {
  Fixture f;
  std::int64_t a = f.j->Record(Exchange("/order", "R-1", "good"));
  std::int64_t b = f.j->Record(Exchange("/query", "R-2", "bad"));
  // Waits for the writer, so that the listing below does not depend on when its thread gets to
  // run.
  f.j->Flush();

  web::ResponseWriter list = f.Do("GET", "/journal/api/entries?limit=10");
  ASSERT_EQ(list.Status(), 200);
  EXPECT_EQ(list.HeaderView().Get("Content-Type"), "application/json; charset=utf-8");
  json::Value arr = Parse(list.Body());
  ASSERT_EQ(arr.items.size(), 2u);
  // b was recorded last and the list is newest first, so it is item 0 and a is item 1.
  EXPECT_EQ(Member(arr.items[0], "id")->number, b);
  for (const char* key : {"id", "time", "kind", "route", "gateway_url", "request_id", "status",
                          "check", "duration_ms", "error"})
    EXPECT_NE(Member(arr.items[1], key), nullptr) << key;
  EXPECT_EQ(Member(arr.items[1], "check")->text, "good");

  struct Case {
    std::string target;
    std::vector<std::int64_t> ids;
  };
  // Entry a is /order, R-1, good; b is /query, R-2, bad. So outcome=failed picks b although its
  // gateway status is SUCCESS, before=b leaves b itself out, and a limit that is not a number is
  // ignored instead of failing the request.
  const Case cases[] = {
      {"/journal/api/entries?q=R-2", {b}},
      {"/journal/api/entries?kind=notification", {}},
      {"/journal/api/entries?outcome=failed", {b}},
      {"/journal/api/entries?status=SUCCESS&q=R-1", {a}},
      {"/journal/api/entries?before=" + std::to_string(b), {a}},
      {"/journal/api/entries?limit=1", {b}},
      {"/journal/api/entries?limit=junk", {b, a}},
  };
  for (const Case& c : cases) {
    json::Value v = Parse(f.Do("GET", c.target).Body());
    std::vector<std::int64_t> got;
    // JSON numbers are cast back to the integer type of the ids, so that the two vectors can be
    // compared, order included.
    for (const auto& item : v.items)
      got.push_back(static_cast<std::int64_t>(Member(item, "id")->number));
    EXPECT_EQ(got, c.ids) << c.target;
  }

  web::ResponseWriter one = f.Do("GET", "/journal/api/entries/" + std::to_string(a));
  ASSERT_EQ(one.Status(), 200);
  json::Value e = Parse(one.Body());
  EXPECT_EQ(Member(e, "steps")->items.size(), 1u);
  EXPECT_EQ(Member(e, "console_lines")->items.at(0).text, "verr: crypto/rsa: verification error");
  EXPECT_EQ(Member(*Member(e, "reply"), "body")->text, "验签异常!");
  // Stored masked.
  EXPECT_EQ(Member(e, "form")->items.at(0).items.at(1).text, "622202******2233");

  struct Err {
    const char* method;
    std::string target;
    int status;
  };
  // Ids that are unknown, not numeric or negative all give 404. A known path with the wrong method
  // gives 405. A replay of an exchange gives 409, because the entry exists but is of the wrong
  // kind.
  const Err errs[] = {
      {"GET", "/journal/api/entries/999", 404},
      {"GET", "/journal/api/entries/x", 404},
      {"GET", "/journal/api/entries/-1", 404},
      {"DELETE", "/journal/api/entries/" + std::to_string(a), 405},
      {"POST", "/journal/api/entries", 405},
      {"GET", "/journal/nothing", 404},
      {"GET", "/journal/api/entries/" + std::to_string(a) + "/replay", 405},
      {"POST", "/journal/api/entries/" + std::to_string(a) + "/replay", 409},  // not a notification
  };
  for (const Err& c : errs)
    EXPECT_EQ(f.Do(c.method, c.target).Status(), c.status) << c.method << " " << c.target;
}

TEST(JournalApi, ExportAndOverview) {
  Fixture f;
  f.j->Record(Exchange("/order", "R-1", "good"));
  f.j->Record(Exchange("/order", "R-2", "bad"));
  f.j->Flush();
  web::ResponseWriter ex = f.Do("GET", "/journal/export");
  ASSERT_EQ(ex.Status(), 200);
  EXPECT_NE(ex.HeaderView().Get("Content-Disposition").find("attachment"), std::string::npos);
  std::vector<std::string> lines;
  std::string body = ex.Body();
  // Collects only text that ends in a newline. For "A\nB\n" it takes "A" at 0, "B" at 2, and then
  // finds nothing from 4 on. If the last record lacked its newline, the count below would be 1,
  // not 2.
  for (std::size_t p = 0, nl; (nl = body.find('\n', p)) != std::string::npos; p = nl + 1)
    lines.push_back(body.substr(p, nl - p));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Member(Parse(lines[0]), "request_id")->text, "R-1");  // oldest first

  json::Value o = Parse(f.Do("GET", "/journal/api/overview").Body());
  // Both entries share the route /order, so they fall into one operation: count 2, of which R-2 is
  // the one bad signature. The entries were made without a time, yet must land in the last hour.
  const json::Value& op = Member(*Member(o, "hour"), "operations")->items.at(0);
  EXPECT_EQ(Member(op, "count")->number, 2);
  EXPECT_EQ(Member(op, "bad_signature")->number, 1);
  EXPECT_EQ(Member(o, "masking")->boolean, true);
}

TEST(JournalPages, ListAndEntry) {
  Fixture f(/*mask=*/false);
  // The angle brackets in the id would become markup if the page wrote them out raw. Both checks
  // below are needed: the escaped form is present and the raw form is not.
  std::int64_t bad = f.j->Record(Exchange("/query", "R-<9>", "bad"));
  f.j->Flush();

  web::ResponseWriter list = f.Do("GET", "/journal/");
  ASSERT_EQ(list.Status(), 200) << list.Body();
  EXPECT_EQ(list.HeaderView().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = list.Body();
  EXPECT_NE(page.find("脱敏已关闭"), std::string::npos);   // the banner when masking is off
  EXPECT_NE(page.find("R-&lt;9&gt;"), std::string::npos);  // values are escaped
  EXPECT_EQ(page.find("R-<9>"), std::string::npos);
  EXPECT_NE(page.find("<svg"), std::string::npos);
  EXPECT_NE(page.find("订单查询"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);  // no inline script

  // The filter matches nothing, so the row disappears, but the form must still show the kind that
  // was chosen.
  web::ResponseWriter filtered = f.Do("GET", "/journal/?kind=notification&q=none");
  EXPECT_EQ(filtered.Body().find("R-&lt;9&gt;"), std::string::npos);
  EXPECT_NE(filtered.Body().find("value=\"notification\" selected"), std::string::npos);

  web::ResponseWriter entry = f.Do("GET", "/journal/" + std::to_string(bad));
  ASSERT_EQ(entry.Status(), 200) << entry.Body();
  // For a failed check, the exact text that was verified, escaped once.
  EXPECT_NE(entry.Body().find("验签所用文本"), std::string::npos);
  // Escaping twice would turn &lt; into &amp;lt; and this search would fail.
  EXPECT_NE(entry.Body().find("SUCCESS&lt;&amp;&gt;#"), std::string::npos);
  EXPECT_NE(entry.Body().find("crypto/rsa: verification error"), std::string::npos);

  // The page for a missing entry repeats the number that was asked for.
  web::ResponseWriter missing = f.Do("GET", "/journal/12345");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_NE(missing.Body().find("没有编号为 12345 的记录"), std::string::npos);
}

TEST(JournalPages, EarlierPageKeepsTheFilter) {
  Fixture f;
  // The ids in a fresh journal are 1 to 3, which the link checked below relies on. The ampersand
  // is part of the search text.
  for (int i = 1; i <= 3; ++i) f.j->Record(Exchange("/order", "A&B-" + std::to_string(i), "good"));
  f.j->Flush();
  // %26 decodes to '&', so the search is for "A&B". With a limit of 2 the page shows entries 3 and
  // 2, and its link to earlier ones says before=2, the lowest id shown. In that link the '&' of
  // the search is %26 again, since a bare one would start a new parameter, while the separators
  // are &amp; for HTML.
  web::ResponseWriter w = f.Do("GET", "/journal/?limit=2&q=A%26B");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("A&amp;B-3"), std::string::npos);
  EXPECT_EQ(w.Body().find("A&amp;B-1"), std::string::npos);
  // The search stays one value on the next page.
  EXPECT_NE(w.Body().find("href=\"/journal/?before=2&amp;limit=2&amp;q=A%26B\""), std::string::npos)
      << w.Body();
}

// A disabled journal is still an object that can be called: recording gives id 0, the page says
// that the journal is off, and the API answers an empty list instead of an error. The mux is set
// up by hand because Fixture opens an enabled journal.
TEST(JournalPages, NoJournal) {
  testsupport::TempDir dir;
  journal::JournalOptions o;
  o.enabled = false;
  auto j = journal::Journal::Open(o, nullptr);
  EXPECT_EQ(j->Record(Exchange("/order", "R", "good")), 0);
  web::ServeMux mux;
  journal::Options opts;
  opts.view_dir = testsupport::SourceDir() + "/src/velmora_onlinequickpay/view/journal";
  journal::RegisterRoutes(mux, j, opts);
  web::Request r;
  r.method = "GET";
  r.path = "/journal/";
  r.remote_addr = "127.0.0.1:50000";
  web::ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("日志未启用"), std::string::npos);
  // Only the path changes; the method and the loopback peer carry over from the page request.
  r.path = "/journal/api/entries";
  web::ResponseWriter api;
  mux.ServeHTTP(api, r);
  EXPECT_EQ(api.Body(), "[]");
}

TEST(JournalApi, ReplayPostsTheEnvelopeToTheConsole) {
  // The console's own notification route, reduced to what the replay sees:
  // it records the notification and names the entry in a header.
  std::shared_ptr<journal::Journal> console_journal;
  // The handler captures this and console_journal by reference. Both are declared before the
  // server, so they are destroyed after it.
  web::Request seen;
  testsupport::LoopbackServer console([&](web::ResponseWriter& w, const web::Request& r) {
    seen = r;
    Entry e;
    e.kind = "notification";
    e.route = r.path;
    e.notify_body = r.body;
    e.notify_encrypt_key = r.headers.Get("Encryptkey");
    w.Header().Set("X-Journal-Entry", std::to_string(console_journal->Record(e)));
    w.Write("SUCCESS");
  });
  // The order matters: the fixture needs the server's port, and the handler needs the fixture's
  // journal. So the server starts first, and console_journal is set below before a replay can
  // reach the handler.
  Fixture f(true, console.Port());
  console_journal = f.j;

  Entry note;
  note.kind = "notification";
  note.route = "/refundNotify";
  note.notify_body = "{\"data\":\"QUJD\"}";
  note.notify_encrypt_key = "S0VZ";
  // Not flushed: the replay has to find the entry even if the writer has not stored it yet.
  std::int64_t id = f.j->Record(note);

  // A page of another site cannot trigger it.
  EXPECT_EQ(
      f.Do("POST", "/journal/api/entries/" + std::to_string(id) + "/replay", "http://evil.test")
          .Status(),
      403);
  // The same request with an origin that matches the host, which is what lets it through.
  web::ResponseWriter w = f.Do("POST", "/journal/api/entries/" + std::to_string(id) + "/replay",
                               "http://127.0.0.1:8082");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::Value v = Parse(w.Body());
  // The answer names the entry that the handler recorded, taken from X-Journal-Entry. It is
  // exactly one after the original, so the refused attempt above recorded nothing.
  EXPECT_EQ(Member(v, "id")->number, id + 1);
  EXPECT_EQ(Member(v, "status")->number, 200);
  EXPECT_EQ(Member(v, "body")->text, "SUCCESS");
  EXPECT_EQ(seen.path, "/refundNotify");
  // Masking is on in this fixture, yet the body and the key must arrive exactly as they were
  // recorded.
  EXPECT_EQ(seen.body, note.notify_body);
  EXPECT_EQ(seen.headers.Get("Encryptkey"), "S0VZ");
}

namespace access {

// Builds a rule through the real environment parser. The token is indirect: one variable names
// another that holds it. A null token sets neither variable, while "" sets the named one to an
// empty value, which is a different case. All three are unset again, so nothing leaks into later
// tests.
journal::AccessRule Rule(const char* clients, const char* token) {
  ::setenv("QUICKPAY_JOURNAL_CLIENTS", clients, 1);
  if (token != nullptr) {
    ::setenv("QUICKPAY_JOURNAL_TOKEN_ENV", "QP_TEST_JOURNAL_TOKEN", 1);
    ::setenv("QP_TEST_JOURNAL_TOKEN", token, 1);
  }
  std::vector<std::string> warnings;
  journal::AccessRule rule = journal::AccessFromEnv(warnings);
  ::unsetenv("QUICKPAY_JOURNAL_CLIENTS");
  ::unsetenv("QUICKPAY_JOURNAL_TOKEN_ENV");
  ::unsetenv("QP_TEST_JOURNAL_TOKEN");
  return rule;
}

// Makes headers in a single expression, for use inside the case table.
web::Headers With(std::string name, std::string value) {
  web::Headers h;
  h.Set(name, value);
  return h;
}

// Who reaches the journal's pages and API, by the peer's address and the token.
TEST(JournalAccess, ByAddressAndToken) {
  const struct Case {
    const char* name;
    const char* clients;  // QUICKPAY_JOURNAL_CLIENTS
    const char* token;    // the token's value, null for none
    const char* remote;
    web::Headers headers;
    int api, page;  // the statuses of /journal/api/entries and /journal/
  } cases[] = {
      {"loopback", "", nullptr, "127.0.0.1:5000", {}, 200, 200},
      {"all of 127/8", "", nullptr, "127.9.8.7:5000", {}, 200, 200},
      {"IPv6 loopback", "", nullptr, "[::1]:5000", {}, 200, 200},
      {"IPv4 through a dual-stack socket", "", nullptr, "[::ffff:127.0.0.1]:5000", {}, 200, 200},
      {"another address", "", nullptr, "10.0.0.5:5000", {}, 403, 403},
      {"a mapped foreign address", "", nullptr, "[::ffff:10.0.0.5]:5000", {}, 403, 403},
      {"no peer", "", nullptr, "", {}, 403, 403},
      {"in a listed network", "10.0.0.0/8, 2001:db8::/32", nullptr, "10.1.2.3:1", {}, 200, 200},
      {"outside it", "10.0.0.0/8, 2001:db8::/32", nullptr, "11.0.0.1:1", {}, 403, 403},
      {"in a listed IPv6 network",
       "10.0.0.0/8,2001:db8::/32",
       nullptr,
       "[2001:db8::7]:1",
       {},
       200,
       200},
      {"outside it, IPv6", "10.0.0.0/8,2001:db8::/32", nullptr, "[2001:db9::7]:1", {}, 403, 403},
      {"a network of odd bits", "192.168.4.0/22", nullptr, "192.168.7.255:1", {}, 200, 200},
      {"just past it", "192.168.4.0/22", nullptr, "192.168.8.0:1", {}, 403, 403},
      {"one address", "198.51.100.7", nullptr, "198.51.100.7:1", {}, 200, 200},
      {"a malformed entry opens nothing",
       "10.0.0.0/33,nonsense",
       nullptr,
       "10.0.0.1:1",
       {},
       403,
       403},
      {"any", "any", nullptr, "203.0.113.9:1", {}, 200, 200},
      {"token, none given", "", "s3cret", "127.0.0.1:1", {}, 401, 401},
      {"token, wrong", "", "s3cret", "127.0.0.1:1", With("Authorization", "Bearer nope"), 401, 401},
      {"token, right", "", "s3cret", "127.0.0.1:1", With("Authorization", "Bearer s3cret"), 200,
       200},
      {"token, any case of the scheme", "", "s3cret", "127.0.0.1:1",
       With("Authorization", "bearer s3cret"), 200, 200},
      {"token from a foreign address", "", "s3cret", "10.0.0.5:1",
       With("Authorization", "Bearer s3cret"), 403, 403},
      {"session cookie", "", "s3cret", "127.0.0.1:1",
       With("Cookie", "a=b; qp_journal=" + journal::SessionValue("s3cret") + "; c=d"), 200, 200},
      {"a cookie of another token", "", "s3cret", "127.0.0.1:1",
       With("Cookie", "qp_journal=" + journal::SessionValue("other")), 401, 401},
      {"the token's variable empty: no one", "", "", "127.0.0.1:1",
       With("Authorization", "Bearer "), 401, 401},
  };
  for (const Case& c : cases) {
    Fixture f(true, 8082, Rule(c.clients, c.token));
    web::ResponseWriter api = f.Do("GET", "/journal/api/entries", "", c.remote, c.headers);
    EXPECT_EQ(api.Status(), c.api) << c.name << ": " << api.Body();
    web::ResponseWriter page = f.Do("GET", "/journal/", "", c.remote, c.headers);
    EXPECT_EQ(page.Status(), c.page) << c.name;
    // A refusal by address names the setting that controls it, in the API's answer and on the page
    // alike.
    if (c.api == 403) {
      EXPECT_NE(api.Body().find("QUICKPAY_JOURNAL_CLIENTS"), std::string::npos) << api.Body();
      EXPECT_NE(page.Body().find("QUICKPAY_JOURNAL_CLIENTS"), std::string::npos) << page.Body();
    }
    // A missing or wrong token gets JSON from the API, but a form with a token field from the
    // page.
    if (c.api == 401) {
      EXPECT_EQ(api.HeaderView().Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_NE(page.Body().find("name=\"token\""), std::string::npos) << c.name;
    }
    // Every path under /journal/ keeps the same rule.
    for (const char* path : {"/journal/export", "/journal/api/overview", "/journal/1"})
      EXPECT_EQ(f.Do("GET", path, "", c.remote, c.headers).Status() == 200 ||
                    f.Do("GET", path, "", c.remote, c.headers).Status() == 404,
                c.api == 200)
          << c.name << " " << path;
  }
}

TEST(JournalAccess, LoginSetsASessionCookieAndGoesBackToTheJournal) {
  Fixture f(true, 8082, Rule("", "s3cret"));
  // Posts the login form as a browser on the console's own page would: loopback peer, matching
  // origin and form encoding.
  auto login = [&](const std::string& form) {
    return f.Do("POST", "/journal/login", "http://127.0.0.1:8082", "127.0.0.1:1",
                With("Content-Type", "application/x-www-form-urlencoded"), form);
  };
  web::ResponseWriter wrong = login("token=nope&next=/journal/7");
  EXPECT_EQ(wrong.Status(), 401);
  EXPECT_NE(wrong.Body().find("令牌不对"), std::string::npos);
  EXPECT_TRUE(wrong.HeaderView().Get("Set-Cookie").empty());

  web::ResponseWriter ok = login("token=s3cret&next=/journal/7");
  // 303 makes the browser fetch the next page with GET instead of posting the token again.
  EXPECT_EQ(ok.Status(), 303);
  EXPECT_EQ(ok.HeaderView().Get("Location"), "/journal/7");
  const std::string cookie = ok.HeaderView().Get("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("s3cret"), std::string::npos) << "the cookie is not the token";
  // Cuts the attributes off at the first ';', leaving the name=value pair that a browser sends
  // back in its Cookie header.
  const std::string value = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(f.Do("GET", "/journal/api/entries", "", "127.0.0.1:1", With("Cookie", value)).Status(),
            200);

  // The way back stays inside the journal.
  for (const char* next : {"//evil.example/", "http://evil.example/", "/elsewhere", "/journal/\\x"})
    EXPECT_EQ(login(std::string("token=s3cret&next=") + next).HeaderView().Get("Location"),
              "/journal/")
        << next;
}

TEST(JournalAccess, SettingsWarnOnWhatTheyCannotRead) {
  ::setenv("QUICKPAY_JOURNAL_CLIENTS", "10.0.0.0/8, 10.0.0/8, ::1/129, any, fe80::/10", 1);
  ::setenv("QUICKPAY_JOURNAL_TOKEN_ENV", "QP_TEST_UNSET_TOKEN", 1);
  ::unsetenv("QP_TEST_UNSET_TOKEN");
  std::vector<std::string> warnings;
  journal::AccessRule rule = journal::AccessFromEnv(warnings);
  ::unsetenv("QUICKPAY_JOURNAL_CLIENTS");
  ::unsetenv("QUICKPAY_JOURNAL_TOKEN_ENV");
  EXPECT_TRUE(rule.any);
  EXPECT_EQ(rule.networks.size(), 2u);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("\"10.0.0/8\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("\"::1/129\""), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("answers no one"), std::string::npos) << warnings[2];
  // A token that was asked for but cannot be found still counts as required, so the journal stays
  // closed instead of opening without one.
  EXPECT_TRUE(rule.token_required);
}

}  // namespace access

}  // namespace
