// quickpay-tool trigger against a small receiver of the test's own: the
// notification must open and verify with the merchant's keys as the
// gateway's would, and the receiver's answer is judged as the gateway does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/keys.hpp"
#include "support/paths.hpp"
#include "support/recorder.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"

namespace {

// Wraps s in single quotes for the shell. A quote inside s closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. Trigger builds one shell command line,
// where an unquoted blank or $ in a password or path would change its meaning.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// What one run left behind; status stays -1 when the process did not exit normally.
struct Ran {
  int status = -1;
  std::string out, err;
};

// One directory and one key set serve the whole suite. Each run writes the same out.txt and
// err.txt there, so two runs must not overlap.
class TriggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // MakeKeys is given the directory, so dir_ has to exist first; the teardown deletes in the
    // reverse order.
    keys_ = new testsupport::KeySet(testsupport::MakeKeys(*dir_));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete dir_;
  }

  // Runs the tool through the shell and waits for it. The password travels in the environment, not
  // as an argument. args goes in unquoted and after the fixed options, so it may hold several
  // words and may give an option again, as the "no key store" case does with --gateway-key.
  Ran Trigger(const std::string& args) {
    std::string cmd = "QUICKPAY_PFX_PASSWORD=" + Quote(keys_->password) + " " + QP_TOOL_BIN +
                      " trigger --gateway-key " + Quote(keys_->gatewayPfx) + " --merchant-cert " +
                      Quote(keys_->merchant.certDer) + " " + args + " > " +
                      Quote(dir_->Join("out.txt")) + " 2> " + Quote(dir_->Join("err.txt"));
    Ran r;
    int rc = std::system(cmd.c_str());
    // std::system returns a wait status, so the exit code has to be unpacked before it can be
    // compared with 0, 1, 3 or 4.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = testsupport::ReadFile(dir_->Join("out.txt"));
    r.err = testsupport::ReadFile(dir_->Join("err.txt"));
    return r;
  }

  // What the merchant's receiver opens: the record, checked.
  utils::Opened Open(const testsupport::RecordedRequest& req) {
    utils::OpenInput in;
    in.body = req.body;
    // Find gives a null pointer for an absent header, which becomes an empty key here instead of
    // being dereferenced.
    const std::string* key = req.Find("encryptKey");
    in.encryptKey = key ? *key : "";
    in.keyStore = keys_->merchantPfx;
    in.password = keys_->password;
    in.certificate = keys_->gateway.certDer;
    // Fetches the signature out of the opened text itself: the first member named hmac, or an
    // empty string if there is none.
    in.hmacOf = [](const utils::ParsedText& p) {
      utils::json::Value v;
      utils::json::Parse(p.text, v);
      for (const auto& [k, m] : v.members)
        if (k == "hmac") return m.text;
      return std::string();
    };
    return utils::Open(in);
  }

  static testsupport::TempDir* dir_;
  static testsupport::KeySet* keys_;
};
testsupport::TempDir* TriggerTest::dir_ = nullptr;
testsupport::KeySet* TriggerTest::keys_ = nullptr;

TEST_F(TriggerTest, SignedNotificationAcknowledged) {
  testsupport::Recorder receiver;
  receiver.SetReply(testsupport::Reply::Text(200, "SUCCESS"));
  ASSERT_TRUE(receiver.Start());
  // No --status is given, so the status SUCCESS expected in the opened text below is the tool's
  // default.
  Ran r = Trigger("payment --url " + receiver.Url("/notify") +
                  " --order PO42 merchantId=M7 requestId=R42 cardType=DEBIT");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1: HTTP 200 \"SUCCESS\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("acknowledged"), std::string::npos) << r.out;
  // The password must not show up on either stream.
  EXPECT_EQ((r.out + r.err).find(keys_->password), std::string::npos);

  auto got = receiver.Requests();
  // Fatal on purpose: the lines below index got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  ASSERT_NE(got[0].Find("Content-Type"), nullptr);
  EXPECT_EQ(*got[0].Find("Content-Type"), "application/json;charset=UTF-8");
  utils::Opened o = Open(got[0]);
  EXPECT_EQ(o.check, utils::Check::kGood) << o.Text();
  for (const char* part :
       {"\"merchantId\":\"M7\"", "\"requestId\":\"R42\"", "\"paymentOrderId\":\"PO42\"",
        "\"cardType\":\"DEBIT\"", "\"status\":\"SUCCESS\""})
    EXPECT_NE(o.Text().find(part), std::string::npos) << part << " in " << o.Text();
}

