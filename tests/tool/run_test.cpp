// quickpay-tool run: scenario files of the test's own against a sandbox the
// test starts (throwaway keys, free loopback ports), and the sandbox actions
// against a small server that speaks the control API's contract.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/keys.hpp"
#include "support/paths.hpp"
#include "support/program.hpp"
#include "support/recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPasswordEnv = "QP_RUN_TEST_PASSWORD";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Ran {
  int status = -1;
  std::string out, err;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The sandbox's pages and the console's forms are read from the
    // repository root, as both programs expect.
    ASSERT_EQ(chdir(testsupport::SourceDir().c_str()), 0);
    dir_ = new testsupport::TempDir();
    fs::create_directories(dir_->Join("keys"));
    fs::create_directories(dir_->Join("tls"));
    keys_ = new testsupport::KeySet(testsupport::MakeKeys(dir_->Join("keys")));
    tls_ = new testsupport::TlsSet(testsupport::MakeTls(dir_->Join("tls")));
    sandbox_ = new testsupport::Program(QP_SANDBOX_BIN,
                                        {"--listen",
                                         "127.0.0.1:0",
                                         "--pages",
                                         "127.0.0.1:0",
                                         "--cert",
                                         tls_->serverPem,
                                         "--key",
                                         tls_->serverKeyPem,
                                         "--gateway-key",
                                         keys_->gatewayPfx,
                                         "--merchant-cert",
                                         keys_->merchant.certDer,
                                         "--password-env",
                                         kPasswordEnv,
                                         "--retry-base-ms",
                                         "100",
                                         "--max-attempts",
                                         "3",
                                         "--refund-delay-ms",
                                         "300",
                                         "--state",
                                         dir_->Join("state.sqlite"),
                                         "--inspector-journal",
                                         dir_->Join("inbound.sqlite")},
                                        {std::string(kPasswordEnv) + "=" + keys_->password});
    auto g = sandbox_->WaitFor("sandbox: gateway (https://[0-9.:]+)");
    auto d = sandbox_->WaitFor("sandbox: dashboard (http://[0-9.:]+)/");
    ASSERT_EQ(g.size(), 2u) << sandbox_->Output();
    ASSERT_EQ(d.size(), 2u) << sandbox_->Output();
    gateway_ = g[1];
    dashboard_ = d[1];
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    delete tls_;
    delete keys_;
    delete dir_;
  }

  // A scenario file of this test.
  std::string File(const std::string& name, const std::string& text) {
    return dir_->Write("scenarios/" + name, text);
  }

  // The tool's run with the test's keys; args come before the files.
  Ran Run(const std::vector<std::string>& files, const std::string& args = "",
          const std::string& env = "") {
    std::string cmd = "QUICKPAY_PFX_PASSWORD=" + Quote(keys_->password) +
                      " SSL_CERT_FILE=" + Quote(tls_->caPem) + " " + env + " " + QP_TOOL_BIN +
                      " run --pfx " + Quote(keys_->merchantPfx) + " --cer " +
                      Quote(keys_->gateway.certDer) + " --api-base " + gateway_ + " --control " +
                      dashboard_ + " " + args;
    for (const auto& f : files) cmd += " " + Quote(f);
    cmd += " > " + Quote(dir_->Join("out.txt")) + " 2> " + Quote(dir_->Join("err.txt"));
    Ran r;
    int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = testsupport::ReadFile(dir_->Join("out.txt"));
    r.err = testsupport::ReadFile(dir_->Join("err.txt"));
    return r;
  }

  // Requests the sandbox has answered so far.
  static int Answered() { return Count(sandbox_->Output(), "gateway: /"); }

  static testsupport::TempDir* dir_;
  static testsupport::KeySet* keys_;
  static testsupport::TlsSet* tls_;
  static testsupport::Program* sandbox_;
  static std::string gateway_, dashboard_;
};
testsupport::TempDir* RunTest::dir_ = nullptr;
testsupport::KeySet* RunTest::keys_ = nullptr;
testsupport::TlsSet* RunTest::tls_ = nullptr;
testsupport::Program* RunTest::sandbox_ = nullptr;
std::string RunTest::gateway_, RunTest::dashboard_;

