// Many exchanges and notifications at once against one console and one fake
// gateway: every reply must belong to its own request, and console lines
// must stay whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gomod/App.hpp"
#include "support/console_capture.hpp"
#include "support/fakegateway.hpp"

namespace {

using testsupport::ConsoleBench;
using testsupport::ConsoleCapture;
using testsupport::ConsoleScope;
using testsupport::GatewayReply;
using testsupport::GatewayRequest;
using testsupport::HttpRequest;
using testsupport::kFormType;

ConsoleBench& Bench() { return ConsoleBench::Get(gomod::NewConsoleMux); }

// The gateway's answer to a record that carries these numbers.
std::string AnswerFor(const std::string& merchantId, const std::string& requestId) {
  return R"({"merchantId":")" + merchantId + R"(","requestId":")" + requestId +
         R"(","bindStatus":"B-)" + merchantId + R"(","status":"SUCCESS"})";
}

struct Job {
  std::string request;
  std::string expected;  // the reply body
  std::string ret;       // the notification's "ret:" or "response:" line, if any
  std::string got;
  int status = 0;
};

TEST(Concurrency, EveryReplyBelongsToItsRequest) {
  ConsoleScope scope(Bench());
  const auto& keys = Bench().Keys();
  Bench().Gateway().Answer([](const GatewayRequest& g) {
    return GatewayReply::Signed(
        AnswerFor(testsupport::JsonMember(g.record, "merchantId").value_or("?"),
                  testsupport::JsonMember(g.record, "requestId").value_or("")));
  });
  auto sign = [&](const std::string& json) {
    return testsupport::SignJson(json, keys.gatewayPfx, keys.password);
  };

  // The same payment notification sent again and again is answered each time.
  const testsupport::Envelope repeated =
      Bench().GatewayMessage(R"({"requestId":"REPEATED","status":"SUCCESS"})");

  constexpr int kThreads = 16;
  constexpr int kRounds = 3;
  std::vector<std::vector<Job>> jobs(kThreads);
  int exchanges = 0, bindings = 0, repeats = 0;
  std::set<std::string> merchants;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      const std::string id = std::to_string(t) + "-" + std::to_string(i);
      const std::string m = "M" + id;
      Job job;
      switch ((t + i) % 4) {
        case 0:
          job.request =
              HttpRequest("POST", "/query", "merchantId=" + m + "&requestId=Q" + id, kFormType);
          job.expected = "订单状态成功\n" + sign(AnswerFor(m, "Q" + id));
          ++exchanges;
          merchants.insert(m);
          break;
        case 1:
          job.request = HttpRequest("POST", "/bindCard", "merchantId=" + m, kFormType);
          job.expected =
              "请求成功:SUCCESS\n绑卡状态:B-" + m + "\nresponse:" + sign(AnswerFor(m, ""));
          ++exchanges;
          ++bindings;
          merchants.insert(m);
          break;
        case 2: {
          testsupport::Envelope e =
              t % 2 == 0
                  ? repeated
                  : Bench().GatewayMessage(R"({"requestId":"N)" + id + R"(","status":"SUCCESS"})");
          repeats += t % 2 == 0;
          job.request = HttpRequest("POST", "/notify", e.body, "application/json",
                                    {{"Encryptkey", e.encryptKey}});
          job.expected = "SUCCESS";
          job.ret = "ret: " + e.text;
          break;
        }
        default: {
          testsupport::Envelope e = testsupport::Seal(
              R"({"requestId":"U)" + id + R"(","status":"SUCCESS"})", keys.merchant.certDer);
          job.request = HttpRequest("POST", "/refundNotify", e.body, "application/json",
                                    {{"Encryptkey", e.encryptKey}});
          job.expected = "退款异常\n" + e.text;
          job.ret = "response: " + e.text;
          break;
        }
      }
      jobs[t].push_back(std::move(job));
    }
  }

  ConsoleCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (Job& job : jobs[t]) {
        auto r = Bench().Send(job.request);
        job.status = r.status;
        job.got = r.body;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = cap.Finish();

  for (int t = 0; t < kThreads; ++t) {
    for (const Job& job : jobs[t]) {
      EXPECT_EQ(job.status, 200);
      EXPECT_EQ(job.got, job.expected) << job.request;
    }
  }

  // The gateway saw each exchange once, each signed, each under its own key.
  std::vector<GatewayRequest> seen = Bench().Gateway().Seen();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(exchanges));
  std::set<std::string> seenMerchants, aesKeys;
  for (const auto& g : seen) {
    EXPECT_TRUE(g.hmac_ok) << g.verify_error << "\n" << g.record;
    seenMerchants.insert(testsupport::JsonMember(g.record, "merchantId").value_or(""));
    aesKeys.insert(g.aesKey);
  }
  EXPECT_EQ(seenMerchants, merchants);
  EXPECT_EQ(aesKeys.size(), seen.size());

  // Whole lines only: each notification's text once per notification.
  auto count = [&](const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  for (int t = 0; t < kThreads; ++t) {
    for (const Job& job : jobs[t]) {
      if (job.ret.empty() || job.ret == "ret: " + repeated.text) continue;
      EXPECT_EQ(count(job.ret), 1) << job.ret;
    }
  }
  EXPECT_EQ(count("ret: " + repeated.text), repeats);
  EXPECT_EQ(count("请求成功: SUCCESS"), bindings);
  for (const auto& l : lines) {
    bool known = l == "SUCCESS" || l == "处理成功!" || l == "请求成功: SUCCESS" ||
                 l.rfind("ret: {", 0) == 0 || l.rfind("response: {", 0) == 0;
    EXPECT_TRUE(known) << "unexpected console line: " << l;
  }
}

}  // namespace
