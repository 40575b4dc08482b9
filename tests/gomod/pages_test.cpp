// The console's route table and its pages, called directly inside a
// throwaway working directory that holds copies of the page templates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "gomod/App.hpp"
#include "models/operations.hpp"
#include "support/paths.hpp"
#include "support/recorder.hpp"

namespace {

namespace fs = std::filesystem;

// A route with a page, from its operation row.
struct Page {
  std::string route;
  std::string tmpl;
  bool operation;      // false: the page for every method (the index alone)
  std::string target;  // where its operation posts: the row's gateway path ("/" for the post tool)
};

std::vector<Page> Pages() {
  std::vector<Page> out;
  for (const models::Operation& row : models::kRoutes) {
    if (row.page.empty()) continue;
    out.push_back({std::string(row.route), std::string(row.page), row.route != "/",
                   row.path.empty() ? "/" : std::string(row.path)});
  }
  return out;
}

// The routes without a page: every method goes to their handler.
std::vector<std::string> Forwarders() {
  std::vector<std::string> out;
  for (const models::Operation& row : models::kRoutes)
    if (row.page.empty()) out.emplace_back(row.route);
  return out;
}

// Only the content half of the result is kept, so a failed read is not reported here. A test that
// depends on the text has to check it, as EachFormPostsExactlyItsFields does with its non-empty
// assertion.
std::string ReadFile(const std::string& path) { return base::ReadWholeFile(path, 64 << 20).first; }

// The pages' shared head and foot, named by the pages relative to their folders.
const char* const kPartials[] = {"src/velmora_onlinequickpay/view/partials/head.html",
                                 "src/velmora_onlinequickpay/view/partials/foot.html"};

// The page as the browser gets it, by plain substitution: every partial tag
// replaced by its file's bytes (names relative to the page's folder).
std::string Expanded(const std::string& root, const std::string& tmpl) {
  // Matches "{{>name}}" with or without blanks around the name and captures the name, which can
  // hold neither blanks nor "}". Other template tags do not match and stay in the text.
  static const std::regex tag(R"(\{\{>\s*([^}\s]+)\s*\}\})");
  std::string text = ReadFile(root + tmpl);
  std::string dir = fs::path(tmpl).parent_path().string();
  std::string out;
  std::smatch m;
  // Each round moves the text before the tag and the expanded partial to out, and keeps only the
  // rest for the next search. A partial's own tags are handled by the recursive call, so partials
  // must not include each other in a circle.
  while (std::regex_search(text, m, tag)) {
    out += m.prefix().str();
    // The name is resolved against the including file's folder and normalised:
    // "../partials/head.html" in view/onlinepay/order.html becomes view/partials/head.html. In the
    // recursive call the partial's own folder takes that role.
    out += Expanded(root, (fs::path(dir) / m[1].str()).lexically_normal().string());
    // The match refers into text, so the prefix and the name have to be used before this
    // assignment. The str() call copies the suffix before text is overwritten.
    text = m.suffix().str();
  }
  return out + text;
}

web::Request MakeRequest(const std::string& method, const std::string& path,
                         const std::string& query = "", const std::string& body = "") {
  web::Request r;
  r.method = method;
  r.path = path;
  // Path and raw path are the same here, so this helper suits only paths without percent escapes.
  r.raw_path = path;
  r.raw_query = query;
  // The target carries the query only if there is one: "/bindCard" with "merchantId=1" gives
  // "/bindCard?merchantId=1", and no bare "?" is left behind otherwise.
  r.target = query.empty() ? path : path + "?" + query;
  r.host = "127.0.0.1:8082";
  r.remote_addr = "127.0.0.1:40000";
  // The body is labelled as a form so that its fields can be parsed; a request without a body
  // carries no content type.
  if (!body.empty()) r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.body = body;
  return r;
}

struct Outcome {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string console;
  // Filled by Observe alone; after a plain Call it is empty and says nothing about traffic.
  std::vector<std::string> gateway_calls;  // "METHOD target" seen by the recorder
};

Outcome Call(const web::ServeMux& routes, const web::Request& r) {
  web::ResponseWriter w;
  testing::internal::CaptureStdout();
  routes.ServeHTTP(w, r);
  Outcome o;
  o.console = testing::internal::GetCapturedStdout();
  o.status = w.Status();
  o.body = w.Body();
  o.content_type = w.HeaderView().Get("Content-Type");
  return o;
}

// Runs in a fresh tree that holds copies of the committed templates. The
// handlers read them by relative path, so the working directory moves there
// for the test and back afterwards; the route table is built after, as the
// console reads its settings when it builds its table. Gateway calls of the
// operations go to a loopback recorder, never further.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Page& p : Pages())
      tree_.Write(p.tmpl, ReadFile(testsupport::SourceDir() + "/" + p.tmpl));
    for (const char* part : kPartials)
      tree_.Write(part, ReadFile(testsupport::SourceDir() + "/" + part));
    ASSERT_TRUE(recorder_.Start());
    recorder_.SetReply(testsupport::Reply::Text(200, "recorded"));
    if (const char* v = std::getenv("QUICKPAY_API_BASE")) saved_api_base_ = v;
    setenv("QUICKPAY_API_BASE", recorder_.Url("").c_str(), 1);
    old_cwd_ = fs::current_path();
    fs::current_path(tree_.path());
    routes_ = gomod::NewConsoleRoutes({});
  }

  void TearDown() override {
    // Leaves the temporary tree before tree_ is destroyed together with the fixture.
    fs::current_path(old_cwd_);
    // A variable that was unset is removed again and not left behind as an empty value.
    if (saved_api_base_) {
      setenv("QUICKPAY_API_BASE", saved_api_base_->c_str(), 1);
    } else {
      unsetenv("QUICKPAY_API_BASE");
    }
    recorder_.Stop();
  }

  Outcome Call(const web::Request& r) const { return ::Call(*routes_, r); }

  // Call, plus the requests that reached the recorder meanwhile: the
  // gateway path tells which operation ran.
  Outcome Observe(const web::Request& r) {
    std::size_t before = recorder_.Requests().size();
    Outcome o = Call(r);
    std::vector<testsupport::RecordedRequest> all = recorder_.Requests();
    for (std::size_t i = before; i < all.size(); ++i)
      o.gateway_calls.push_back(all[i].method + " " + all[i].target);
    return o;
  }

  // A query that keeps the raw post tool on the loopback recorder too.
  std::string LoopbackQuery() const { return "url=" + recorder_.Url("/") + "&merchantId=1"; }

  testsupport::TempDir tree_;
  testsupport::Recorder recorder_;
  std::optional<std::string> saved_api_base_;
  fs::path old_cwd_;
  std::shared_ptr<const web::ServeMux> routes_;
};

