// The sandbox's web side through its handler: the payment page and the
// browser's return, the dashboard's escaping, the switch and resend forms,
// and which listener serves the gateway paths. Then notifications on the
// background thread to a loopback receiver, over real HTTP.
#include "sandbox/pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "fixture.hpp"
#include "support/paths.hpp"
#include "support/recorder.hpp"

namespace {

using namespace sbtest;

// The sandbox reads its page templates relative to the working directory,
// as it does when scripts/run starts it from the repository root: every
// test of this binary (and the sandbox program it starts) runs from there.
class FromSourceDir : public ::testing::Environment {
 public:
  // Runs once before the first test, not before each one, so a test that changes the working
  // directory has to put it back itself, as MissingTemplateShowsItsError does.
  void SetUp() override { std::filesystem::current_path(testsupport::SourceDir()); }
};
// The variable exists so that the registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, so nothing here may.
const auto* const kFromSourceDir = ::testing::AddGlobalTestEnvironment(new FromSourceDir);

class SiteTest : public GatewayFixture {
 protected:
  // Calls the handler directly, with no socket in between. The path is copied unchanged into
  // target, path and raw_path, so pass a plain one with no query and nothing percent-encoded.
  web::ResponseWriter Visit(const web::Handler& site, std::string method, std::string path,
                            std::string form = "") {
    web::Request r;
    r.method = std::move(method);
    r.target = r.path = r.raw_path = std::move(path);
    // Has to look at form before the next line moves it away. An empty form sends neither a body
    // nor a content type, which is what the last ResendForm case relies on.
    if (!form.empty()) r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = std::move(form);
    web::ResponseWriter w;
    site(w, r);
    return w;
  }

  // Places the order through the gateway's own interface and returns its id. A refused order is
  // recorded as a failure but the test goes on with an empty id, since ASSERT cannot be used in a
  // function that returns a value.
  std::string NewPaymentOrder(models::PayOrder o) {
    auto b = Call<models::PayOrderBacks>("/onlinePay/order", o);
    EXPECT_FALSE(b.PaymentOrderId.empty()) << b.ErrorMsg;
    return b.PaymentOrderId;
  }