constexpr const char* kBind = R"(name: binding
defaults: {merchantId: M-RUN}
steps:
  - name: bind
    op: bindCard
    fields:
      merchantUserId: ${USER_ID:-run-user}
      phoneNumber: "13800138000"
      bankCardNumber: "6222020200112233445"
      name: test
    expect:
      status: SUCCESS
      fields: {bindStatus: WAIT_CONFIRM, bindCardId: {present: true}, errorMsg: {absent: true}}
  - name: code
    sandbox: code
    binding: ${bind.bindCardId}
  - name: confirm
    op: bindCardConfirm
    fields:
      merchantUserId: ${bind.merchantUserId}
      bindCardId: ${bind.bindCardId}
      kaptchaCode: ${code.code}
    expect: {status: SUCCESS, signature: good, http: "200"}
  - op: unbindCard
    fields: {merchantUserId: "${bind.merchantUserId}", bindCardId: "${bind.bindCardId}"}
    expect: {status: SUCCESS, fields: {bindStatus: {pattern: "^UNB"}}}
)";

TEST_F(RunTest, PassingFileRunsEveryStepAndSaysSo) {
  Ran r = Run({File("pass.yaml", kBind)}, "", "USER_ID=run-pass");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("binding: ok   1/4 bind (bindCard)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("binding: ok   4/4 unbindCard"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4 steps: 4 passed, 0 failed, 0 could not run, 0 skipped"),
            std::string::npos)
      << r.out;
  // Card data masked as the journal masks it, the password nowhere.
  EXPECT_EQ(r.out.find("6222020200112233445"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find(keys_->password), std::string::npos);
}