TEST_F(PagesTest, GetShowsEachPageAsWritten) {
  for (const Page& p : Pages()) {
    SCOPED_TRACE(p.route);
    std::string want = Expanded("", p.tmpl);
    ASSERT_EQ(want.find("{{"), std::string::npos);
    // The query plays no part on GET.
    Outcome o = Call(MakeRequest("GET", p.route, "merchantId=1"));
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, want);
    EXPECT_EQ(o.content_type, "") << "the server sniffs the page";
    EXPECT_EQ(o.console, "");
  }
}

// Only the exact method "GET" shows a page: every other one runs the route's
// operation, which reaches the gateway at the row's path and answers text.
TEST_F(PagesTest, EveryOtherMethodGoesToTheOperation) {
  for (const Page& p : Pages()) {
    if (!p.operation) continue;
    std::string page = Expanded("", p.tmpl);
    for (const char* method : {"POST", "get", "HEAD", "PUT", "Get", "GET "}) {
      SCOPED_TRACE(p.route + " " + method);
      Outcome o = Observe(MakeRequest(method, p.route, LoopbackQuery(), "requestId=r1"));
      EXPECT_EQ(o.gateway_calls, std::vector<std::string>{"POST " + p.target});
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(o.body.find("<!DOCTYPE html>"), std::string::npos);
      EXPECT_NE(o.body, page);
    }
  }
}

TEST_F(PagesTest, IndexShowsForEveryMethod) {
  std::string want = Expanded("", std::string(models::routes::kIndex.page));
  for (const char* method : {"GET", "POST", "HEAD", "get", "DELETE"}) {
    SCOPED_TRACE(method);
    Outcome o = Call(MakeRequest(method, "/", "", "merchantId=1"));
    EXPECT_EQ(o.body, want);
    EXPECT_EQ(o.console, "");
  }
}