  // Both sites share the fixture's gateway, so an order placed through Call shows up on either.
  // The base class is constructed first, which makes gw ready for these initializers.
  web::Handler pages = sandbox::MakeSite(gw, false);
  web::Handler tls = sandbox::MakeSite(gw, true);
};

TEST_F(SiteTest, PayingSendsTheBrowserToTheCallbackWithBothNumbers) {
  struct Case {
    std::string callbackUrl;
    std::string requestId;
    std::string location;  // "" when the browser stays on the sandbox's page
  };
  // The two numbers join with "?" when the URL has no query, with "&" after "a=1", and with
  // nothing after a bare "?"; a "#top" fragment stays last. "R 1&x=2" becomes "R%201%26x%3D2", so
  // it cannot add a parameter of its own. The scheme is matched in either case. The last three
  // must not redirect: a scheme other than http or https, no scheme at all, and a line break that
  // would start a second header.
  const Case cases[] = {
      {"http://merchant.test/callback", "R 1&x=2",
       "http://merchant.test/callback?merchantId=M100&requestId=R%201%26x%3D2"},
      {"https://merchant.test/cb?a=1", "R2",
       "https://merchant.test/cb?a=1&merchantId=M100&requestId=R2"},
      {"http://merchant.test/cb?", "R3", "http://merchant.test/cb?merchantId=M100&requestId=R3"},
      {"http://merchant.test/cb#top", "R4",
       "http://merchant.test/cb?merchantId=M100&requestId=R4#top"},
      {"HTTP://merchant.test/cb", "R%5", "HTTP://merchant.test/cb?merchantId=M100&requestId=R%255"},
      {"javascript:alert(1)", "R6", ""},
      {"error", "R7", ""},
      {"http://merchant.test/a\r\nSet-Cookie: x=1", "R8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callbackUrl);
    models::PayOrder o = NewOrder("CASHIER", c.requestId);
    o.CallbackUrl = c.callbackUrl;
    std::string id = NewPaymentOrder(o);
    // Showing the page does not pay: the POST below must still succeed rather than get the 409 of
    // an order already paid.
    web::ResponseWriter page = Visit(pages, "GET", "/pay/" + id);
    EXPECT_EQ(page.Status(), 200);
    EXPECT_NE(page.Body().find("<form method=\"post\" action=\"/pay/" + id + "\">"),
              std::string::npos);

    web::ResponseWriter paid = Visit(pages, "POST", "/pay/" + id);
    if (c.location.empty()) {
      EXPECT_EQ(paid.Status(), 200);
      EXPECT_FALSE(paid.HeaderView().Has("Location"));
    } else {
      EXPECT_EQ(paid.Status(), 303);
      EXPECT_EQ(paid.HeaderView().Get("Location"), c.location);
    }
    // Holds for the cases without a redirect too: an unusable callback URL does not stop the
    // payment.
    EXPECT_EQ(OrderOf(id).state, "SUCCESS");
    // Paid once only: no second notification.
    EXPECT_EQ(Visit(pages, "POST", "/pay/" + id).Status(), 409);
  }
  // Each case was paid once and its second POST refused, so there is one delivery per case.
  EXPECT_EQ(gw.State().deliveries.size(), std::size(cases));
  EXPECT_EQ(Visit(pages, "GET", "/pay/PO-none").Status(), 404);
  EXPECT_EQ(Visit(pages, "POST", "/pay/PO-none").Status(), 404);
}

TEST_F(SiteTest, DashboardEscapesWhatRequestsBrought) {
  const std::string evil = "<script>alert('x')</script>";
  Call<models::BindCardBack>(
      "/cashier/bindcard/submit",
      models::BindCard{"M100", "U\"7", "1390022", "6217000011112222", evil, "", "", "", ""});
  models::PayOrder o = NewOrder("BARCODE", "R<1>");
  o.Remark = "\"><img src=x onerror=alert(1)>";
  o.NotifyUrl = "http://merchant.test/n?a=1&b=<2>";
  // The receiver's reply is outside text as well: Tick delivers the notification and the dashboard
  // then shows this body.
  replies = {"<b>bold</b> & 'quoted'"};
  NewPaymentOrder(o);
  gw.Tick();

  web::ResponseWriter w = Visit(pages, "GET", "/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = w.Body();
  // The absence of the raw text alone would also pass on a page that left the values out, so the
  // loop after this one requires the escaped forms.
  for (const std::string& raw : {evil, std::string("<img src=x"), std::string("<b>bold"),
                                 std::string("R<1>"), std::string("U\"7")}) {
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }
  for (const std::string& escaped : {std::string("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"),
                                     std::string("&#34;&gt;&lt;img src=x onerror=alert(1)&gt;"),
                                     std::string("http://merchant.test/n?a=1&amp;b=&lt;2&gt;"),
                                     std::string("&lt;b&gt;bold&lt;/b&gt; &amp; &#39;quoted&#39;"),
                                     std::string("R&lt;1&gt;"), std::string("U&#34;7")}) {
    EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
  }
}

// Phones and labels: a viewport, Chinese pages, wide tables scrolling in
// their own box, and every visible control named by a label.
TEST_F(SiteTest, PagesFitPhonesAndLabelEveryControl) {
  // Orders and a notification attempt give the dashboard something to render; the "/nothing" path
  // covers the error page.
  NewPaymentOrder(NewOrder("BARCODE", "R1"));
  std::string id = NewPaymentOrder(NewOrder("CASHIER", "R2"));
  gw.Tick();
  for (const std::string& path : {std::string("/"), "/pay/" + id, std::string("/nothing")}) {
    SCOPED_TRACE(path);
    std::string html = Visit(pages, "GET", path).Body();
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"zh-CN\">", 0), 0u) << html.substr(0, 80);
    EXPECT_NE(html.find(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"),
              std::string::npos);
    std::size_t tables = 0, wrapped = 0;
    for (std::size_t at = html.find("<table"); at != std::string::npos;
         at = html.find("<table", at + 1)) {
      ++tables;
      const std::string box = "<div class=\"scroll\">";
      // Compares the text right before the table, so even whitespace between the box and the table
      // counts as not wrapped. The size check keeps the unsigned subtraction from wrapping around.
      if (at >= box.size() && html.compare(at - box.size(), box.size(), box) == 0) ++wrapped;
    }
    EXPECT_EQ(wrapped, tables);
    // Each control that is not hidden has a label for its id.
    const std::regex control(R"re(<(?:input|select)\b([^>]*)>)re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), control);
         it != std::sregex_iterator(); ++it) {
      std::string attrs = (*it)[1].str();
      if (attrs.find("type=\"hidden\"") != std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(attrs, m, std::regex(R"re(\bid="([^"]+)")re"))) {
        EXPECT_NE(html.find("<label for=\"" + m[1].str() + "\""), std::string::npos) << attrs;
      } else {
        // No id: the control sits inside its label.
        std::size_t at = static_cast<std::size_t>(it->position());
        EXPECT_GT(html.rfind("<label>", at), html.rfind("</label>", at) + 1) << attrs;
      }
    }
  }
}

// A template missing from the working directory: the page says so and the
// sandbox answers on.
TEST_F(SiteTest, MissingTemplateShowsItsError) {
  testsupport::TempDir empty;
  std::filesystem::path back = std::filesystem::current_path();
  std::filesystem::current_path(empty.path());
  // The handler was made while the directory was still the source root, so the error also shows
  // that the template is opened on each visit and not when the site is built.
  web::ResponseWriter w = Visit(pages, "GET", "/");
  // Restored before the checks, so that a failing one cannot leave later tests in the empty
  // directory.
  std::filesystem::current_path(back);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_NE(w.Body().find("sandbox page template: open src/sandbox/view/dashboard.html: no such "
                          "file or directory"),
            std::string::npos)
      << w.Body();
}

TEST_F(SiteTest, SwitchFormSetsTheOneShotSwitches) {
  struct Case {
    std::string form;
    std::string answer, notification;  // Describe() afterwards
  };
  // The rows run in order on one gateway and build on each other. "keep" sets no status while
  // "empty" sets a blank one, shown as "status=". Row three decodes "Weird+word" to "Weird word",
  // and rows four and five leave that answer switch alone because they target the notification.
  // Unknown values in row five count as nothing chosen, which clears the "unsigned" set by row
  // four.
  const Case cases[] = {
      {"target=answer&envelope=badsign&http500=on&status=FAIL", "badsign http500 status=FAIL",
       "none"},
      {"target=answer&envelope=none&status=keep", "none", "none"},
      {"target=answer&envelope=nokey&status=other&other=Weird+word", "nokey status=Weird word",
       "none"},
      {"target=notification&envelope=unsigned&http500=on&status=empty", "nokey status=Weird word",
       "unsigned status="},
      {"target=notification&envelope=bogus&status=BOGUS", "nokey status=Weird word", "none"},
  };
  for (const auto& c : cases) {
    web::ResponseWriter w = Visit(pages, "POST", "/switch", c.form);
    EXPECT_EQ(w.Status(), 303) << c.form;
    EXPECT_EQ(w.HeaderView().Get("Location"), "/");
    sandbox::Snapshot s = gw.State();
    EXPECT_EQ(s.nextAnswer.Describe(), c.answer) << c.form;
    EXPECT_EQ(s.nextNotification.Describe(), c.notification) << c.form;
  }
  EXPECT_EQ(Visit(pages, "GET", "/switch").Status(), 405);
}

TEST_F(SiteTest, ResendForm) {
  NewPaymentOrder(NewOrder("BARCODE", "R1"));
  gw.Tick();
  ASSERT_EQ(sent.size(), 1u);
  struct Case {
    std::string form;
    int status;
  };
  // One delivery exists, so only id 1 is found. A number out of range, a word, an empty id and a
  // missing one all end in the same 404.
  const Case cases[] = {{"id=1", 303}, {"id=2", 404}, {"id=abc", 404}, {"id=", 404}, {"", 404}};
  for (const auto& c : cases)
    EXPECT_EQ(Visit(pages, "POST", "/resend", c.form).Status(), c.status) << c.form;
  gw.Tick();
  EXPECT_EQ(sent.size(), 2u);
  // The resend carries the first body byte for byte.
  EXPECT_EQ(sent[1].body, sent[0].body);
}

TEST_F(SiteTest, GatewayPathsOnlyOnTheTlsSite) {
  // Sealed once and posted to both sites, so the site is the only difference between the two
  // answers.
  Sealed q = Seal(models::QueryOrder{"M100", "R1", ""});
  auto post = [&](const web::Handler& site) {
    web::Request r;
    r.method = "POST";
    r.target = r.path = r.raw_path = "/onlinePay/query";
    r.headers = q.headers;
    r.body = q.body;
    web::ResponseWriter w;
    site(w, r);
    return w;
  };
  web::ResponseWriter viaTls = post(tls);
  EXPECT_EQ(viaTls.Status(), 200);
  Envelope e;
  e.headers = viaTls.HeaderView();
  e.body = viaTls.Body();
  Opened o = Open(e);
  EXPECT_FALSE(o.verifyErr) << o.verifyErr.Message();
  // No order was placed, so this text inside a verified envelope shows that the request was opened
  // and handled by the gateway.
  EXPECT_EQ(o.block.ErrorMsg, "order not found");

  EXPECT_EQ(post(pages).Status(), 404);
  web::ResponseWriter get = Visit(tls, "GET", "/onlinePay/query");
  EXPECT_EQ(get.Status(), 405);
  EXPECT_EQ(get.HeaderView().Get("Allow"), "POST");
  // The pages are on both.
  EXPECT_EQ(Visit(tls, "GET", "/").Status(), 200);
  EXPECT_EQ(Visit(pages, "GET", "/nothing").Status(), 404);
}

// Notifications from the background thread to a loopback receiver: retried
// until it says "SUCCESS", given up after the last attempt.
TEST(Delivery, BackgroundRetriesOverHttp) {
  testsupport::Recorder patient, stubborn;
  // The index counts requests from 0: an empty body, then "SUCCESS" with a newline, then the exact
  // word. Only the third is accepted, which gives the three attempts checked below.
  patient.SetScript([](const testsupport::RecordedRequest&, std::size_t i) {
    return testsupport::Reply::Text(200, i < 2 ? (i == 0 ? "" : "SUCCESS\n") : "SUCCESS");
  });
  stubborn.SetReply(testsupport::Reply::Text(500, "SUCCESS?"));
  ASSERT_TRUE(patient.Start());
  ASSERT_TRUE(stubborn.Start());

  sandbox::Options opt;
  opt.gatewayKeyStore = Keys().gatewayPfx;
  opt.password = Keys().password;
  opt.merchantCert = Keys().merchant.certDer;
  opt.retryBase = 5ms;
  opt.maxAttempts = 4;
  opt.log = [](std::string_view) {};
  sandbox::Gateway gw(opt);
  // Declared after the gateway and the receivers, so it is destroyed first: the jthread asks Run
  // to stop and joins before anything it uses goes away.
  std::jthread runner([&gw](std::stop_token st) { gw.Run(st); });

  // The order of this list fixes the indexes used below: delivery 0 goes to the patient receiver,
  // delivery 1 to the stubborn one.
  for (auto [rid, url] :
       {std::pair{"R1", patient.Url("/notify")}, std::pair{"R2", stubborn.Url("/notify")}}) {
    models::PayOrder o = NewOrder("BARCODE", rid);
    o.NotifyUrl = url;
    Sealed s = Seal(o);
    ASSERT_EQ(gw.Handle("/onlinePay/order", s.headers, s.body).status, 200);
  }
  // Nothing is left to try either after success or after the last attempt: the patient delivery
  // reaches 0 after three of its four attempts.
  auto settled = [&gw] {
    sandbox::Snapshot s = gw.State();
    return s.deliveries.size() == 2 && s.deliveries[0].left == 0 && s.deliveries[1].left == 0;
  };
  // Polls for at most about 5 seconds (500 times 10 ms), so a stuck delivery fails the test
  // instead of hanging it.
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(settled());

  sandbox::Snapshot s = gw.State();
  EXPECT_TRUE(s.deliveries[0].delivered);
  EXPECT_EQ(s.deliveries[0].attempts.size(), 3u);
  EXPECT_EQ(patient.Requests().size(), 3u);
  EXPECT_FALSE(s.deliveries[1].delivered);
  EXPECT_EQ(s.deliveries[1].attempts.size(), 4u);
  EXPECT_EQ(s.deliveries[1].attempts[0].status, 500);
  EXPECT_EQ(stubborn.Requests().size(), 4u);

  // What the receiver got: the envelope the console's notification route reads.
  testsupport::RecordedRequest req = patient.Requests().at(0);
  EXPECT_EQ(req.method, "POST");
  ASSERT_NE(req.Find("encryptKey"), nullptr);
  ASSERT_NE(req.Find("Content-Type"), nullptr);
  EXPECT_EQ(req.Find("Content-Type")->rfind("application/json", 0), 0u);
  Envelope e;
  e.headers.Set("Encryptkey", *req.Find("encryptKey"));
  e.body = req.body;
  Opened n = Open(e);
  EXPECT_FALSE(n.verifyErr) << n.verifyErr.Message();
  EXPECT_EQ(n.block.Status, "SUCCESS");
  // The decrypted notification has to match the record the gateway keeps for that delivery.
  EXPECT_EQ(n.text, s.deliveries[0].record);
}

}  // namespace
