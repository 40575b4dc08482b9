// The control API through the built sandbox program: each action, the
// token off and on, the login that keeps it in a browser session, the
// Host and Origin rules, and the inspector's records of what the gateway
// paths received.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "support/keys.hpp"
#include "support/paths.hpp"
#include "support/program.hpp"
#include "support/rawhttp.hpp"
#include "support/recorder.hpp"
#include "utils/json.hpp"
#include "web/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = utils::json;
using namespace std::chrono_literals;
using sbtest::Keys;

// The command line carries the names of these two variables, and the values travel in the child's
// environment. The password variable is set for every test, the token variable just by the tests
// that turn the token on.
constexpr const char* kPasswordEnv = "QP_API_TEST_PASSWORD";
constexpr const char* kTokenEnv = "QP_API_TEST_TOKEN";

// An answer in two forms: `body` is the parsed JSON and `raw` keeps the headers and bytes, which
// the tests need for HTML pages, cookies and redirects.
struct Reply {
  int status = 0;
  json::Value body;
  testsupport::RawResponse raw;
  // A missing key and a value that is not a string both come back as "", so a test that must tell
  // null from absent text has to look at the kind through At().
  std::string Text(std::string_view key) const {
    for (const auto& [k, m] : body.members)
      if (k == key) return m.kind == json::Kind::String ? m.text : std::string();
    return {};
  }
  // Returns a reference into this Reply, so the Reply must outlive it. A missing key yields a
  // shared default value instead of failing, which lets callers chain, as in `At("items").items`,
  // and then check the size before indexing.
  const json::Value& At(std::string_view key) const {
    static const json::Value kNull;
    for (const auto& [k, m] : body.members)
      if (k == key) return m;
    return kNull;
  }
};

// Does for a nested object what Reply::Text does for the top level, with the same "" for a missing
// or non-string member. List items and sub-objects such as `diagnosis` are read through it.
std::string TextOf(const json::Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return m.kind == json::Kind::String ? m.text : std::string();
  return {};
}

// Runs one sandbox process per test. Start() has to come first, because the helpers depend on the
// ports it reads from the program's output. Gateway() then speaks the sealed protocol over TLS,
// Http() speaks plain HTTP to the pages port, and Received() collects what the sandbox sends back
// to the test's own receiver.
class ApiProgramTest : public ::testing::Test {
 protected:
  // The sandbox from the source tree (its views and OpenAPI document), with
  // extra flags and environment.
  void Start(std::vector<std::string> extraArgs, std::vector<std::string> extraEnv) {
    fs::create_directories(dir_.Join("tls"));
    tls_ = testsupport::MakeTls(dir_.Join("tls"));
    // Port 0 lets the system pick free ports, so runs don't collide. The refund delay of 600000 ms
    // is ten minutes, far longer than a test, so a refund that completes here was completed by the
    // API call. The short retry base keeps repeated deliveries quick.
    std::vector<std::string> args = {"--listen",
                                     "127.0.0.1:0",
                                     "--pages",
                                     "127.0.0.1:0",
                                     "--cert",
                                     tls_.serverPem,
                                     "--key",
                                     tls_.serverKeyPem,
                                     "--gateway-key",
                                     Keys().gatewayPfx,
                                     "--merchant-cert",
                                     Keys().merchant.certDer,
                                     "--password-env",
                                     kPasswordEnv,
                                     "--retry-base-ms",
                                     "20",
                                     "--max-attempts",
                                     "2",
                                     "--refund-delay-ms",
                                     "600000",
                                     "--inspector-journal",
                                     dir_.Join("inbound.sqlite"),
                                     "--state",
                                     dir_.Join("state.sqlite")};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // Both vectors are taken by value, so this adds to a local copy and leaves the caller's list
    // alone.
    extraEnv.push_back(std::string(kPasswordEnv) + "=" + Keys().password);
    // The child inherits the working directory at launch, which is how it finds files relative to
    // the source tree. The directory belongs to the whole test process, so it is put back right
    // after the launch.
    fs::path back = fs::current_path();
    fs::current_path(testsupport::SourceDir());
    program_ = std::make_unique<testsupport::Program>(QP_SANDBOX_BIN, args, extraEnv);
    fs::current_path(back);
    // The first capture is the whole base URL with no trailing slash, which is why gateway paths
    // are appended with a leading one. The dashboard pattern below captures just the port digits,
    // as Http() needs a number.
    auto g = program_->WaitFor(R"(sandbox: gateway (https://127\.0\.0\.1:\d+))");
    ASSERT_FALSE(g.empty()) << program_->Output();
    gateway_ = g[1];
    auto p = program_->WaitFor(R"(sandbox: dashboard http://127\.0\.0\.1:(\d+)/)");
    ASSERT_FALSE(p.empty()) << program_->Output();
    port_ = static_cast<std::uint16_t>(std::stoi(p[1]));
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. An empty optional means the variable was unset, and TearDown() then unsets it again
    // instead of leaving an empty value.
    const char* old = std::getenv("SSL_CERT_FILE");
    oldCa_ = old ? std::optional<std::string>(old) : std::nullopt;
    // Makes this process accept the certificate generated for the test. The sandbox is already
    // running at this point, so its own environment does not change.
    setenv("SSL_CERT_FILE", tls_.caPem.c_str(), 1);
    // The reply is set before the receiver starts, so even the first notification gets it.
    receiver_.SetReply(testsupport::Reply::Text(200, "SUCCESS"));
    ASSERT_TRUE(receiver_.Start());
  }