// No method test on the routes without a page: each method gets what POST
// gets, and that is the route's own handler's answer.
TEST_F(PagesTest, ForwardersTakeEveryMethod) {
  struct Want {
    std::string body;
    std::string first_line;  // the console's first line, up to its first blank
  };
  const std::map<std::string, Want> wants = {
      {"/callback", {"商户号：m\n订单号：r", ""}},
      {"/notify", {"", "perr:"}},
      {"/refundNotify", {"退款异常\n", "perr:"}},
  };
  for (const std::string& route : Forwarders()) {
    ASSERT_TRUE(wants.count(route)) << route;
    const Want& want = wants.at(route);
    Outcome post = Observe(MakeRequest("POST", route, "merchantId=m&requestId=r"));
    EXPECT_EQ(post.body, want.body) << route;
    EXPECT_EQ(post.console.substr(0, post.console.find(' ')), want.first_line) << route;
    EXPECT_TRUE(post.gateway_calls.empty()) << route;
    for (const char* method : {"GET", "HEAD", "get"}) {
      SCOPED_TRACE(route + " " + method);
      Outcome o = Observe(MakeRequest(method, route, "merchantId=m&requestId=r"));
      EXPECT_EQ(o.body, post.body);
      EXPECT_EQ(o.content_type, post.content_type);
      EXPECT_EQ(o.console, post.console);
      EXPECT_EQ(o.gateway_calls, post.gateway_calls);
    }
  }
}

TEST_F(PagesTest, PostPageComesFromItsOwnFolder) {
  tree_.Write("src/velmora/view/post.html", "<!DOCTYPE html><p>raw post tool</p>");
  tree_.Write("src/velmora_onlinequickpay/view/post.html", "<!DOCTYPE html><p>decoy</p>");
  EXPECT_EQ(Call(MakeRequest("GET", "/post")).body, "<!DOCTYPE html><p>raw post tool</p>");
}

TEST_F(PagesTest, MissingTemplateIsReportedAlone) {
  for (const Page& p : Pages()) {
    SCOPED_TRACE(p.route);
    fs::remove(p.tmpl);
    Outcome o = Call(MakeRequest("GET", p.route));
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "parse template error: open " + p.tmpl + ": no such file or directory");
    EXPECT_EQ(o.content_type, "");
    EXPECT_EQ(o.console, "");
  }
}

// A shared part belongs to every page: missing or broken, each page reports it.
TEST_F(PagesTest, MissingOrBrokenPartialIsReportedByEveryPage) {
  const std::string head = kPartials[0];
  const std::string saved = ReadFile(head);
  struct Case {
    const char* text;  // nullptr: the file is missing
    std::string body_prefix;
  };
  const Case cases[] = {
      {nullptr, "parse template error: open " + head + ": no such file or directory"},
      {"<p>{{#open}}</p>", "parse template error: template: " + head + ": "},
  };
  for (const Case& c : cases) {
    fs::remove(head);
    if (c.text) tree_.Write(head, c.text);
    for (const Page& p : Pages()) {
      SCOPED_TRACE(p.route + " " + (c.text ? c.text : "missing"));
      Outcome o = Call(MakeRequest("GET", p.route));
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.body.rfind(c.body_prefix, 0), 0u) << o.body;
      EXPECT_EQ(o.body.find("<!DOCTYPE"), std::string::npos) << o.body;
      EXPECT_EQ(o.console, "");
    }
  }
  // An edited shared part shows on every page at the very next GET.
  tree_.Write(head, saved + "<!-- edited -->");
  for (const Page& p : Pages()) {
    SCOPED_TRACE(p.route);
    EXPECT_NE(Call(MakeRequest("GET", p.route)).body.find("<!-- edited -->"), std::string::npos);
  }
}

TEST_F(PagesTest, MalformedAndChangedTemplates) {
  const std::string tmpl(models::ops::kOrder.page);
  tree_.Write(tmpl, "<!DOCTYPE html><p>{{#open}}</p>");
  Outcome bad = Call(MakeRequest("GET", "/order"));
  EXPECT_EQ(bad.body.rfind("parse template error: ", 0), 0u) << bad.body;
  EXPECT_EQ(bad.body.find("<p>"), std::string::npos) << bad.body;

  // An edit shows on the very next GET.
  tree_.Write(tmpl, "<!DOCTYPE html><p>first</p>");
  EXPECT_EQ(Call(MakeRequest("GET", "/order")).body, "<!DOCTYPE html><p>first</p>");
  tree_.Write(tmpl, "<!DOCTYPE html><p>second</p>");
  EXPECT_EQ(Call(MakeRequest("GET", "/order")).body, "<!DOCTYPE html><p>second</p>");
}

