// The built sandbox program against the console's own handlers: the
// console's route table runs in-process on a loopback server, pointed at the
// sandbox's TLS listener, and every form goes through it as a browser would
// send it. The reports it writes are the ones the operator reads, so this is
// where the failure switches are shown to reach the console's branches.
#include "support/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "gomod/App.hpp"
#include "support/console_routes.hpp"
#include "support/keys.hpp"
#include "support/rawhttp.hpp"
#include "web/client.hpp"

// Runs the built program as a child process and checks it from outside, by the text of its
// answers, its printed lines and its exit status. The fixture starts the program on ports the
// system picks, reads the two addresses from its output, and only then starts the console routes,
// whose environment and working directory must already be in place. The long flow test is one
// chain: the ids and verification codes gained in early steps feed the later ones, so its steps
// cannot be reordered freely. The last test uses no fixture and starts one program per bad
// configuration.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sandbox program with these flags.
class Program : public testsupport::Program {
 public:
  // Tests give only flags and NAME=value environment entries; the path of the binary is fixed here
  // by the build's QP_SANDBOX_BIN.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
      : testsupport::Program(QP_SANDBOX_BIN, args, extraEnv) {}
};

std::string Escape(const std::string& s) { return base::PercentEscape(s); }

using Form = std::vector<std::pair<std::string, std::string>>;

// Sends the fields in the order given and returns whatever answer came. An HTTP error status is no
// failure here, as callers compare statuses such as 404 themselves; a failed exchange is recorded
// as a non-fatal failure and the test goes on with the response as it stands.
web::ClientResponse Post(const std::string& url, const Form& form) {
  web::ClientRequest req;
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The separator is left out while the body is still empty, so {amount, 40}, {orderId, R1}
  // becomes amount=40&orderId=R1. Names and values are both escaped, which keeps the quotes and
  // braces of productDetails from breaking the form.
  for (const auto& [k, v] : form)
    req.body += (req.body.empty() ? "" : "&") + Escape(k) + "=" + Escape(v);
  web::ClientResponse resp;
  web::ClientResult r = web::Do(req, resp);
  EXPECT_FALSE(r.err) << url << ": " << r.err.Message();
  return resp;
}

// Drops the status, so callers must look for text that only the expected page holds.
std::string Get(const std::string& url) {
  web::ClientRequest req;
  req.method = "GET";
  req.url = url;
  web::ClientResponse resp;
  EXPECT_FALSE(web::Do(req, resp).err) << url;
  return resp.body;
}