TEST_F(RunTest, JsonIsYamlToo) {
  Ran r = Run({File("pass.json", R"({"defaults": {"merchantId": "M-JSON"},
  "steps": [{"op": "order", "fields": {"orderAmount": "1.00", "paymentModeCode": "SCAN"},
             "expect": {"status": "SUCCESS", "fields": {"scanCode": {"pattern": "/pay/"}}}}]})")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A failed expectation: exit 4, the step's line says what was seen, the rest
// is skipped; the reports say the same (JUnit with failure and skipped).
TEST_F(RunTest, FailedExpectationStopsTheFileAndIsReported) {
  std::string junit = dir_->Join("fail.xml"), json = dir_->Join("fail.json");
  Ran r = Run({File("fail.yaml", R"(name: failing
steps:
  - name: bind
    op: bindCard
    fields: {merchantId: M-F, merchantUserId: u-fail, phoneNumber: "13800138000",
             bankCardNumber: "6222020200112233445", name: t}
    expect: {fields: {bankCardNumber: "6222020200112233440"}}
  - sandbox: code
    binding: ${bind.bindCardId}
)")},
              "--junit " + Quote(junit) + " --json " + Quote(json));
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("failing: FAIL 1/2 bind (bindCard)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failing: skip 2/2 code (sandbox code)"), std::string::npos) << r.out;
  // The numbers in the message are masked as the journal masks card numbers.
  EXPECT_NE(
      r.out.find("bankCardNumber is \"622202*********3445\", expected \"622202*********3440\""),
      std::string::npos)
      << r.out;
  std::string xml = testsupport::ReadFile(junit);
  EXPECT_EQ(xml.find("6222020200112233445"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testsuites name=\"quickpay-tool run\" tests=\"2\" failures=\"1\" "
                     "errors=\"0\" skipped=\"1\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<failure message=\"bankCardNumber is"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<skipped message="), std::string::npos) << xml;
  std::string js = testsupport::ReadFile(json);
  EXPECT_NE(js.find("\"outcome\":\"failed\""), std::string::npos) << js;
  EXPECT_NE(js.find("\"outcome\":\"skipped\""), std::string::npos) << js;
  EXPECT_EQ(js.find("6222020200112233445"), std::string::npos) << js;
}

// JUnit XML as CI systems read it: well-formed and valid against the common
// schema's shape (testsuites / testsuite / testcase with failure, error or
// skipped), over files run side by side with -j.
TEST_F(RunTest, JunitReportIsValidAgainstTheSchema) {
  const std::string xsd = dir_->Write("junit.xsd", R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" elementFormDefault="qualified">
  <xs:element name="failure"><xs:complexType mixed="true"><xs:attribute name="type" type="xs:string"/><xs:attribute name="message" type="xs:string"/></xs:complexType></xs:element>
  <xs:element name="error"><xs:complexType mixed="true"><xs:attribute name="type" type="xs:string"/><xs:attribute name="message" type="xs:string"/></xs:complexType></xs:element>
  <xs:element name="skipped"><xs:complexType mixed="true"><xs:attribute name="message" type="xs:string"/></xs:complexType></xs:element>
  <xs:element name="testcase"><xs:complexType><xs:sequence>
    <xs:choice minOccurs="0" maxOccurs="unbounded"><xs:element ref="skipped"/><xs:element ref="error"/><xs:element ref="failure"/></xs:choice>
  </xs:sequence>
    <xs:attribute name="name" type="xs:string" use="required"/><xs:attribute name="classname" type="xs:string"/><xs:attribute name="time" type="xs:decimal"/>
  </xs:complexType></xs:element>
  <xs:element name="testsuite"><xs:complexType><xs:sequence><xs:element ref="testcase" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
    <xs:attribute name="name" type="xs:string" use="required"/><xs:attribute name="tests" type="xs:nonNegativeInteger" use="required"/>
    <xs:attribute name="failures" type="xs:nonNegativeInteger"/><xs:attribute name="errors" type="xs:nonNegativeInteger"/>
    <xs:attribute name="skipped" type="xs:nonNegativeInteger"/><xs:attribute name="time" type="xs:decimal"/>
    <xs:attribute name="timestamp" type="xs:dateTime"/><xs:attribute name="hostname" type="xs:string"/>
    <xs:attribute name="id" type="xs:string"/><xs:attribute name="file" type="xs:string"/>
  </xs:complexType></xs:element>
  <xs:element name="testsuites"><xs:complexType><xs:sequence><xs:element ref="testsuite" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
    <xs:attribute name="name" type="xs:string"/><xs:attribute name="tests" type="xs:nonNegativeInteger"/>
    <xs:attribute name="failures" type="xs:nonNegativeInteger"/><xs:attribute name="errors" type="xs:nonNegativeInteger"/>
    <xs:attribute name="skipped" type="xs:nonNegativeInteger"/><xs:attribute name="time" type="xs:decimal"/>
  </xs:complexType></xs:element>
</xs:schema>
)");
  std::string junit = dir_->Join("mixed.xml");
  Ran r = Run({File("a&b.yaml", R"(name: "quotes \" & <tags>"
steps:
  - op: query
    fields: {merchantId: M-J, requestId: "none"}
    expect: {status: FAILED, fields: {errorMsg: "order not found"}}
  - op: query
    fields: {merchantId: M-J, requestId: "none"}
    expect: {status: SUCCESS}
  - op: query
    fields: {merchantId: M-J, requestId: "none"}
)"),
               File("pass2.yaml", kBind)},
              "-j 2 --junit " + Quote(junit), "USER_ID=run-junit");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  std::string xml = testsupport::ReadFile(junit);
  EXPECT_EQ(Count(xml, "<testsuite "), 2) << xml;
  EXPECT_EQ(Count(xml, "<testcase "), 7) << xml;
  EXPECT_NE(xml.find("name=\"quotes &quot; &amp; &lt;tags&gt;\""), std::string::npos) << xml;
  if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
    int rc = std::system(("xmllint --noout --schema " + Quote(xsd) + " " + Quote(junit) + " 2>" +
                          Quote(dir_->Join("xmllint.txt")))
                             .c_str());
    EXPECT_EQ(rc, 0) << testsupport::ReadFile(dir_->Join("xmllint.txt")) << xml;
  }
}

// Invalid files: exit 2 with file, line, column and the reason; nothing is
// sent, not even the valid file given beside it.
TEST_F(RunTest, InvalidFilesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* text;
    const char* where;  // ":line:column: " and the start of the reason
  } cases[] = {
      {"not-yaml", "steps: [\n  - op: order\n", ":2:3: not valid YAML"},
      {"unknown-step", "steps:\n  - name: x\n", ":2:5: unknown step: it needs one of op"},
      {"unknown-op", "steps:\n  - op: orders\n", ":2:9: unknown operation \"orders\""},
      {"unknown-field", "steps:\n  - op: order\n    fields: {orderAmont: \"1\"}\n",
       ":3:14: unknown key \"orderAmont\" in the fields of order"},
      {"unknown-key", "steps:\n  - op: order\n    expects: {}\n",
       ":3:5: unknown key \"expects\" in an operation step"},
      {"unknown-answer-field", "steps:\n  - op: query\n    expect: {fields: {staus: x}}\n",
       ":3:23: unknown field \"staus\""},
      {"capture-no-step",
       "steps:\n  - op: query\n    fields: {requestId: \"${order.requestId}\"}\n",
       ":3:25: \"${order.requestId}\" names nothing: no step \"order\""},
      {"capture-no-field",
       "steps:\n  - op: order\n  - op: query\n    fields: {requestId: \"${order.reqId}\"}\n",
       ":4:25: \"${order.reqId}\" names nothing: step order has no field \"reqId\""},
      {"capture-later-step",
       "steps:\n  - op: query\n    fields: {requestId: \"${o.requestId}\"}\n  - name: o\n    op: "
       "order\n",
       ":3:25: \"${o.requestId}\" names nothing"},
      {"unset-variable",
       "steps:\n  - op: query\n    fields: {requestId: \"${QP_NOT_SET_ANYWHERE}\"}\n",
       ":3:25: environment variable QP_NOT_SET_ANYWHERE is not set"},
      {"bad-duration", "steps:\n  - wait: notification\n    within: 10 seconds\n",
       ":3:13: within \"10 seconds\" is not a duration"},
      {"bad-poll", "steps:\n  - op: query\n    poll: {every: fast}\n",
       ":3:19: poll.every \"fast\" is not a duration"},
      {"bad-pattern", "steps:\n  - op: query\n    expect: {status: {pattern: \"(\"}}\n",
       ":3:32: pattern \"(\" is not a regular expression"},
      {"bad-signature", "steps:\n  - op: query\n    expect: {signature: fine}\n",
       ":3:25: expect.signature \"fine\" is none of"},
      {"unknown-action", "steps:\n  - sandbox: refund\n",
       ":2:14: unknown sandbox action \"refund\""},
      {"action-missing-param", "steps:\n  - sandbox: pay\n",
       ":2:14: the sandbox action pay needs order"},
      {"no-steps", "name: empty\n", ":1:1: the scenario needs steps"},
  };
  const std::string good = File("good.yaml", kBind);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Answered();
    const std::string file = File(std::string(c.name) + ".yaml", c.text);
    Ran r = Run({good, file});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(file + c.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Answered(), before);
  }
}

// A gateway that does not answer: the step could not run (exit 3), in the
// JUnit report as an error.
TEST_F(RunTest, UnreachableGatewayCouldNotRun) {
  std::string junit = dir_->Join("down.xml");
  Ran r = Run({File("down.yaml", "steps:\n  - op: query\n  - op: query\n")},
              "--api-base https://127.0.0.1:1 --junit " + Quote(junit));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("down: ERR  1/2 query"), std::string::npos) << r.out;
  std::string xml = testsupport::ReadFile(junit);
  EXPECT_NE(xml.find("<error message=\"Post &quot;https://127.0.0.1:1/onlinePay/query&quot;"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("type=\"could not run\""), std::string::npos) << xml;

  // A key store that cannot be read: nothing can be signed.
  r = Run({File("nokeys.yaml", "steps:\n  - op: query\n")}, "--pfx /nonexistent/client.pfx");
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("nokeys: ERR  1/1 query"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/nonexistent/client.pfx"), std::string::npos) << r.out;
}

// A wait that sees nothing within its limit fails with what it waited for;
// a wait that sees a notification reports how it was answered.
TEST_F(RunTest, WaitsTimeOutAndNotificationsAreChecked) {
  Ran r = Run({File("timeout.yaml", R"(name: timeout
defaults: {merchantId: M-W}
steps:
  - name: order
    op: order
    fields: {orderAmount: "1.00", paymentModeCode: SCAN}
  - wait: notification
    kind: payment
    within: 300ms
)")});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("no payment notification within 300 ms (0 arrived for this scenario)"),
            std::string::npos)
      << r.out;

  // Paid: the notification comes to the runner's own notifyUrl and is
  // checked; one that does not match is passed over.
  r = Run({File("paid.yaml", R"(name: paid
defaults: {merchantId: M-W}
steps:
  - name: order
    op: order
    fields: {orderAmount: "1.00", paymentModeCode: BARCODE, authCode: "134567890123456789"}
  - name: other
    wait: notification
    match: {paymentOrderId: "not-${order.paymentOrderId}"}
    within: 500ms
)"),
           File("paid2.yaml", R"(name: paid2
defaults: {merchantId: M-W}
steps:
  - name: order
    op: order
    fields: {orderAmount: "1.00", paymentModeCode: BARCODE, authCode: "134567890123456789"}
  - name: paid
    wait: notification
    match: {paymentOrderId: "${order.paymentOrderId}"}
    expect: {status: SUCCESS, signature: good, http: "200", fields: {requestId: "${order.requestId}"}}
)")},
          "-j 2");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("paid: FAIL 2/2 other (wait notification)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no notification that matches within 500 ms (1 arrived"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("paid2: ok   2/2 paid (wait notification)"), std::string::npos) << r.out;
  // The authCode is masked as the journal masks it.
  EXPECT_EQ(r.out.find("134567890123456789"), std::string::npos) << r.out;
}

// Polling: the refund query is repeated until it says SUCCESS; a poll that
// never holds reports its attempts.
TEST_F(RunTest, PollingRepeatsUntilTheExpectationHolds) {
  Ran r = Run({File("poll.yaml", R"(name: poll
defaults: {merchantId: M-P}
steps:
  - name: order
    op: order
    fields: {orderAmount: "2.00", paymentModeCode: BARCODE, authCode: "1345678901234567"}
  - name: refund
    op: refund
    fields: {orderId: "${order.requestId}", amount: "1.00"}
    expect: {status: INIT}
  - op: refundQuery
    fields: {requestId: "${refund.requestId}"}
    poll: {every: 50ms, within: 5s}
    expect: {status: SUCCESS}
  - op: query
    fields: {requestId: "${order.requestId}"}
    poll: {every: 50ms, within: 200ms}
    expect: {fields: {totalRefundCount: "2"}}
)")});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("poll: ok   3/4 refundQuery, [0-9]+ ms, [0-9]+ attempts: SUCCESS")))
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("poll: FAIL 4/4 query, [0-9]+ ms, [0-9]+ attempts: totalRefundCount is "
                        "\"1\", expected \"2\" \\(still after [0-9]+ attempts within 200 ms\\)")))
      << r.out;
}

// Every shipped scenario passes against the sandbox.
TEST_F(RunTest, ShippedScenariosPass) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(testsupport::SourceDir() + "/scenarios"))
    if (e.path().extension() == ".yaml") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 10u);
  Ran r = Run(files, "-j 4");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Sandbox actions go to the control API as its contract says, with the
// bearer token; a target without the API is refused with the reason.
TEST_F(RunTest, SandboxActionsSpeakTheControlApi) {
  testsupport::Recorder api;
  api.SetScript([](const testsupport::RecordedRequest& req, std::size_t) {
    if (req.target == "/api/openapi.json")
      return testsupport::Reply::Text(200, R"({"openapi":"3.0.3"})");
    if (req.target.find("/code") != std::string::npos)
      return testsupport::Reply::Text(200, R"({"code":"654321"})");
    if (req.target == "/api/refunds/RF9/complete")
      return testsupport::Reply::Text(409, R"({"error":"refund already complete"})");
    return testsupport::Reply::Text(200, R"({"id":7,"state":"SUCCESS"})");
  });
  ASSERT_TRUE(api.Start());
  const std::string file = File("actions.yaml", R"(name: actions
steps:
  - {name: pay, sandbox: pay, order: PO1, outcome: failure}
  - {name: code, sandbox: code, binding: BC1}
  - {sandbox: code, order: "PO-${code.code}"}
  - {sandbox: switch, target: answer, envelope: badsign, status: FAILED}
  - {sandbox: switch, target: notification, http500: "true"}
  - {sandbox: notify, kind: refund, status: INIT, refund: RF1, fields: {amount: "1.00"}}
  - {sandbox: resend, delivery: "${pay.id}"}
  - {sandbox: get, table: orders, id: PO1, expect: {fields: {state: SUCCESS}}}
  - {sandbox: complete, refund: RF9, expect: {http: "409", fields: {error: {pattern: already}}}}
  - {sandbox: complete, refund: RF9}
)");
  Ran r = Run({file}, "--control " + api.Url("") + " --api-token-env QP_TEST_TOKEN",
              "QP_TEST_TOKEN=s3cret-token");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("actions: FAIL 10/10 complete (sandbox complete), "), std::string::npos);
  EXPECT_NE(r.out.find("the sandbox refused: HTTP 409 \"refund already complete\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ((r.out + r.err).find("s3cret-token"), std::string::npos);

  std::vector<testsupport::RecordedRequest> got = api.Requests();
  ASSERT_EQ(got.size(), 11u) << r.out;
  struct Want {
    const char* method;
    const char* target;
    const char* body;  // a part of it
  } want[] = {
      {"GET", "/api/openapi.json", ""},
      {"POST", "/api/orders/PO1/pay", R"({"outcome":"failure"})"},
      {"GET", "/api/bindings/BC1/code", ""},
      {"GET", "/api/orders/PO-654321/code", ""},
      {"PUT", "/api/switches/answer",
       R"({"envelope":"badsign","status":"FAILED","http500":false})"},
      {"PUT", "/api/switches/notification", R"({"envelope":"none","status":null,"http500":true})"},
      {"POST", "/api/notifications",
       R"({"kind":"refund","status":"INIT","refund":"RF1","url":"http://127.0.0.1:)"},
      {"POST", "/api/deliveries/7/resend", ""},
      {"GET", "/api/orders/PO1", ""},
      {"POST", "/api/refunds/RF9/complete", ""},
      {"POST", "/api/refunds/RF9/complete", ""},
  };
  for (std::size_t i = 0; i < got.size() && i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_NE(got[i].body.find(want[i].body), std::string::npos) << got[i].body;
    const std::string* auth = got[i].Find("Authorization");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(*auth, "Bearer s3cret-token");
  }
  EXPECT_NE(got[6].body.find(R"(/refundNotify","fields":{"amount":"1.00"}})"), std::string::npos)
      << got[6].body;

  // Not a sandbox: refused with the reason, exit 3.
  testsupport::Recorder other;
  other.SetReply(testsupport::Reply::Text(404, "not here"));
  ASSERT_TRUE(other.Start());
  r = Run({File("notsandbox.yaml", "steps:\n  - {sandbox: pay, order: PO1}\n")},
          "--control " + other.Url(""));
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("is not a sandbox: GET /api/openapi.json answered 404"), std::string::npos)
      << r.out;
}

}  // namespace