// Unknown paths fall to the index; the static files are served from their folder.
TEST_F(PagesTest, RouteTableFallsToTheIndexAndServesFiles) {
  std::string index = Expanded("", std::string(models::routes::kIndex.page));
  for (const char* path : {"/nothing", "/BINDCARD", "/bindCard/", "/order/x", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call(MakeRequest("GET", path)).body, index);
  }
  tree_.Write("src/velmora_onlinequickpay/static/css/a.css", "p{color:red}");
  Outcome css = Call(MakeRequest("GET", "/static/css/a.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "p{color:red}");
  EXPECT_EQ(Call(MakeRequest("GET", "/static/missing.css")).status, 404);
}

// Only what waits on no network may run on a connection's thread: files,
// the pages on GET and the index; operations, forwarders and /post's
// operation go to the workers.
TEST(ConsoleRoutes, OnlyFilesAndPageGetsRunInline) {
  std::shared_ptr<const web::ServeMux> routes = gomod::NewConsoleRoutes({});
  for (const Page& p : Pages()) {
    SCOPED_TRACE(p.route);
    EXPECT_TRUE(routes->RunsInline(MakeRequest("GET", p.route)));
    for (const char* method : {"POST", "HEAD", "get"}) {
      EXPECT_EQ(routes->RunsInline(MakeRequest(method, p.route)), !p.operation) << method;
    }
  }
  for (const std::string& f : Forwarders()) {
    for (const char* method : {"GET", "POST"}) {
      EXPECT_FALSE(routes->RunsInline(MakeRequest(method, f))) << method << f;
    }
  }
  EXPECT_TRUE(routes->RunsInline(MakeRequest("GET", "/static/css/console.css")));
  EXPECT_TRUE(routes->RunsInline(MakeRequest("HEAD", "/static/css/console.css")));
}

// The request guard's lists: every operation and the post tool must come
// from the console's own pages; only the gateway's notifications and the
// payer's return take any Host.
TEST(ConsoleRoutes, GuardRulesFromTheRows) {
  web::GuardRules rules = gomod::ConsoleGuardRules();
  std::set<std::string> changing(rules.state_changing.begin(), rules.state_changing.end());
  std::set<std::string> any(rules.any_host.begin(), rules.any_host.end());
  EXPECT_EQ(changing,
            (std::set<std::string>{"/bindCard", "/bindCardKaptcha", "/bindCardConfirm",
                                   "/bindCardQuery", "/unbindCard", "/receiptPayment", "/order",
                                   "/query", "/refund", "/refundQuery", "/post"}));
  EXPECT_EQ(rules.state_changing.size(), changing.size());
  EXPECT_EQ(any, (std::set<std::string>{"/notify", "/refundNotify", "/callback"}));
  EXPECT_EQ(rules.any_host.size(), any.size());
}

// ---- the committed pages themselves ------------------------------------

struct FormFields {
  const char* route;
  // The complete list of names the form may post; the order does not matter, but a name that
  // occurs twice in the form counts as a difference.
  std::vector<std::string> names;
};

// The page of a route, as its row names it.
std::string TemplateOf(const char* route) {
  const models::Operation* row = models::RouteAt(route);
  return row ? std::string(row->page) : std::string();
}

const FormFields kFormFields[] = {
    {"/bindCard",
     {"merchantId", "merchantUserId", "phoneNumber", "bankCardNumber", "name", "idCardNum",
      "validTerm", "bankCardCvv"}},
    {"/bindCardKaptcha", {"merchantId", "bindCardId"}},
    {"/bindCardConfirm", {"merchantId", "merchantUserId", "bindCardId", "kaptchaCode"}},
    {"/bindCardQuery", {"merchantId", "merchantUserId", "bindCardId"}},
    {"/unbindCard", {"merchantId", "merchantUserId", "bindCardId"}},
    {"/receiptPayment", {"merchantId", "requestId", "paymentOrderId", "kaptchaCode"}},
    {"/order", {"merchantId",     "orderAmount", "orderCurrency",   "requestId",      "notifyUrl",
                "callbackUrl",    "remark",      "paymentModeCode", "productDetails", "payerName",
                "idType",         "idNum",       "bankCardNum",     "phoneNum",       "email",
                "cashierVersion", "forUse",      "merchantUserId",  "bindCardId",     "clientIp",
                "timeout",        "authCode",    "openId",          "appId"}},
    {"/query", {"merchantId", "requestId"}},
    {"/refund", {"merchantId", "requestId", "amount", "orderId", "notifyUrl", "remark"}},
    {"/refundQuery", {"merchantId", "requestId"}},
    {"/post", {"url", "content-Type", "merchantId", "requestId", "encryptKey", "data"}},
};

// Collects one capture group from every match, the first group by default. The iterator refers
// into text and re, so both must live through the loop; the results are copies and may outlive
// them.
std::vector<std::string> AllMatches(const std::string& text, const std::regex& re, int group = 1) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[group].str());
  }
  return out;
}