// copy_file does not create missing directories, so the parents of the target come first.
void Copy(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A program started with throwaway keys, and the console's routes in this
// process pointed at it from a working directory that holds the console's
// key files.
class ProgramTest : public ::testing::Test {
 protected:
  // The program is told this name by flag and finds the key store password in the variable, so the
  // password itself is not on the command line.
  static constexpr const char* kPasswordEnv = "QP_SANDBOX_TEST_PASSWORD";

  // The order matters: keys before the program that loads them, the program before the variables
  // that carry its address, variables and working directory before the console. A failed ASSERT
  // returns early with oldCwd_ empty and console_ null, and TearDown copes with both.
  void SetUp() override {
    fs::create_directories(dir_.Join("keys"));
    fs::create_directories(dir_.Join("tls"));
    keys_ = testsupport::MakeKeys(dir_.Join("keys"));
    tls_ = testsupport::MakeTls(dir_.Join("tls"));
    fs::path tree = dir_.Join("tree");
    // The console's side mirrors the program's flags: it holds the merchant's key store and the
    // gateway's certificate, while the program gets the gateway's key store and the merchant's
    // certificate. Swapping either would break signing and decryption between them.
    Copy(keys_.merchantPfx, tree / "src/velmora_onlinequickpay/package/client.pfx");
    Copy(keys_.gateway.certDer, tree / "src/velmora_onlinequickpay/package/velmora.cer");

    // Port 0 lets the system choose free ports, so parallel runs do not collide. Retries start at
    // 20 ms to keep the test short, while the 300 ms refund delay leaves time to see a refund
    // still waiting before it completes.
    program_ = std::make_unique<Program>(
        std::vector<std::string>{"--listen",
                                 "127.0.0.1:0",
                                 "--pages",
                                 "127.0.0.1:0",
                                 "--cert",
                                 tls_.serverPem,
                                 "--key",
                                 tls_.serverKeyPem,
                                 "--gateway-key",
                                 keys_.gatewayPfx,
                                 "--merchant-cert",
                                 keys_.merchant.certDer,
                                 "--password-env",
                                 kPasswordEnv,
                                 "--retry-base-ms",
                                 "20",
                                 "--max-attempts",
                                 "3",
                                 "--refund-delay-ms",
                                 "300",
                                 "--allowed-hosts",
                                 "sandbox.test",
                                 "--state",
                                 dir_.Join("state.sqlite"),
                                 "--inspector-journal",
                                 dir_.Join("inbound.sqlite")},
        std::vector<std::string>{std::string(kPasswordEnv) + "=" + keys_.password});
    // WaitFor gives the match and its groups, so element 1 is the address alone; an empty result
    // means the line did not come, and the program's output is then the best explanation.
    std::vector<std::string> g =
        program_->WaitFor(R"(sandbox: gateway (https://127\.0\.0\.1:\d+))");
    ASSERT_FALSE(g.empty()) << program_->Output();
    gateway_ = g[1];
    // The closing slash stands outside the group, so pages_ ends at the port and paths such as
    // "/switch" can be appended directly.
    std::vector<std::string> p =
        program_->WaitFor(R"(sandbox: dashboard (http://127\.0\.0\.1:\d+)/)");
    ASSERT_FALSE(p.empty()) << program_->Output();
    pages_ = p[1];

    Save("QUICKPAY_API_BASE", gateway_);
    Save("QUICKPAY_PFX_PASSWORD", keys_.password);
    Save("SSL_CERT_FILE", tls_.caPem);
    // Set only just before the change of directory: a non-empty value tells TearDown there is
    // something to go back to. The child was started earlier and keeps the old directory.
    oldCwd_ = fs::current_path();
    fs::current_path(tree);
    console_ = std::make_unique<testsupport::LoopbackServer>(testsupport::DefaultConsoleRoutes());
    consoleUrl_ = "http://127.0.0.1:" + std::to_string(console_->Port());
  }

  // Also runs after a failed SetUp. The console stops first, since its handlers depend on the
  // directory, the variables and the running program that are taken away after it.
  void TearDown() override {
    console_.reset();
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
    // Entries are restored front to back, so a name may be saved once per test: a second entry
    // would hold the test's own value and be written last.
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    program_.reset();
  }

  // Copies the old value before setenv, which may invalidate the pointer getenv returned. An unset
  // variable is kept as nullopt, apart from an empty one, so that it is unset again afterwards.
  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  // The console's report for a form posted to one of its routes.
  std::string Console(const std::string& route, const Form& form) {
    return Post(consoleUrl_ + route, form).body;
  }

  // Reads the six digits from the program's output, as no answer to the console carries them. The
  // text is spliced into a regular expression and so must hold no special characters. The code
  // stays a string to keep leading zeros.
  std::string Code(const std::string& what) {
    std::vector<std::string> m = program_->WaitFor("kaptcha: (\\d{6}) for " + what);
    EXPECT_FALSE(m.empty()) << what;
    return m.empty() ? "" : m[1];
  }

  // One form serves all payment modes. The remark carries the "sandbox:" markers that choose a
  // failure, and bindCardId_ is empty until the binding step has filled it.
  Form Order(const std::string& requestId, const std::string& mode,
             const std::string& remark = "") {
    return {{"merchantId", "M100"},
            {"orderAmount", "100.00"},
            {"orderCurrency", "CNY"},
            {"requestId", requestId},
            {"notifyUrl", consoleUrl_ + "/notify"},
            {"callbackUrl", consoleUrl_ + "/callback"},
            {"remark", remark},
            {"paymentModeCode", mode},
            {"productDetails", "[{\"name\":\"Pen\",\"quantity\":\"1\",\"amount\":\"100.00\"}]"},
            {"payerName", "Ann"},
            {"authCode", "130000"},
            {"merchantUserId", "U7"},
            {"bindCardId", bindCardId_}};
  }

  // Waits until the dashboard shows n deliveries and none pending.
  std::string SettledDashboard(std::size_t n) {
    // Polls up to 300 times, 20 ms apart, about six seconds plus the requests. On running out it
    // still returns the last page, so the caller's checks fail on what was really shown.
    std::string html;
    for (int i = 0; i < 300; ++i) {
      html = Get(pages_ + "/");
      std::size_t shown = 0;
      // Counts resend labels, one per delivery listed; stepping one byte past each hit lets the
      // search move on.
      for (std::size_t at = 0; (at = html.find("重新发送", at)) != std::string::npos; ++at) ++shown;
      if (shown == n && html.find("待重试") == std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return html;
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the program
  // and the console that use its files.
  testsupport::TempDir dir_;
  testsupport::KeySet keys_;
  testsupport::TlsSet tls_;
  std::unique_ptr<Program> program_;
  std::string gateway_, pages_, consoleUrl_, bindCardId_;
  fs::path oldCwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<testsupport::LoopbackServer> console_;
};

// Looks at position 0 only. An empty prefix matches every string, so an expected empty reply needs
// its own check.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Request ids link the steps: R1 to R17 come from the case table, F1 and F2 are refunds of R1.
// Removing or moving a step changes the delivery count expected at the end.
TEST_F(ProgramTest, EveryFlowThroughTheConsole) {
  // Card binding, with a wrong code first.
  std::string bound = Console("/bindCard", {{"merchantId", "M100"},
                                            {"merchantUserId", "U7"},
                                            {"phoneNumber", "1390022"},
                                            {"bankCardNumber", "6217000011112222"},
                                            {"name", "Ann"},
                                            {"idCardNum", ""},
                                            {"validTerm", ""},
                                            {"bankCardCvv", ""}});
  ASSERT_TRUE(StartsWith(bound, "请求成功:SUCCESS\n绑卡状态:WAIT_CONFIRM\nresponse:{")) << bound;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(bound, id, std::regex("\"bindCardId\":\"(BC\\d+)\"")));
  // Kept in the fixture so that every later Order form names this card.
  bindCardId_ = id[1];
  std::string code = Code("binding " + bindCardId_);
  // The wrong code is 000000, or 000001 in the one case where the real code is 000000, so it can
  // never be right by chance.
  Form confirm = {{"merchantId", "M100"},
                  {"merchantUserId", "U7"},
                  {"bindCardId", bindCardId_},
                  {"kaptchaCode", code == "000000" ? "000001" : "000000"}};
  EXPECT_TRUE(StartsWith(
      Console("/bindCardConfirm", confirm),
      "请求错误:FAILED\n绑卡状态:WAIT_CONFIRM\n错误信息:wrong verification code\nresponse:{"));
  // Relies on kaptchaCode being the last field of the form. The wrong attempt left the binding
  // waiting, so the same code still confirms it.
  confirm.back().second = code;
  EXPECT_TRUE(StartsWith(Console("/bindCardConfirm", confirm),
                         "请求成功:SUCCESS\n绑卡状态:SUCCESS\nresponse:{"));

  // The dashboard's switch, over the pages listener, on the next answer.
  EXPECT_EQ(
      Post(pages_ + "/switch", {{"target", "answer"}, {"envelope", "none"}, {"status", "INIT"}})
          .status,
      200);
  Form query = {{"merchantId", "M100"}, {"merchantUserId", "U7"}, {"bindCardId", bindCardId_}};
  // The switch changes only the envelope's status: the binding itself still reads SUCCESS.
  EXPECT_TRUE(StartsWith(Console("/bindCardQuery", query),
                         "请求错误:INIT\n绑卡状态:SUCCESS\n错误信息:\nresponse:{"));
  // The same query again shows that the switch was used up by one answer.
  EXPECT_TRUE(StartsWith(Console("/bindCardQuery", query),
                         "请求成功:SUCCESS\n绑卡状态:SUCCESS\nresponse:{"));

  // The order's report branches, by payment mode and by remark marker.
  struct Case {
    std::string mode, remark, report;  // report: its start; "" for an empty reply
  };
  const std::string page = pages_ + "/pay/PO";
  // Position decides the request id, so order matters: the first row must be CASHIER because R1 is
  // paid on its page below, and PROTOCOL must stay seventh because its receipt names R7.
  const Case cases[] = {
      {"CASHIER", "", "{\"type\":\"url\",\"val\":\"" + page},
      {"JSAPI", "", "返回JSAPI字符串内容\n{\"paymentOrderId\":\"PO"},
      {"SCAN", "", "{\"type\":\"code\",\"val\":\"" + page},
      {"APP", "", "返回APP字符串内容\n{"},
      {"MINIAPP", "", "返回JSAPI字符串内容\n{"},
      {"BARCODE", "", "成功返回内容\n{"},
      {"PROTOCOL", "", "返回协议支付内容\n{"},
      {"NONE", "", "失败:FAILED"},
      {"CASHIER", "sandbox:badsign", "验签异常!"},
      {"CASHIER", "sandbox:unsigned", "{\"merchantId\":\"M100\""},
      {"CASHIER", "sandbox:emptykey", "NO Data"},
      {"CASHIER", "sandbox:nokey", ""},
      {"CASHIER", "sandbox:notjson", ""},
      {"SCAN", "sandbox:http500", "{\"type\":\"code\",\"val\":\"" + page},
      {"CASHIER", "sandbox:status=FAIL", "失败:FAIL"},
      {"CASHIER", "sandbox:status=success", "失败:success"},
      {"CASHIER", "sandbox:status=SUCCESS", "成功返回内容\n{"},
  };
  int n = 0;
  std::string cashier, protocol;
  for (const auto& c : cases) {
    std::string rid = "R" + std::to_string(++n);
    std::string report = Console("/order", Order(rid, c.mode, c.remark));
    // An empty expectation demands an empty reply, since as a prefix it would accept anything.
    EXPECT_TRUE(c.report.empty() ? report.empty() : StartsWith(report, c.report))
        << c.mode << " " << c.remark << ": " << report;
    if (rid == "R1") cashier = report;
    if (c.mode == "PROTOCOL") protocol = report;
  }
  // R1 is already taken by the first case, so a second order under that id is refused.
  EXPECT_TRUE(StartsWith(Console("/order", Order("R1", "CASHIER")), "失败:FAILED"));

  // The payer pays on the sandbox's page and comes back to the console.
  std::smatch po;
  // The match points into the searched string, so that string must outlive it; a named variable is
  // used and not a temporary.
  ASSERT_TRUE(std::regex_search(cashier, po, std::regex("/pay/(PO\\d+)")));
  EXPECT_NE(Get(pages_ + "/pay/" + po[1].str()).find("<button>支付 100.00 CNY</button>"),
            std::string::npos);
  // The client follows the redirect after payment, so this body is the console's callback page and
  // not the sandbox's.
  web::ClientResponse back = Post(pages_ + "/pay/" + po[1].str(), {});
  EXPECT_EQ(back.body, "商户号：M100\n订单号：R1");
  EXPECT_TRUE(StartsWith(Console("/query", {{"merchantId", "M100"}, {"requestId", "R1"}}),
                         "订单状态成功\n{"));
  // R2 was ordered but never paid, the counterpart to R1.
  EXPECT_TRUE(StartsWith(Console("/query", {{"merchantId", "M100"}, {"requestId", "R2"}}),
                         "订单状态异常\n{"));

  // The protocol payment, completed with its code.
  ASSERT_TRUE(std::regex_search(protocol, po, std::regex("\"paymentOrderId\":\"(PO\\d+)\"")));
  std::string payCode = Code("payment " + po[1].str());
  EXPECT_TRUE(StartsWith(Console("/receiptPayment", {{"merchantId", "M100"},
                                                     {"requestId", "R7"},
                                                     {"paymentOrderId", po[1].str()},
                                                     {"kaptchaCode", payCode}}),
                         "支付成功:SUCCESS\nresponse:{"));

  // Refund of the paid order: INIT, then SUCCESS.
  Form refund = {{"merchantId", "M100"},
                 {"requestId", "F1"},
                 {"amount", "40"},
                 {"orderId", "R1"},
                 {"notifyUrl", consoleUrl_ + "/refundNotify"},
                 {"remark", ""}};
  // A fresh refund answers INIT, which the console reports as an abnormal submission although the
  // refund was accepted and is pending.
  EXPECT_TRUE(StartsWith(Console("/refund", refund), "退款提交异常\n{"));
  EXPECT_TRUE(StartsWith(Console("/refundQuery", {{"merchantId", "M100"}, {"requestId", "F1"}}),
                         "退款待处理\n{"));
  std::string done;
  // Up to 100 tries 20 ms apart give at least two seconds for a delay of 300 ms.
  for (int i = 0; i < 100 && !StartsWith(done, "退款成功\n"); ++i) {
    std::this_thread::sleep_for(20ms);
    done = Console("/refundQuery", {{"merchantId", "M100"}, {"requestId", "F1"}});
  }
  EXPECT_TRUE(StartsWith(done, "退款成功\n{")) << done;
  EXPECT_TRUE(StartsWith(Console("/refundQuery", {{"merchantId", "M100"}, {"requestId", "F9"}}),
                         "退款异常\n{"));
  // Fields are changed by position: 1 is requestId and 5 is remark. F1 took 40 of the 100.00 paid,
  // so another 40 still fits in the remaining 60.
  refund[1].second = "F2";
  refund[5].second = "sandbox:unsigned";
  // Only the answer lacks its signature; the refund is still made and its notification counts
  // below.
  EXPECT_TRUE(StartsWith(Console("/refund", refund), "退款异常\n{"));

  // Notifications of the three payments and two refunds: the console
  // acknowledged every one of them.
  std::string html = SettledDashboard(5);
  std::size_t delivered = 0;
  // The angle brackets make the label match only as an element's whole text.
  for (std::size_t at = 0; (at = html.find(">已送达<", at)) != std::string::npos; ++at) ++delivered;
  EXPECT_EQ(delivered, 5u) << program_->Output();
  EXPECT_NE(html.find("应答 &#34;SUCCESS&#34;（已接受）"), std::string::npos);
}

TEST_F(ProgramTest, ServesPagesOnBothListenersAndStopsOnSigterm) {
  EXPECT_NE(Get(pages_ + "/").find("<h1>快捷支付沙箱网关</h1>"), std::string::npos);
  EXPECT_NE(Get(gateway_ + "/").find("<h1>快捷支付沙箱网关</h1>"), std::string::npos);
  // The pages listener does not serve the gateway's operations.
  web::ClientResponse r = Post(pages_ + "/onlinePay/order", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(program_->Stop(), 0) << program_->Output();
  // Checked after the stop, so the lines printed during shutdown are covered too.
  EXPECT_EQ(program_->Output().find(keys_.password), std::string::npos);
}

// Uses hand-written requests because the Host and Origin headers must be set to values the
// ordinary client would not send.
TEST_F(ProgramTest, RefusesRequestsFromTheWrongPlace) {
  // The last colon precedes the port: the earlier one belongs to "http:".
  const auto port = static_cast<std::uint16_t>(std::stoi(pages_.substr(pages_.rfind(':') + 1)));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // An empty origin leaves the header out altogether, which differs from sending it empty.
  auto post = [&](const std::string& path, const std::string& host_header,
                  const std::string& origin) {
    std::string body = "id=1";
    return testsupport::RoundTrip(
        port, "POST " + path + " HTTP/1.1\r\nHost: " + host_header +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
                  (origin.empty() ? "" : "Origin: " + origin + "\r\n") +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  auto get = [&](const std::string& host_header) {
    return testsupport::RoundTrip(port, "GET / HTTP/1.1\r\nHost: " + host_header + "\r\n\r\n");
  };
  // A name the sandbox was not told about (DNS rebinding) is refused, with the flag that allows it.
  auto rebound = get("rebound.example:" + std::to_string(port));
  EXPECT_EQ(rebound.status, 403);
  EXPECT_NE(rebound.body.find("--allowed-hosts"), std::string::npos) << rebound.body;
  EXPECT_EQ(get("sandbox.test:" + std::to_string(port)).status, 200);
  EXPECT_EQ(get("localhost:" + std::to_string(port)).status, 200);
  // Gateway paths take any Host (on this listener they are not served).
  EXPECT_EQ(post("/onlinePay/order", "gateway.example", "").status, 404);
  // Actions from another site's page are refused; the sandbox's own pages may act.
  for (const std::string path : {"/switch", "/resend", "/pay/P1"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(post(path, host, "http://evil.example").status, 403);
  }
  EXPECT_EQ(post("/switch", host, "http://" + host).status, 303);
  // A request without Origin, as command-line tools send, is accepted as well.
  EXPECT_EQ(post("/switch", host, "").status, 303);
}

TEST(ProgramStart, RefusesToStartOnKeysThatCannotServe) {
  testsupport::TempDir dir;
  const testsupport::KeySet& keys = testsupport::SharedKeys();
  testsupport::TlsSet tls = testsupport::MakeTls(dir);
  // Text with a PEM header, where the flag expects binary DER.
  const std::string pem = dir.Write("not.der", "-----BEGIN CERTIFICATE-----\n");
  // Does nothing but occupy a port, so that the "port taken" case has one to collide with.
  testsupport::LoopbackServer taken([](web::ResponseWriter&, const web::Request&) {});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string password;  // "" leaves the variable unset
    int status;
    std::string says;
  };
  // A complete set of flags that is valid apart from the missing password, so each case built on
  // it has a single reason to fail.
  std::vector<std::string> base = {"--listen",
                                   "127.0.0.1:0",
                                   "--pages",
                                   "127.0.0.1:0",
                                   "--cert",
                                   tls.serverPem,
                                   "--key",
                                   tls.serverKeyPem,
                                   "--gateway-key",
                                   keys.gatewayPfx,
                                   "--merchant-cert",
                                   keys.merchant.certDer,
                                   "--password-env",
                                   "QP_SANDBOX_START_PW",
                                   "--state",
                                   "memory",
                                   "--inspector-journal",
                                   "off"};
  // Appends to a copy, leaving base intact for the next case. A flag given twice takes its last
  // value, which is how a case replaces one of the base flags.
  auto with = [&base](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // The exit status tells the kinds apart: 0 for help, 2 for a flag that is unknown or has a bad
  // value, 1 for well-formed flags with which the program cannot start.
  const Case cases[] = {
      {"help", {"--help"}, "", 0, "--refund-delay-ms"},
      {"unknown flag", {"--bogus"}, "", 2, "flag provided but not defined: --bogus"},
      {"bad number", with({"--max-attempts", "0"}), keys.password, 2, "--max-attempts"},
      {"negative answer delay", with({"--answer-delay-ms", "-1"}), keys.password, 2,
       "invalid value \"-1\" for flag --answer-delay-ms"},
      {"no write time limit", with({"--write-timeout-s", "0"}), keys.password, 2,
       "invalid value \"0\" for flag --write-timeout-s"},
      {"no password", base, "", 1, "QP_SANDBOX_START_PW is not set"},
      {"wrong password", base, "999999x", 1, "gateway key store"},
      {"merchant certificate in PEM", with({"--merchant-cert", pem}), keys.password, 1,
       "public key error"},
      {"TLS key of another certificate", with({"--key", tls.caKeyPem}), keys.password, 1,
       "TLS key " + tls.caKeyPem},
      {"port taken", with({"--pages", "127.0.0.1:" + std::to_string(taken.Port())}), keys.password,
       1, "listen"},
      {"state unreachable", with({"--state", "postgresql:///none?host=/nonexistent-qp"}),
       keys.password, 1,
       "quickpay-sandbox: state postgresql:///none?host=/nonexistent-qp cannot be reached ("},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env;
    if (!c.password.empty()) env.push_back("QP_SANDBOX_START_PW=" + c.password);
    Program p(c.args, env);
    int status = p.Wait();
    std::string out = p.Output();
    EXPECT_EQ(status, c.status) << c.name << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
    // Searching for an empty string succeeds at position 0, so without this guard the cases
    // without a password would fail.
    if (!c.password.empty()) {
      EXPECT_EQ(out.find(c.password), std::string::npos) << c.name;
    }
  }
}

}  // namespace
