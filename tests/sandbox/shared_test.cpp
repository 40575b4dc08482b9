// Sandbox programs sharing one PostgreSQL of a throwaway server, as a team
// runs them behind a load balancer: requests spread over the instances get
// the answers one instance gives, an instance killed mid-delivery leaves
// its notifications to the others, a database restart is survived; and the
// TLS listener refuses the suites a current server profile refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "fixture.hpp"
#include "models/operations.hpp"
#include "support/keys.hpp"
#include "support/paths.hpp"
#include "support/pgcluster.hpp"
#include "support/program.hpp"
#include "support/rawhttp.hpp"
#include "utils/json.hpp"
#include "web/client.hpp"

namespace {

using namespace sbtest;
namespace ops = models::ops;

constexpr const char* kPasswordEnv = "QP_SHARED_TEST_PASSWORD";

// A notification receiver on loopback: keeps every attempt that reaches it.
class Receiver {
 public:
  explicit Receiver(std::chrono::milliseconds delay = 0ms)
      : server_([this, delay](web::ResponseWriter& w, const web::Request& r) {
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          {
            std::lock_guard lock(mu_);
            Sent s{r.path, {}, r.body};
            for (const auto& [k, v] : r.headers.Fields()) s.headers.emplace_back(k, v);
            got_.push_back(std::move(s));
          }
          w.Write("SUCCESS");
        }) {}
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/n"; }
  struct Sent {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Sent> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> got_;
  testsupport::LoopbackServer server_;
};

std::string HeaderOf(const Receiver::Sent& s, std::string_view name) {
  for (const auto& [k, v] : s.headers)
    if (base::EqualFoldAscii(k, name)) return v;
  return {};
}

// The paymentOrderId a payment notification names.
std::string OrderOf(const Receiver::Sent& s) {
  Envelope e;
  for (const auto& [k, v] : s.headers) e.headers.Add(k, v);
  e.body = s.body;
  models::PayOrderBacks rec;
  models::Decode(Open(e).text, rec);
  return rec.PaymentOrderId;
}

struct Instance {
  std::unique_ptr<testsupport::Program> program;
  std::string gateway, pages;
};

class SharedSandboxes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testsupport::PgCluster::Shared().Why(), "");
    tls_ = testsupport::MakeTls(dir_);
    setenv("SSL_CERT_FILE", tls_.caPem.c_str(), 1);
  }

  Instance Start(const std::string& state, std::vector<std::string> more = {}) {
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
                                     "50",
                                     "--refund-delay-ms",
                                     "300",
                                     "--state",
                                     state,
                                     "--inspector-journal",
                                     "off"};
    args.insert(args.end(), more.begin(), more.end());
    Instance i;
    i.program = std::make_unique<testsupport::Program>(
        QP_SANDBOX_BIN, args,
        std::vector<std::string>{std::string(kPasswordEnv) + "=" + Keys().password});
    auto g = i.program->WaitFor(R"(sandbox: gateway (https://127\.0\.0\.1:\d+))");
    EXPECT_FALSE(g.empty()) << i.program->Output();
    auto p = i.program->WaitFor(R"(sandbox: dashboard (http://127\.0\.0\.1:\d+)/)");
    EXPECT_FALSE(p.empty()) << i.program->Output();
    if (!g.empty()) i.gateway = g[1];
    if (!p.empty()) i.pages = p[1];
    return i;
  }

  // The answer of operation Op from instance i over TLS; ok false when no
  // answer came (the instance is gone).
  template <class Op>
  typename Op::Answer Ask(const Instance& i, const typename Op::Request& req, bool* ok = nullptr,
                          Opened* opened = nullptr) {
    Sealed s = Seal(req);
    web::ClientRequest r;
    r.url = i.gateway + std::string(Op::info.path);
    for (const auto& [k, v] : s.headers.Fields()) r.headers.emplace_back(k, v);
    r.body = s.body;
    r.timeout_ms = 20000;
    web::ClientResponse resp;
    web::ClientResult res = web::Do(r, resp);
    if (ok) *ok = !res.err;
    typename Op::Answer b;
    if (res.err) return b;
    Envelope e{resp.status, resp.headers, resp.body};
    Opened o = Open(e);
    EXPECT_FALSE(o.verifyErr) << o.verifyErr.Message() << " " << o.text;
    models::Decode(o.text, b);
    if (opened) *opened = o;
    return b;
  }

  // One control API request to instance i; its status and JSON body.
  struct ApiReply {
    int status = 0;
    utils::json::Value body;
    std::string raw;
    std::string Text(std::string_view key) const {
      for (const auto& [k, m] : body.members)
        if (k == key && m.kind == utils::json::Kind::String) return m.text;
      return {};
    }
    const utils::json::Value& At(std::string_view key) const {
      static const utils::json::Value kNull;
      for (const auto& [k, m] : body.members)
        if (k == key) return m;
      return kNull;
    }
  };
  static ApiReply Api(const Instance& i, const std::string& method, const std::string& target,
                      const std::string& body = "") {
    web::ClientRequest r;
    r.method = method;
    r.url = i.pages + target;
    r.body = body;
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    r.timeout_ms = 20000;
    web::ClientResponse resp;
    EXPECT_FALSE(web::Do(r, resp).err) << method << " " << target;
    ApiReply out{resp.status, {}, resp.body};
    (void)utils::json::Parse(resp.body, out.body);
    return out;
  }

  static web::ClientResponse PostPage(const std::string& url) {
    web::ClientRequest r;
    r.url = url;
    web::ClientResponse resp;
    EXPECT_FALSE(web::Do(r, resp).err) << url;
    return resp;
  }

  testsupport::TempDir dir_;
  testsupport::TlsSet tls_;
};

