// The journal's pages and JSON API through a route table, on a temporary
// file; the replay through a loopback server.
#include "journal/routes.hpp"

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/rawhttp.hpp"
#include "utils/json.hpp"

namespace {

using journal::Entry;
namespace json = utils::json;

// A journal on a temporary file with its routes registered on a mux, called without a network.
// Members are destroyed in reverse order, so the folder in dir goes last, after the mux and this
// struct's share of the journal.
struct Fixture {
  // The port goes to the routes as the console's own; the replay test passes its loopback server's
  // port here so that the posted notification arrives there. The views are read from the source
  // tree.
  explicit Fixture(bool mask = true, std::uint16_t port = 8082) {
    journal::JournalOptions o;
    o.path = dir.Join("j.sqlite");
    o.mask = mask;
    j = journal::Journal::Open(o, nullptr);
    journal::Options opts;
    opts.console_port = port;
    opts.view_dir = testsupport::SourceDir() + "/src/velmora_onlinequickpay/view/journal";
    journal::RegisterRoutes(mux, j, opts);
  }
  // Builds the request by hand, since no server parses it. For "/journal/api/entries?limit=10" the
  // '?' is at 20, so path takes the first 20 characters and raw_query becomes "limit=10". The
  // query stays percent-encoded.
  web::ResponseWriter Do(std::string method, std::string target, std::string origin = "") {
    web::Request r;
    r.method = std::move(method);
    r.target = target;
    std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    // Stays the same whatever port the fixture was given. The replay test's accepted Origin names
    // this same host and port.
    r.host = "127.0.0.1:8082";
    // With no origin argument the header is absent, not empty.
    if (!origin.empty()) r.headers.Set("Origin", origin);
    web::ResponseWriter w;
    mux.ServeHTTP(w, r);
    return w;
  }
  testsupport::TempDir dir;
  std::shared_ptr<journal::Journal> j;
  web::ServeMux mux;
};

// An exchange whose status is SUCCESS whatever the check says, so a "bad" one fails by its
// signature alone. The step error follows the check, but the console line is there in both cases.
// time_ms is left unset.
Entry Exchange(std::string route, std::string request_id, std::string check) {
  Entry e;
  e.kind = "exchange";
  e.route = std::move(route);
  e.gateway_url = "https://gw.test/onlinePay/order";
  e.request_id = std::move(request_id);
  e.check = std::move(check);
  e.status = "SUCCESS";
  e.duration_ms = 7;
  e.form = {{"bankCardNum", "6222020200112233"}};
  e.answer = "{\"status\":\"SUCCESS\",\"hmac\":\"x\"}";
  e.answer_signing_text = "SUCCESS<&>#";
  e.steps = {{"verify", 120, check == "bad" ? "crypto/rsa: verification error" : ""}};
  e.console_lines = {"verr: crypto/rsa: verification error"};
  e.reply = {200, "text/plain; charset=utf-8", "验签异常!"};
  return e;
}

// A parse error is reported with the body, but the test goes on with whatever v holds.
json::Value Parse(const std::string& body) {
  json::Value v;
  EXPECT_FALSE(json::Parse(body, v)) << body;
  return v;
}

// Returns a pointer into v, or null when the key is absent, so v must outlive the result. A
// temporary is fine as long as the pointer is used within the same full expression.
const json::Value* Member(const json::Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}

TEST(JournalApi, ListAndGet) {
  Fixture f;
  std::int64_t a = f.j->Record(Exchange("/order", "R-1", "good"));
  std::int64_t b = f.j->Record(Exchange("/query", "R-2", "bad"));
  // Record just queues the entries; Flush waits until they are written, so the list below can rely
  // on them.
  f.j->Flush();

  web::ResponseWriter list = f.Do("GET", "/journal/api/entries?limit=10");
  ASSERT_EQ(list.Status(), 200);
  EXPECT_EQ(list.HeaderView().Get("Content-Type"), "application/json; charset=utf-8");
  json::Value arr = Parse(list.Body());
  ASSERT_EQ(arr.items.size(), 2u);
  // Newest first: items[0] is b and items[1] is a.
  EXPECT_EQ(Member(arr.items[0], "id")->number, b);
  for (const char* key : {"id", "time", "kind", "route", "gateway_url", "request_id", "status",
                          "check", "duration_ms", "error"})
    EXPECT_NE(Member(arr.items[1], key), nullptr) << key;
  EXPECT_EQ(Member(arr.items[1], "check")->text, "good");

  struct Case {
    std::string target;
    std::vector<std::int64_t> ids;
  };
  // Filters combine: both entries have status SUCCESS, so q=R-1 is what narrows that case to a.
  // "failed" finds b through its bad check despite its SUCCESS status. "before" excludes the id it
  // names, and a limit that is not a number is ignored instead of refused.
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
  // Ids that are unknown, not numeric or negative all give 404, while a known path with the wrong
  // method gives 405. The last case sends no Origin and is still answered 409, not 403.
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
  // Collects the text before each newline. Anything after the last newline would be left out, so
  // finding two lines also shows that the second one is terminated.
  for (std::size_t p = 0, nl; (nl = body.find('\n', p)) != std::string::npos; p = nl + 1)
    lines.push_back(body.substr(p, nl - p));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Member(Parse(lines[0]), "request_id")->text, "R-1");  // oldest first

  json::Value o = Parse(f.Do("GET", "/journal/api/overview").Body());
  // Refers into o, which therefore has to stay a named variable.
  const json::Value& op = Member(*Member(o, "hour"), "operations")->items.at(0);
  // Both entries were recorded without a time_ms, yet they count in the last hour, so they must
  // have been given a recent time.
  EXPECT_EQ(Member(op, "count")->number, 2);
  EXPECT_EQ(Member(op, "bad_signature")->number, 1);
  EXPECT_EQ(Member(o, "masking")->boolean, true);
}