// Anything but exactly SUCCESS is not the acknowledgement; duplicates sent
// side by side are the same envelope each time.
TEST_F(TriggerTest, RepeatsAndJudgesEachAnswer) {
  testsupport::Recorder receiver;
  // Requests 0, 2 and 4 get SUCCESS, 1 and 3 the lower-case word. That makes 3 acknowledged and 2
  // not, whichever of the three workers sends which.
  receiver.SetScript([](const testsupport::RecordedRequest&, std::size_t i) {
    return i % 2 ? testsupport::Reply::Text(200, "success")
                 : testsupport::Reply::Text(200, "SUCCESS");
  });
  ASSERT_TRUE(receiver.Start());
  Ran r = Trigger("refund --url " + receiver.Url("/refundNotify") +
                  " --status INIT --refund RF1 --repeat 5 --concurrency 3 amount=1.00");
  // Every request was answered but not every answer was the acknowledgement, which gives 4; an
  // unanswered one gives 3 in the table below.
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("5 sent to " + receiver.Url("/refundNotify") +
                       ": 3 acknowledged, 2 not, 0 unanswered"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("not the acknowledgement"), std::string::npos) << r.out;
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 5u);
  for (const auto& req : got) EXPECT_EQ(req.body, got[0].body);
  utils::Opened o = Open(got[0]);
  EXPECT_EQ(o.check, utils::Check::kGood);
  // The value of --refund travels as serialNumber, while --order travels as paymentOrderId.
  EXPECT_NE(o.Text().find("\"serialNumber\":\"RF1\""), std::string::npos) << o.Text();
  EXPECT_NE(o.Text().find("\"status\":\"INIT\""), std::string::npos) << o.Text();
}

TEST_F(TriggerTest, RefusalsAndUnansweredUrls) {
  // Status 1 stands for arguments the tool refuses, 3 for a notification it could not seal or got
  // no answer to.
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* says;  // in stdout + stderr
  } cases[] = {
      {"no answer", "payment --url http://127.0.0.1:1/notify", 3, "no answer: Post"},
      {"unknown member", "payment --url http://127.0.0.1:1/ amount=1", 1,
       "the payment notification has no member \"amount\""},
      {"no url", "refund", 1, "--url is required"},
      {"no kind", "--url http://127.0.0.1:1/", 1, "trigger wants payment or refund"},
      {"bad repeat", "payment --url http://127.0.0.1:1/ --repeat 0", 1, "--repeat"},
      {"not key=value", "payment --url http://127.0.0.1:1/ status", 1, "key=value"},
      {"no key store", "payment --url http://127.0.0.1:1/ --gateway-key /nonexistent.pfx", 3,
       "cannot seal the notification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = Trigger(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

// Through a sandbox's control API: the notification the sandbox made and
// its first attempt as the delivery shows them.
TEST_F(TriggerTest, ThroughTheControlApi) {
  testsupport::Recorder api;
  // Plays the sandbox: it answers the request for the API description, and anything else with a
  // finished delivery. The acknowledgement the tool reports comes from that attempts list, not
  // from the --url address.
  api.SetScript([](const testsupport::RecordedRequest& req, std::size_t) {
    if (req.target == "/api/openapi.json")
      return testsupport::Reply::Text(200, R"({"openapi":"3.0.3"})");
    return testsupport::Reply::Text(
        200, R"({"id":3,"attempts":[{"status":200,"reply":"SUCCESS","error":""}]})");
  });
  ASSERT_TRUE(api.Start());
  Ran r = Trigger("payment --url http://127.0.0.1:9/notify --order PO1 --repeat 2 --api-base " +
                  api.Url(""));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("delivery 3, HTTP 200 \"SUCCESS\": acknowledged"), std::string::npos)
      << r.out;
  auto got = api.Requests();
  // One request for the description plus one per repeat: 1 + 2 = 3, so the first notification is
  // got[1].
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].target, "/api/notifications");
  // The whole body is compared, so the default status and the empty fields object must be there
  // too.
  EXPECT_EQ(
      got[1].body,
      R"({"kind":"payment","status":"SUCCESS","order":"PO1","url":"http://127.0.0.1:9/notify","fields":{}})");
}

}  // namespace