  // The environment is shared by all tests in this process, so the CA setting must not leak into
  // the next one. The program is ended here, while the receiver and the temporary directory it
  // uses still exist.
  void TearDown() override {
    if (oldCa_)
      setenv("SSL_CERT_FILE", oldCa_->c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
    program_.reset();
  }

  // One request on the pages listener, as a client of this machine sends it.
  Reply Http(const std::string& method, const std::string& target, const std::string& body = "",
             const std::vector<std::string>& headers = {}) {
    // The request is written by hand so that a test controls each header exactly. `Connection:
    // close` asks the server to end the connection after one answer.
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    // A POST or PUT states its length even when the body is empty, giving `Content-Length: 0`. A
    // GET without a body sends no length.
    if (!body.empty() || method == "POST" || method == "PUT")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    Reply r;
    r.raw = testsupport::RoundTrip(port_, req);
    // The parse result below is ignored on purpose: pages answer with HTML, and tests of those
    // read `raw.body` instead.
    r.status = r.raw.status;
    (void)json::Parse(r.raw.body, r.body);
    return r;
  }

  // One operation on the gateway's TLS listener; its verified answer.
  template <class Back, class Req>
  Back Gateway(const std::string& path, const Req& rec) {
    // The record is sealed into headers and a body, sent, and the answer is repacked as an
    // Envelope so that Open() can verify and decrypt it before decoding. The checks are EXPECT
    // because an ASSERT cannot be used in a function that returns a value.
    sbtest::Sealed s = sbtest::Seal(rec);
    web::ClientRequest req;
    req.url = gateway_ + path;
    for (const auto& [k, v] : s.headers.Fields()) req.headers.emplace_back(k, v);
    req.body = s.body;
    web::ClientResponse resp;
    web::ClientResult res = web::Do(req, resp);
    EXPECT_FALSE(res.err) << res.err.Message();
    sandbox::Envelope e;
    e.status = resp.status;
    e.headers = resp.headers;
    e.body = resp.body;
    sbtest::Opened o = sbtest::Open(e);
    EXPECT_FALSE(o.verifyErr) << path << ": " << o.text;
    Back b;
    models::Decode(o.text, b);
    return b;
  }

  // Places an order through the real gateway path and returns the payment order id, which the
  // `/api/orders/` and `/pay/` paths take. The request id is the caller's own, for example "R1",
  // and is what refunds and queries name. Notifications for the order go to `receiver_`.
  std::string NewOrder(const std::string& requestId, const std::string& mode,
                       const std::string& bindCardId = "") {
    models::PayOrder o = sbtest::NewOrder(mode, requestId);
    o.NotifyUrl = receiver_.Url("/notify");
    o.MerchantUserId = "U7";
    o.BindCardId = bindCardId;
    auto b = Gateway<models::PayOrderBacks>("/onlinePay/order", o);
    EXPECT_FALSE(b.PaymentOrderId.empty()) << b.ErrorMsg;
    return b.PaymentOrderId;
  }

  // The notifications the receiver got, opened and checked.
  std::vector<std::string> Received(std::size_t n) {
    std::vector<testsupport::RecordedRequest> got;
    // Polls up to 500 times with 10 ms between, about five seconds. On a timeout the shorter list
    // is returned without an error, so the caller must check the size.
    for (int i = 0; i < 500 && (got = receiver_.Requests()).size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    std::vector<std::string> out;
    for (const auto& r : got) {
      sandbox::Envelope e;
      for (const auto& [k, v] : r.headers) e.headers.Add(k, v);
      e.body = r.body;
      sbtest::Opened o = sbtest::Open(e);
      EXPECT_FALSE(o.verifyErr) << o.text;
      out.push_back(o.text);
    }
    return out;
  }

  // Declared first so that it is destroyed last: the certificates, the journal and the state file
  // all live in it.
  testsupport::TempDir dir_;
  testsupport::TlsSet tls_;
  std::unique_ptr<testsupport::Program> program_;
  std::string gateway_;
  std::uint16_t port_ = 0;
  std::optional<std::string> oldCa_;
  testsupport::Recorder receiver_;
};

// One long run against a single process, where later steps lean on earlier ones: the binding is
// used by the protocol order, R1 must be paid before its refund, and the paging and request totals
// count what came before. Adding an order or a gateway call in the middle changes those numbers.
TEST_F(ApiProgramTest, EveryActionWithoutAToken) {
  Start({}, {});

  // Bindings and their verification code.
  auto bound = Gateway<models::BindCardBack>(
      "/cashier/bindcard/submit",
      models::BindCard{"M100", "U7", "1390022", "6217000011112222", "Ann", "", "", "", ""});
  const std::string bind = bound.BindCardId;
  Reply list = Http("GET", "/api/bindings");
  ASSERT_EQ(list.status, 200) << list.raw.body;
  ASSERT_EQ(list.At("items").items.size(), 1u);
  EXPECT_EQ(TextOf(list.At("items").items[0], "bindCardId"), bind);
  EXPECT_EQ(list.At("total").number, 1);
  EXPECT_EQ(list.At("next").kind, json::Kind::Null);
  // The confirmation needs the code the sandbox generated, and the API is where the test learns
  // it. Once the binding is confirmed the same request answers 409, since no code is pending any
  // more.
  Reply code = Http("GET", "/api/bindings/" + bind + "/code");
  ASSERT_EQ(code.status, 200) << code.raw.body;
  auto confirmed = Gateway<models::BindCardConfirmBack>(
      "/cashier/bindcard/confirm",
      models::BindCardConfirm{"M100", "U7", bind, code.Text("code"), ""});
  EXPECT_EQ(confirmed.Status, "SUCCESS");
  EXPECT_EQ(Http("GET", "/api/bindings/" + bind + "/code").status, 409);
  EXPECT_EQ(Http("GET", "/api/bindings/" + bind).Text("bindStatus"), "SUCCESS");
  EXPECT_EQ(Http("GET", "/api/bindings/BCnone").status, 404);

  // Paying an order, and a payment that fails.
  const std::string paid = NewOrder("R1", "CASHIER");
  const std::string failed = NewOrder("R2", "CASHIER");
  // Three bad bodies: an unknown outcome, text that is not JSON, and a misspelt key. None of them
  // may settle the order, which the successful payment right after depends on.
  EXPECT_EQ(Http("POST", "/api/orders/" + paid + "/pay", "{\"outcome\":\"maybe\"}").status, 400);
  EXPECT_EQ(Http("POST", "/api/orders/" + paid + "/pay", "not json").status, 400);
  EXPECT_EQ(Http("POST", "/api/orders/" + paid + "/pay", "{\"outcom\":\"success\"}").status, 400);
  Reply p = Http("POST", "/api/orders/" + paid + "/pay", "{\"outcome\":\"success\"}");
  ASSERT_EQ(p.status, 200) << p.raw.body;
  EXPECT_EQ(p.Text("state"), "SUCCESS");
  // An empty body is acceptable in itself, so the answer is about the order's state: 409 when
  // already paid, and 404 below for an unknown id.
  EXPECT_EQ(Http("POST", "/api/orders/" + paid + "/pay", "").status, 409);
  Reply f = Http("POST", "/api/orders/" + failed + "/pay", "{\"outcome\":\"failure\"}");
  ASSERT_EQ(f.status, 200) << f.raw.body;
  EXPECT_EQ(f.Text("state"), "FAILED");
  EXPECT_EQ(Http("POST", "/api/orders/POnone/pay", "").status, 404);
  std::vector<std::string> notes = Received(2);
  ASSERT_EQ(notes.size(), 2u);
  // The two notifications may arrive in either order, so the failed one is found by its order id
  // and counted rather than taken by position.
  int failedNotes = 0;
  for (const std::string& n : notes)
    if (n.find("\"paymentOrderId\":\"" + failed + "\"") != std::string::npos) {
      EXPECT_NE(n.find("\"status\":\"FAILED\""), std::string::npos) << n;
      ++failedNotes;
    }
  EXPECT_EQ(failedNotes, 1);

  // A protocol order's receipt code; a cashier order has none.
  const std::string protocol = NewOrder("R3", "PROTOCOL", bind);
  Reply pc = Http("GET", "/api/orders/" + protocol + "/code");
  EXPECT_EQ(pc.status, 200) << pc.raw.body;
  EXPECT_EQ(pc.Text("code").size(), 6u);
  EXPECT_EQ(Http("GET", "/api/orders/" + failed + "/code").status, 409);
  EXPECT_EQ(Http("POST", "/api/orders/" + protocol + "/pay", "").status, 409);

  // Paging: newest first, the cursor leads on.
  Reply page1 = Http("GET", "/api/orders?limit=2");
  // Three orders exist by now. With a limit of 2 the first page holds R3 and R2, and its cursor
  // leads to a second page with R1 alone and a null `next`.
  ASSERT_EQ(page1.At("items").items.size(), 2u);
  EXPECT_EQ(TextOf(page1.At("items").items[0], "paymentOrderId"), protocol);
  ASSERT_EQ(page1.At("next").kind, json::Kind::String);
  Reply page2 = Http("GET", "/api/orders?limit=2&before=" + page1.Text("next"));
  ASSERT_EQ(page2.At("items").items.size(), 1u);
  EXPECT_EQ(TextOf(page2.At("items").items[0], "paymentOrderId"), paid);
  EXPECT_EQ(page2.At("next").kind, json::Kind::Null);
  EXPECT_EQ(Http("GET", "/api/orders?q=R2").At("total").number, 1);
  EXPECT_EQ(Http("GET", "/api/orders?limit=0").status, 400);

  // A refund completed now, not after its delay.
  models::RefundOrder refund{"M100", "RF1", "10.00", "R1", receiver_.Url("/refund"), "", ""};
  auto accepted = Gateway<models::RefundOrderBack>("/onlinePay/refund", refund);
  // INIT shows the refund is still waiting, so the SUCCESS below comes from the `complete` call.
  // Completing it a second time is a conflict.
  ASSERT_EQ(accepted.Status, "INIT");
  Reply done = Http("POST", "/api/refunds/" + accepted.SerialNumber + "/complete");
  EXPECT_EQ(done.Text("state"), "SUCCESS") << done.raw.body;
  EXPECT_EQ(Http("POST", "/api/refunds/" + accepted.SerialNumber + "/complete").status, 409);
  EXPECT_EQ(Http("GET", "/api/refunds/" + accepted.SerialNumber).Text("state"), "SUCCESS");
  EXPECT_EQ(Http("POST", "/api/refunds/RFnone/complete").status, 404);

  // The switches: the next answer says INIT, once.
  Reply sw = Http("PUT", "/api/switches/answer", "{\"status\":\"INIT\"}");
  // Compared as exact text, which also pins the member order and the defaults of the fields the
  // request left out.
  EXPECT_EQ(sw.raw.body, "{\"envelope\":\"none\",\"status\":\"INIT\",\"http500\":false}");
  EXPECT_EQ(Http("GET", "/api/switches").raw.body,
            "{\"answer\":{\"envelope\":\"none\",\"status\":\"INIT\",\"http500\":false},"
            "\"notification\":{\"envelope\":\"none\",\"status\":null,\"http500\":false}}");
  models::QueryOrder query{"M100", "R1", ""};
  // The first query uses up the switch and reports INIT although R1 is paid; the second shows the
  // real state again. Reading the switches through the API in between did not consume it.
  EXPECT_EQ(Gateway<models::QueryOrderBack>("/onlinePay/query", query).Status, "INIT");
  EXPECT_EQ(Gateway<models::QueryOrderBack>("/onlinePay/query", query).Status, "SUCCESS");
  // `http500` is refused for notifications though the switch lists the field, and an unknown
  // envelope value is refused for answers.
  EXPECT_EQ(Http("PUT", "/api/switches/notification", "{\"http500\":true}").status, 400);
  EXPECT_EQ(Http("PUT", "/api/switches/answer", "{\"envelope\":\"bogus\"}").status, 400);

  // Resending a delivery.
  Reply deliveries = Http("GET", "/api/deliveries");
  ASSERT_FALSE(deliveries.At("items").items.empty());
  // Takes the last delivery in the list and relies on the id being the first member of the item.
  // The number is formatted back to digits for use in the path.
  const std::string first =
      json::FormatNumber(deliveries.At("items").items.back().members[0].second.number);
  EXPECT_EQ(Http("POST", "/api/deliveries/" + first + "/resend").status, 200);
  EXPECT_EQ(Http("POST", "/api/deliveries/999/resend").status, 404);
  EXPECT_EQ(Http("GET", "/api/deliveries/" + first).status, 200);

  // Triggered notifications: synthetic, and of an existing order.
  receiver_.Stop();
  // A fresh recorder keeps the count exact: it sees the two triggered notifications and none of
  // the earlier deliveries or the resend.
  testsupport::Recorder other;
  other.SetReply(testsupport::Reply::Text(200, "SUCCESS"));
  ASSERT_TRUE(other.Start());
  Reply t = Http("POST", "/api/notifications",
                 "{\"kind\":\"refund\",\"status\":\"FAILED\",\"url\":\"" + other.Url("/r") +
                     "\",\"fields\":{\"merchantId\":\"M9\",\"amount\":\"1.00\"}}");
  ASSERT_EQ(t.status, 200) << t.raw.body;
  EXPECT_EQ(t.Text("kind"), "refund");
  EXPECT_NE(t.Text("record").find("\"status\":\"FAILED\""), std::string::npos) << t.Text("record");
  EXPECT_NE(t.Text("record").find("\"amount\":\"1.00\""), std::string::npos);
  // The request gives no fields here, so the R1 in the record was taken from the stored order. The
  // status and URL in the request win over the order's own.
  Reply t2 = Http("POST", "/api/notifications",
                  "{\"kind\":\"payment\",\"order\":\"" + paid +
                      "\",\"status\":\"INIT\",\"url\":\"" + other.Url("/p") + "\"}");
  ASSERT_EQ(t2.status, 200) << t2.raw.body;
  EXPECT_NE(t2.Text("record").find("\"requestId\":\"R1\""), std::string::npos);
  std::vector<testsupport::RecordedRequest> got;
  for (int i = 0; i < 500 && (got = other.Requests()).size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    sandbox::Envelope e;
    for (const auto& [k, v] : r.headers) e.headers.Add(k, v);
    e.body = r.body;
    sbtest::Opened o = sbtest::Open(e);
    EXPECT_FALSE(o.verifyErr) << "signed as the sandbox's own: " << o.text;
  }
  // A field name that the kind does not have is a bad request, as is an unknown kind, while an
  // unknown order is 404.
  EXPECT_EQ(Http("POST", "/api/notifications",
                 "{\"kind\":\"payment\",\"url\":\"http://x/\","
                 "\"fields\":{\"nope\":\"1\"}}")
                .status,
            400);
  EXPECT_EQ(
      Http("POST", "/api/notifications", "{\"kind\":\"payment\",\"order\":\"POnone\"}").status,
      404);
  EXPECT_EQ(Http("POST", "/api/notifications", "{\"kind\":\"gift\",\"url\":\"http://x/\"}").status,
            400);

  // The inspector: every gateway request, a broken one with its diagnosis.
  web::ClientRequest broken;
  // Sent without Seal(), so it carries no key header and must fail at the first cryptographic
  // step.
  broken.url = gateway_ + "/onlinePay/query";
  broken.body = "not base64";
  web::ClientResponse ignored;
  (void)web::Do(broken, ignored);
  Reply requests;
  // The record may appear slightly after the answer, so the newest one is polled for up to about
  // two seconds until it shows the expected error.
  for (int i = 0; i < 200; ++i) {
    requests = Http("GET", "/api/requests?limit=1");
    if (!requests.At("items").items.empty() &&
        TextOf(requests.At("items").items[0], "error") == "encryptKey header missing")
      break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(requests.At("items").items.size(), 1u) << requests.raw.body;
  // A reference into `requests`, which must therefore not be reassigned while `last` is in use.
  const json::Value& last = requests.At("items").items[0];
  EXPECT_EQ(TextOf(last, "failed_step"), "unwrap");
  // The nine are one binding, one confirmation, three orders, one refund, two queries and the
  // broken request. Calls to the API itself are not counted.
  EXPECT_EQ(requests.At("total").number, 9) << "every request on the gateway paths";
  const std::string id = json::FormatNumber(last.members[0].second.number);
  Reply one = Http("GET", "/api/requests/" + id);
  EXPECT_EQ(TextOf(one.At("diagnosis"), "step"), "unwrap") << one.raw.body;
  Reply page = Http("GET", "/inspector/" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.raw.body.find("no Encryptkey header was sent"), std::string::npos);
  // Since unwrapping failed there was no key to decrypt with, so the page must mark the decrypt
  // step as not run rather than failed.
  EXPECT_NE(
      page.raw.body.find("data-step=\"decrypt\"><td>decrypt<code>decrypt</code></td><td><span "
                         "class=\"note\">未运行</span>"),
      std::string::npos)
      << page.raw.body;
  Reply listPage = Http("GET", "/inspector");
  EXPECT_NE(listPage.raw.body.find("href=\"/inspector/" + id + "\""), std::string::npos)
      << listPage.raw.body;
  EXPECT_EQ(Http("GET", "/api/requests/999999").status, 404);
  // Card data is masked there as in the journal.
  Reply bindings = Http("GET", "/api/requests?q=" + bind);
  // The list gives ids, so each matching record is fetched in full and joined. Of the 16 digits
  // the first six and last four stay and the middle six become stars. Looking for the masked form
  // as well proves that the search found the card's record at all.
  std::string all;
  for (const json::Value& item : bindings.At("items").items)
    all +=
        Http("GET", "/api/requests/" + json::FormatNumber(item.members[0].second.number)).raw.body;
  EXPECT_NE(all.find("621700******2222"), std::string::npos) << all;
  EXPECT_EQ(all.find("6217000011112222"), std::string::npos);

  // The OpenAPI document is served.
  Reply doc = Http("GET", "/api/openapi.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Text("openapi"), "3.0.3");

  // The dashboard's Host and Origin rules hold for the API.
  EXPECT_EQ(Http("PUT", "/api/switches/answer", "{}", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(Http("PUT", "/api/switches/answer", "{}", {"Sec-Fetch-Site: cross-site"}).status, 403);
  EXPECT_EQ(Http("PUT", "/api/switches/answer", "{}",
                 {"Origin: http://127.0.0.1:" + std::to_string(port_)})
                .status,
            200);
  // Built by hand because Http() always sends the right Host. Even a GET that changes nothing is
  // refused under another name.
  std::string rebound =
      "GET /api/orders HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(testsupport::RoundTrip(port_, rebound).status, 403);
}

// Covers the three ways in: the bearer header, the login form and the session cookie. The order is
// placed without a token, as the gateway paths do not ask for one.
TEST_F(ApiProgramTest, TheTokenOnEveryRequestAndTheDashboardsSession) {
  Start({"--api-token-env", kTokenEnv}, {std::string(kTokenEnv) + "=tok-123"});
  const std::string order = NewOrder("R1", "CASHIER");

  Reply none = Http("GET", "/api/orders");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.raw.Header("WWW-Authenticate"), "Bearer realm=\"quickpay-sandbox\"");
  // A token that is merely a prefix of the right one must not match.
  EXPECT_EQ(Http("GET", "/api/orders", "", {"Authorization: Bearer tok-12"}).status, 401);
  EXPECT_EQ(Http("GET", "/api/orders", "", {"Authorization: Bearer tok-123"}).status, 200);
  EXPECT_EQ(Http("PUT", "/api/switches/answer", "{\"status\":\"INIT\"}").status, 401);
  EXPECT_EQ(Http("POST", "/api/orders/" + order + "/pay").status, 401);
  Reply sw = Http("GET", "/api/switches", "", {"Authorization: Bearer tok-123"});
  // The unset status is null, which TextOf() returns as "". Had the refused PUT taken effect, this
  // would read INIT.
  EXPECT_EQ(TextOf(sw.At("answer"), "status"), "") << "a refused request changed nothing";
  EXPECT_EQ(
      Http("GET", "/api/orders/" + order, "", {"Authorization: Bearer tok-123"}).Text("state"),
      "INIT");

  // The dashboard asks for the token; the payer's page stays open.
  Reply dash = Http("GET", "/");
  EXPECT_EQ(dash.status, 401);
  EXPECT_NE(dash.raw.body.find("action=\"/login\""), std::string::npos);
  EXPECT_EQ(Http("POST", "/switch", "target=answer&status=INIT",
                 {"Content-Type: application/x-www-form-urlencoded"})
                .status,
            401);
  // Viewing the payment page is open, but paying through it needs the token or a session.
  EXPECT_EQ(Http("POST", "/pay/" + order, "").status, 401);
  EXPECT_EQ(Http("GET", "/pay/" + order).status, 200);
  EXPECT_EQ(Http("GET", "/inspector").status, 401);

  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  EXPECT_EQ(Http("POST", "/login", "token=wrong&next=/", form).status, 401);
  Reply login = Http("POST", "/login", "token=tok-123&next=/inspector", form);
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.raw.Header("Location"), "/inspector");
  std::string cookie = login.raw.Header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("tok-123"), std::string::npos) << "the cookie is not the token";
  // Keeps the `name=value` part before the first semicolon, as a browser would send it back, and
  // drops attributes such as HttpOnly.
  const std::string session = "Cookie: " + cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(Http("GET", "/", "", {session}).status, 200);
  EXPECT_EQ(Http("GET", "/inspector", "", {session}).status, 200);
  EXPECT_EQ(Http("GET", "/api/orders", "", {session}).status, 200);
  std::vector<std::string> withSession = form;
  withSession.push_back(session);
  EXPECT_EQ(Http("POST", "/switch", "target=answer&status=INIT", withSession).status, 303);
  // A target starting with two slashes names another host to a browser even though it begins like
  // a local path, so the login falls back to "/".
  EXPECT_EQ(
      Http("POST", "/login", "token=tok-123&next=//evil.example/", form).raw.Header("Location"),
      "/")
      << "the login sends a browser only to this site";

  // The program is stopped before its output is read, so that the check also covers what it prints
  // while shutting down.
  program_->Stop();
  EXPECT_EQ(program_->Output().find("tok-123"), std::string::npos) << "the token is never printed";
}

// An empty variable must not turn the token off, nor make an empty token match. The header and the
// login form are both tried with an empty value, and both are refused.
TEST_F(ApiProgramTest, AnEmptyTokenVariableLetsNoOneIn) {
  Start({"--api-token-env", kTokenEnv}, {std::string(kTokenEnv) + "="});
  EXPECT_FALSE(
      program_->WaitFor("names " + std::string(kTokenEnv) + ", which is unset or empty").empty())
      << program_->Output();
  EXPECT_EQ(Http("GET", "/api/orders", "", {"Authorization: Bearer "}).status, 401);
  EXPECT_EQ(Http("GET", "/").status, 401);
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  EXPECT_EQ(Http("POST", "/login", "token=", form).status, 401);
}

}  // namespace