TEST_F(SharedSandboxes, ThreeInstancesAnswerAsOne) {
  const std::string url = testsupport::PgCluster::Shared().NewDatabase();
  Receiver receiver;
  Instance in[3] = {Start(url), Start(url), Start(url)};
  for (const Instance& i : in) ASSERT_FALSE(i.gateway.empty());

  // Made through the first, paid on the second's page, queried through the third.
  models::PayOrder order = NewOrder("CASHIER", "R1");
  order.NotifyUrl = receiver.Url();
  order.CallbackUrl = "";  // the page stays: no browser to send on
  auto made = Ask<ops::Order>(in[0], order);
  ASSERT_EQ(made.Status, "REDIRECT");
  EXPECT_EQ(PostPage(in[1].pages + "/pay/" + made.PaymentOrderId).status, 200);
  EXPECT_EQ(PostPage(in[2].pages + "/pay/" + made.PaymentOrderId).status, 409);  // paid already
  auto q = Ask<ops::Query>(in[2], models::QueryOrder{"M100", "R1", ""});
  EXPECT_EQ(q.Status, "SUCCESS");
  EXPECT_EQ(q.SerialNumber, made.PaymentOrderId);
  EXPECT_EQ(Ask<ops::Order>(in[1], order).ErrorMsg,
            "requestId already used (order " + made.PaymentOrderId + ")");

  // A refund asked of one completes whoever looks next.
  models::RefundOrder refund{"M100", "F1", "40", "R1", receiver.Url(), "", ""};
  ASSERT_EQ(Ask<ops::Refund>(in[1], refund).Status, "INIT");
  EXPECT_EQ(Ask<ops::Refund>(in[2], refund).ErrorMsg.rfind("requestId already used (refund ", 0),
            0u);
  std::string state;
  for (int n = 0; n < 100 && state != "SUCCESS"; ++n) {
    std::this_thread::sleep_for(50ms);
    state = Ask<ops::RefundQuery>(in[n % 3], models::QueryOrder{"M100", "F1", ""}).Status;
  }
  EXPECT_EQ(state, "SUCCESS");

  // Identical requests at once through different instances: one order.
  for (int k = 0; k < 5; ++k) {
    models::PayOrder same = NewOrder("CASHIER", "SAME" + std::to_string(k));
    models::PayOrderBacks a, b;
    std::thread ta([&] { a = Ask<ops::Order>(in[k % 3], same); });
    std::thread tb([&] { b = Ask<ops::Order>(in[(k + 1) % 3], same); });
    ta.join();
    tb.join();
    EXPECT_EQ((std::set<std::string>{a.Status, b.Status}),
              (std::set<std::string>{"REDIRECT", "FAILED"}))
        << k;
    EXPECT_EQ(
        (a.Status == "FAILED" ? a : b).ErrorMsg,
        "requestId already used (order " + (a.Status == "FAILED" ? b : a).PaymentOrderId + ")");
  }

  // The payment's notification and the refund's, each made by one instance.
  std::set<std::string> ids;
  for (int n = 0; n < 100 && ids.size() < 2; ++n) {
    std::this_thread::sleep_for(50ms);
    ids.clear();
    for (const auto& s : receiver.Got()) ids.insert(HeaderOf(s, "X-Sandbox-Delivery"));
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(receiver.Got().size(), 2u);
}

// The control API of any instance acts on what every instance made, each
// action one transaction: an order made through A is paid through B's API
// and listed, page by page, through C and A; two actions on one record at
// once, through two instances, are one success and one 409.
TEST_F(SharedSandboxes, TheControlApiOfAnyInstanceActsOnTheSharedState) {
  const std::string url = testsupport::PgCluster::Shared().NewDatabase();
  Receiver receiver;
  std::vector<std::string> slowRefunds = {"--refund-delay-ms", "600000"};
  Instance in[3] = {Start(url, slowRefunds), Start(url, slowRefunds), Start(url, slowRefunds)};
  for (const Instance& i : in) ASSERT_FALSE(i.gateway.empty());

  // A binding made through A, its code read through C, confirmed through B.
  auto bound = Ask<ops::BindCard>(
      in[0], models::BindCard{"M100", "U7", "1390022", "6217000011112222", "Ann", "", "", "", ""});
  ASSERT_EQ(bound.Status, "SUCCESS");
  ApiReply code = Api(in[2], "GET", "/api/bindings/" + bound.BindCardId + "/code");
  ASSERT_EQ(code.status, 200) << code.raw;
  auto confirmed = Ask<ops::BindCardConfirm>(
      in[1], models::BindCardConfirm{"M100", "U7", bound.BindCardId, code.Text("code"), ""});
  EXPECT_EQ(confirmed.BindStatus, "SUCCESS") << confirmed.ErrorMsg;
  EXPECT_EQ(Api(in[0], "GET", "/api/bindings/" + bound.BindCardId + "/code").status, 409);

  // Orders made through A; one paid through B's API, another failed through C's.
  std::vector<std::string> ids;
  for (int n = 0; n < 3; ++n) {
    models::PayOrder o = NewOrder("CASHIER", "A" + std::to_string(n));
    o.NotifyUrl = receiver.Url();
    o.CallbackUrl = "";
    auto made = Ask<ops::Order>(in[0], o);
    ASSERT_EQ(made.Status, "REDIRECT");
    ids.push_back(made.PaymentOrderId);
  }
  ApiReply paid = Api(in[1], "POST", "/api/orders/" + ids[0] + "/pay");
  ASSERT_EQ(paid.status, 200) << paid.raw;
  EXPECT_EQ(paid.Text("state"), "SUCCESS");
  ApiReply failed =
      Api(in[2], "POST", "/api/orders/" + ids[1] + "/pay", R"({"outcome":"failure"})");
  ASSERT_EQ(failed.status, 200) << failed.raw;
  EXPECT_EQ(failed.Text("state"), "FAILED");
  EXPECT_EQ(Api(in[0], "POST", "/api/orders/" + ids[0] + "/pay").status, 409);
  EXPECT_EQ(Ask<ops::Query>(in[0], models::QueryOrder{"M100", "A0", ""}).Status, "SUCCESS");

  // Paid through two instances' APIs at once: one success, one 409.
  int statuses[2] = {0, 0};
  std::thread ta(
      [&] { statuses[0] = Api(in[1], "POST", "/api/orders/" + ids[2] + "/pay").status; });
  std::thread tb(
      [&] { statuses[1] = Api(in[2], "POST", "/api/orders/" + ids[2] + "/pay").status; });
  ta.join();
  tb.join();
  EXPECT_EQ((std::multiset<int>{statuses[0], statuses[1]}), (std::multiset<int>{200, 409}));

  // Listed through C a page at a time, the next page asked of A.
  ApiReply first = Api(in[2], "GET", "/api/orders?limit=2");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.At("total").number, 3);
  ASSERT_EQ(first.At("items").items.size(), 2u);
  ASSERT_EQ(first.At("next").kind, utils::json::Kind::String) << first.raw;
  ApiReply rest = Api(in[0], "GET", "/api/orders?limit=2&before=" + first.Text("next"));
  ASSERT_EQ(rest.status, 200) << rest.raw;
  ASSERT_EQ(rest.At("items").items.size(), 1u);
  EXPECT_EQ(rest.At("next").kind, utils::json::Kind::Null);
  std::set<std::string> listed;
  for (const ApiReply* page : {&first, &rest})
    for (const auto& item : page->At("items").items) {
      for (const auto& [k, m] : item.members)
        if (k == "paymentOrderId") listed.insert(m.text);
    }
  EXPECT_EQ(listed, (std::set<std::string>(ids.begin(), ids.end())));
  ApiReply matching = Api(in[1], "GET", "/api/orders?q=" + ids[1]);
  EXPECT_EQ(matching.At("total").number, 1) << matching.raw;

  // A refund asked of A, completed through B's and C's APIs at once: once.
  models::RefundOrder refund{"M100", "F1", "40", "A0", receiver.Url(), "", ""};
  auto asked = Ask<ops::Refund>(in[0], refund);
  ASSERT_EQ(asked.Status, "INIT");
  std::thread rb([&] {
    statuses[0] = Api(in[1], "POST", "/api/refunds/" + asked.SerialNumber + "/complete").status;
  });
  std::thread rc([&] {
    statuses[1] = Api(in[2], "POST", "/api/refunds/" + asked.SerialNumber + "/complete").status;
  });
  rb.join();
  rc.join();
  EXPECT_EQ((std::multiset<int>{statuses[0], statuses[1]}), (std::multiset<int>{200, 409}));
  EXPECT_EQ(Ask<ops::RefundQuery>(in[0], models::QueryOrder{"M100", "F1", ""}).Status, "SUCCESS");

  // Three payments' notifications and the refund's, one delivery each.
  auto deliveries = [&] {
    std::set<std::string> seen;
    for (const auto& sent : receiver.Got()) seen.insert(HeaderOf(sent, "X-Sandbox-Delivery"));
    return seen;
  };
  for (int n = 0; n < 200 && deliveries().size() < 4; ++n) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(deliveries().size(), 4u);
  EXPECT_EQ(receiver.Got().size(), 4u);

  // Sent again through C (the shared queue delivers it once more), a
  // notification triggered through B and read through A.
  const std::string again = *deliveries().begin();
  ApiReply resent = Api(in[2], "POST", "/api/deliveries/" + again + "/resend");
  EXPECT_EQ(resent.status, 200) << resent.raw;
  ApiReply made = Api(in[1], "POST", "/api/notifications",
                      R"({"kind":"payment","status":"SUCCESS","url":")" + receiver.Url() +
                          R"(","fields":{"merchantId":"M100"}})");
  ASSERT_EQ(made.status, 200) << made.raw;
  std::string madeId;
  for (const auto& [k, m] : made.body.members)
    if (k == "id")
      madeId = m.kind == utils::json::Kind::Number
                   ? std::to_string(static_cast<long long>(m.number))
                   : m.text;
  ASSERT_FALSE(madeId.empty()) << made.raw;
  EXPECT_EQ(Api(in[0], "GET", "/api/deliveries/" + madeId).status, 200);
  for (int n = 0; n < 200 && receiver.Got().size() < 6; ++n) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(receiver.Got().size(), 6u);
  EXPECT_EQ(deliveries().size(), 5u);
}