TEST(JournalPages, ListAndEntry) {
  Fixture f(/*mask=*/false);
  // The angle brackets in the id show whether the page escapes what it prints.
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

  // The entry is an exchange, so this filter hides it. The search text is unlike its id, so an
  // echoed search box can't be mistaken for a listed entry. The chosen kind stays selected in the
  // form.
  web::ResponseWriter filtered = f.Do("GET", "/journal/?kind=notification&q=none");
  EXPECT_EQ(filtered.Body().find("R-&lt;9&gt;"), std::string::npos);
  EXPECT_NE(filtered.Body().find("value=\"notification\" selected"), std::string::npos);

  web::ResponseWriter entry = f.Do("GET", "/journal/" + std::to_string(bad));
  ASSERT_EQ(entry.Status(), 200) << entry.Body();
  // For a failed check, the exact text that was verified, escaped once.
  EXPECT_NE(entry.Body().find("验签所用文本"), std::string::npos);
  // Escaping twice would turn "&lt;" into "&amp;lt;" and this text would not be found.
  EXPECT_NE(entry.Body().find("SUCCESS&lt;&amp;&gt;#"), std::string::npos);
  EXPECT_NE(entry.Body().find("crypto/rsa: verification error"), std::string::npos);

  web::ResponseWriter missing = f.Do("GET", "/journal/12345");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_NE(missing.Body().find("没有编号为 12345 的记录"), std::string::npos);
}

// Three entries get ids 1 to 3. A limit of 2 shows 3 and 2, so the link to earlier entries must
// say before=2, which leaves entry 1 for the next page.
TEST(JournalPages, EarlierPageKeepsTheFilter) {
  Fixture f;
  for (int i = 1; i <= 3; ++i) f.j->Record(Exchange("/order", "A&B-" + std::to_string(i), "good"));
  f.j->Flush();
  // %26 is an encoded '&', so the search is for "A&B". Written bare in the link, it would end q at
  // "A" and start another parameter.
  web::ResponseWriter w = f.Do("GET", "/journal/?limit=2&q=A%26B");
  ASSERT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("A&amp;B-3"), std::string::npos);
  EXPECT_EQ(w.Body().find("A&amp;B-1"), std::string::npos);
  // The search stays one value on the next page.
  EXPECT_NE(w.Body().find("href=\"/journal/?before=2&amp;limit=2&amp;q=A%26B\""), std::string::npos)
      << w.Body();
}

TEST(JournalPages, NoJournal) {
  testsupport::TempDir dir;
  journal::JournalOptions o;
  o.enabled = false;
  auto j = journal::Journal::Open(o, nullptr);
  // Id 0 means that nothing was recorded; callers can go on without a journal.
  EXPECT_EQ(j->Record(Exchange("/order", "R", "good")), 0);
  web::ServeMux mux;
  journal::Options opts;
  // The page is still rendered from its view, so the folder is needed even with the journal
  // disabled.
  opts.view_dir = testsupport::SourceDir() + "/src/velmora_onlinequickpay/view/journal";
  journal::RegisterRoutes(mux, j, opts);
  web::Request r;
  r.method = "GET";
  r.path = "/journal/";
  web::ResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("日志未启用"), std::string::npos);
  r.path = "/journal/api/entries";
  web::ResponseWriter api;
  mux.ServeHTTP(api, r);
  // The API answers with an empty array, so a client needs no special case.
  EXPECT_EQ(api.Body(), "[]");
}

TEST(JournalApi, ReplayPostsTheEnvelopeToTheConsole) {
  // The console's own notification route, reduced to what the replay sees:
  // it records the notification and names the entry in a header.
  std::shared_ptr<journal::Journal> console_journal;
  web::Request seen;
  // The handler captures console_journal by reference because the two depend on each other: the
  // fixture needs the server's port, and the server needs the fixture's journal. The pointer is
  // filled in below, before the first request is sent.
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
  Fixture f(true, console.Port());
  console_journal = f.j;

  Entry note;
  note.kind = "notification";
  note.route = "/refundNotify";
  note.notify_body = "{\"data\":\"QUJD\"}";
  note.notify_encrypt_key = "S0VZ";
  // There is no Flush, so the replay has to find an entry that may still be waiting for the
  // writer.
  std::int64_t id = f.j->Record(note);

  // A page of another site cannot trigger it.
  EXPECT_EQ(
      f.Do("POST", "/journal/api/entries/" + std::to_string(id) + "/replay", "http://evil.test")
          .Status(),
      403);
  // This Origin matches the Host that Do sets, so the replay is allowed.
  web::ResponseWriter w = f.Do("POST", "/journal/api/entries/" + std::to_string(id) + "/replay",
                               "http://127.0.0.1:8082");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  json::Value v = Parse(w.Body());
  // The reply names the entry from the handler's X-Journal-Entry header. It is id + 1 and not id +
  // 2, which also shows that the refused request never reached the handler.
  EXPECT_EQ(Member(v, "id")->number, id + 1);
  EXPECT_EQ(Member(v, "status")->number, 200);
  EXPECT_EQ(Member(v, "body")->text, "SUCCESS");
  EXPECT_EQ(seen.path, "/refundNotify");
  // Masking is on in this fixture, yet the envelope and its key are posted exactly as they were
  // recorded.
  EXPECT_EQ(seen.body, note.notify_body);
  EXPECT_EQ(seen.headers.Get("Encryptkey"), "S0VZ");
}

}  // namespace