TEST(CommittedPages, EachFormPostsExactlyItsFields) {
  const std::regex form_open(R"(<form\b([^>]*)>)", std::regex::icase);
  const std::regex name_attr(R"re(\sname="([^"]*)")re");
  for (const FormFields& f : kFormFields) {
    SCOPED_TRACE(f.route);
    std::string text = Expanded(testsupport::SourceDir() + "/", TemplateOf(f.route));
    ASSERT_FALSE(text.empty());
    std::vector<std::string> opens = AllMatches(text, form_open);
    ASSERT_EQ(opens.size(), 1u) << "one form per page";
    const std::string& attrs = opens[0];
    EXPECT_NE(attrs.find(R"(method="POST")"), std::string::npos) << attrs;
    EXPECT_NE(attrs.find(std::string("action=\"") + f.route + "\""), std::string::npos) << attrs;
    EXPECT_EQ(attrs.find("enctype"), std::string::npos) << "default url-encoded body";

    std::size_t begin = text.find("<form");
    std::size_t end = text.find("</form>");
    ASSERT_NE(end, std::string::npos);
    std::string form = text.substr(begin, end - begin);
    std::vector<std::string> names = AllMatches(form, name_attr);
    std::multiset<std::string> got(names.begin(), names.end());
    std::multiset<std::string> want(f.names.begin(), f.names.end());
    EXPECT_EQ(got, want);
    // Nothing named outside the form either: it would not be posted.
    EXPECT_EQ(AllMatches(text.substr(end), name_attr).size(), 0u);
    // Each field shows its key beside the label.
    for (const std::string& n : f.names) {
      EXPECT_NE(form.find("<code class=\"key\">" + n + "</code>"), std::string::npos) << n;
    }
  }
}

// Every form page carries the workbench: its script after the shared one,
// the result panel after the form, and the plain post beside the in-page one.
TEST(CommittedPages, FormPagesCarryTheWorkbench) {
  for (const FormFields& f : kFormFields) {
    SCOPED_TRACE(f.route);
    std::string text = Expanded(testsupport::SourceDir() + "/", TemplateOf(f.route));
    std::size_t shared = text.find(R"(<script src="/static/js/console.js" defer></script>)");
    std::size_t bench = text.find(R"(<script src="/static/js/workbench.js" defer></script>)");
    ASSERT_NE(shared, std::string::npos);
    ASSERT_NE(bench, std::string::npos);
    EXPECT_LT(shared, bench) << "the workbench uses what the shared script remembered";
    std::size_t form_end = text.find("</form>");
    EXPECT_GT(text.find(R"(id="wb-result")"), form_end);
    EXPECT_NE(text.find("data-plain-submit"), std::string::npos);
    EXPECT_LT(text.find("data-plain-submit"), form_end);
    // The gateway judges empty fields: the browser must not refuse them.
    EXPECT_EQ(text.find(" required"), std::string::npos);
  }
}

TEST(CommittedPages, PagesAreHtmlWithoutTagsAndTheirAssetsExist) {
  const std::regex asset(R"re((?:src|href)="(/static/[^"]*)")re");
  const std::regex link(R"re(href="(/[^"#]*)")re");
  std::string vendor_script = ReadFile(testsupport::SourceDir() + "/scripts/vendor-static");
  std::set<std::string> index_links;
  for (const Page& p : Pages()) {
    SCOPED_TRACE(p.tmpl);
    std::string text = Expanded(testsupport::SourceDir() + "/", p.tmpl);
    EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(text.find("{{"), std::string::npos) << "pages render with no data, partials only";
    EXPECT_EQ(text.find("//cdn"), std::string::npos);
    for (const std::string& a : AllMatches(text, asset)) {
      std::string rel = a.substr(std::string("/static/").size());
      if (rel.rfind("vendor/", 0) == 0) {
        // Copied from node_modules by the vendoring script, not kept in git.
        std::string pkg_file = rel.substr(std::string("vendor/").size());
        std::string pkg = pkg_file.substr(0, pkg_file.find('/'));
        std::string file = pkg_file.substr(pkg_file.rfind('/') + 1);
        EXPECT_NE(vendor_script.find(pkg), std::string::npos) << a;
        EXPECT_NE(vendor_script.find(file), std::string::npos) << a;
      } else {
        EXPECT_TRUE(fs::is_regular_file(testsupport::SourceDir() +
                                        "/src/velmora_onlinequickpay/static/" + rel))
            << a;
      }
    }
    if (!p.operation) {
      for (const std::string& l : AllMatches(text, link)) index_links.insert(l);
      EXPECT_EQ(text.find("<form"), std::string::npos) << "the index posts nothing";
    }
  }
  for (const FormFields& f : kFormFields) EXPECT_TRUE(index_links.count(f.route)) << f.route;
}

}  // namespace