// The benchmark's shape, small: orders paid through three instances at
// once, one killed with SIGKILL in the middle; every acknowledged payment
// is notified at least once.
TEST_F(SharedSandboxes, AnInstanceKilledMidDeliveryLeavesItsNotificationsToTheOthers) {
  const std::string url = testsupport::PgCluster::Shared().NewDatabase();
  Receiver receiver(20ms);  // slow enough that the killed one dies holding leases
  std::vector<std::string> lease = {"--lease-ms", "1000"};
  Instance in[3] = {Start(url, lease), Start(url, lease), Start(url, lease)};
  for (const Instance& i : in) ASSERT_FALSE(i.gateway.empty());

  constexpr int kOrders = 90;
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::atomic<int> next{0};
  std::atomic<bool> killed{false};
  auto worker = [&] {
    for (int n; (n = next++) < kOrders;) {
      if (n == kOrders / 2 && !killed.exchange(true)) kill(in[0].program->Pid(), SIGKILL);
      models::PayOrder o = NewOrder("BARCODE", "K" + std::to_string(n));
      o.NotifyUrl = receiver.Url();
      bool ok = false;
      auto b = Ask<ops::Order>(in[n % 3], o, &ok);
      if (ok && b.Status == "SUCCESS") {
        std::lock_guard lock(mu);
        acknowledged.insert(b.PaymentOrderId);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  ASSERT_GE(acknowledged.size(), static_cast<std::size_t>(kOrders / 2));

  std::map<std::string, int> seen;  // paymentOrderId -> attempts that reached the receiver
  auto missing = [&] {
    seen.clear();
    for (const auto& s : receiver.Got()) seen[OrderOf(s)]++;
    std::size_t n = 0;
    for (const auto& id : acknowledged) n += seen.count(id) == 0;
    return n;
  };
  for (int n = 0; n < 200 && missing() > 0; ++n) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(missing(), 0u);
  int duplicates = 0;
  for (const auto& [id, count] : seen) duplicates += count - 1;
  std::printf("acknowledged %zu payments, %zu notifications, %d duplicates\n", acknowledged.size(),
              receiver.Got().size(), duplicates);
}

TEST_F(SharedSandboxes, ADatabaseRestartFailsWhatCannotBeStoredAndIsSurvived) {
  testsupport::PgCluster& cluster = testsupport::PgCluster::Shared();
  const std::string url = cluster.NewDatabase();
  Instance i = Start(url);
  ASSERT_FALSE(i.gateway.empty());
  auto first = Ask<ops::Order>(i, NewOrder("CASHIER", "R1"));
  ASSERT_EQ(first.Status, "REDIRECT");

  ASSERT_TRUE(cluster.Stop());
  bool ok = false;
  auto refused = Ask<ops::Order>(i, NewOrder("CASHIER", "R2"), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(refused.Status, "FAILED");
  EXPECT_EQ(refused.ErrorMsg.rfind("sandbox state not stored, try again (", 0), 0u)
      << refused.ErrorMsg;
  EXPECT_EQ(refused.PaymentOrderId, "");
  EXPECT_EQ(PostPage(i.pages + "/pay/" + first.PaymentOrderId).status, 503);
  // The control API tells the same: nothing read, nothing kept.
  ApiReply pay = Api(i, "POST", "/api/orders/" + first.PaymentOrderId + "/pay");
  EXPECT_EQ(pay.status, 503) << pay.raw;
  EXPECT_EQ(pay.Text("error").rfind("sandbox state not stored, try again (", 0), 0u) << pay.raw;
  EXPECT_EQ(Api(i, "GET", "/api/orders").status, 503);
  EXPECT_EQ(Api(i, "GET", "/api/orders/" + first.PaymentOrderId).status, 503);
  EXPECT_EQ(Api(i, "GET", "/api/switches").status, 503);
  EXPECT_EQ(Api(i, "PUT", "/api/switches/answer", R"({"status":"INIT"})").status, 503);
  ASSERT_TRUE(cluster.Start());

  // Connected again; nothing of the refused request was kept.
  EXPECT_EQ(Ask<ops::Order>(i, NewOrder("CASHIER", "R2")).Status, "REDIRECT");
  EXPECT_EQ(Ask<ops::Query>(i, models::QueryOrder{"M100", "R1", ""}).Status, "INIT");
  ApiReply switches = Api(i, "GET", "/api/switches");
  ASSERT_EQ(switches.status, 200) << switches.raw;
  EXPECT_EQ(switches.raw.find(R"("status":"INIT")"), std::string::npos) << switches.raw;
  EXPECT_TRUE(i.program->Running());
}

// A TLS handshake by the command-line client with these options; true when
// it completed.
bool Handshake(const std::string& gateway, const std::string& caPem, const std::string& options) {
  std::string port = gateway.substr(gateway.rfind(':') + 1);
  std::string cmd = "timeout 10 openssl s_client -connect 127.0.0.1:" + port + " -CAfile '" +
                    caPem + "' " + options + " </dev/null >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST_F(SharedSandboxes, TlsOffersOnlyForwardSecretAeadSuites) {
  // The test CA's server key is ECDSA; an RSA one shows that RSA key
  // exchange is refused too, not merely impossible.
  const std::string rsaKey = dir_.Join("rsa.key.pem"), rsaCert = dir_.Join("rsa.pem");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                         " -keyout '" +
                         rsaKey + "' -out '" + rsaCert + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  Instance ec = Start("memory");
  Instance rsa = Start("memory", {"--cert", rsaCert, "--key", rsaKey});
  ASSERT_FALSE(ec.gateway.empty());
  ASSERT_FALSE(rsa.gateway.empty());
  struct Case {
    const Instance* at;
    const char* options;
    bool completes;
  };
  const Case cases[] = {
      {&ec, "-tls1_3", true},
      {&rsa, "-tls1_3", true},
      {&ec, "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {&ec, "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {&rsa, "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", true},
      {&rsa, "-tls1_2 -cipher AES128-GCM-SHA256", false},  // RSA key exchange
      {&rsa, "-tls1_2 -cipher AES256-SHA", false},         // RSA key exchange, CBC
      {&rsa, "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", false},
      {&rsa, "-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", false},  // CBC
      {&ec, "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", false},
      {&rsa, "-tls1_2 -cipher DHE-RSA-AES128-SHA", false},
      {&rsa, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},  // an old protocol
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Handshake(c.at->gateway, c.at == &rsa ? rsaCert : tls_.caPem, c.options), c.completes)
        << (c.at == &rsa ? "RSA " : "ECDSA ") << c.options;
  }
}

}  // namespace
