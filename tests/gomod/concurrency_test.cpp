// Many exchanges and notifications at once against one console and one fake
// gateway: every reply must belong to its own request, and console lines
// must stay whole. Then thousands of exchanges at once on a console served
// as the program serves it: none fails for want of a crypto resource, and
// while the gateway holds them all the console keeps serving with a handful
// of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gomod/App.hpp"
#include "support/console_capture.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"
#include "web/client.hpp"
#include "web/settings.hpp"
#include "web/tmpl.hpp"

namespace {

using testsupport::ConsoleBench;
using testsupport::ConsoleCapture;
using testsupport::ConsoleScope;
using testsupport::GatewayReply;
using testsupport::GatewayRequest;
using testsupport::HttpRequest;
using testsupport::kFormType;

ConsoleBench& Bench() { return ConsoleBench::Get(testsupport::DefaultConsoleRoutes); }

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

// ---- Thousands at once ----

constexpr int kMany = 2000;

using testsupport::ProcessThreads;
using testsupport::ReadFile;

// Requests sent by the event-loop client, so that thousands wait without
// a thread each; the replies are kept by index.
class Flight {
 public:
  void Send(std::uint16_t port, const std::vector<std::string>& forms) {
    {
      std::lock_guard lock(mu_);
      replies_.assign(forms.size(), {});
      results_.assign(forms.size(), {});
      done_ = 0;
    }
    for (std::size_t i = 0; i < forms.size(); ++i) {
      web::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/query";
      req.headers = {{"Content-Type", std::string(kFormType)}};
      req.body = forms[i];
      web::DoAsync(std::move(req), [this, i](web::ClientResult res, web::ClientResponse resp) {
        std::lock_guard lock(mu_);
        results_[i] = std::move(res);
        replies_[i] = std::move(resp);
        ++done_;
        cv_.notify_all();
      });
    }
  }
  // True once every reply is in, within limit.
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_ == replies_.size(); });
  }
  std::size_t Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  const web::ClientResponse& Reply(std::size_t i) const { return replies_[i]; }
  const web::ClientResult& Result(std::size_t i) const { return results_[i]; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<web::ClientResponse> replies_;
  std::vector<web::ClientResult> results_;
  std::size_t done_ = 0;
};

// A console as the program serves it (a fixed pool, a library context per
// worker), beside the bench's gateway, which answers each order query with
// the query's own numbers.
class ManyExchanges : public ::testing::Test {
 protected:
  ManyExchanges()
      : scope_(Bench()),
        console_(testsupport::DefaultConsoleRoutes(), gomod::ConsoleServerOptions()) {
    web::RaiseOpenFileLimit();
    Bench().Gateway().Answer([](const GatewayRequest& g) {
      return GatewayReply::Signed(
          AnswerFor(testsupport::JsonMember(g.record, "merchantId").value_or("?"),
                    testsupport::JsonMember(g.record, "requestId").value_or("")));
    });
    for (int i = 0; i < kMany; ++i) {
      forms_.push_back("merchantId=M" + std::to_string(i) + "&requestId=Q" + std::to_string(i));
    }
  }

  // Each reply is the verified report of its own query; the first that is
  // not is shown, with how many are not.
  void ExpectOwnReplies() {
    std::size_t wrong = 0;
    std::string first;
    for (int i = 0; i < kMany; ++i) {
      const std::string m = "M" + std::to_string(i), q = "Q" + std::to_string(i);
      std::string answer = AnswerFor(m, q);
      answer.pop_back();  // the gateway's hmac follows
      const std::string want = "订单状态成功\n" + answer + R"(,"hmac":")";
      const web::ClientResult& res = flight_.Result(i);
      const web::ClientResponse& reply = flight_.Reply(i);
      if (!res.err && reply.status == 200 && reply.body.rfind(want, 0) == 0) continue;
      if (wrong++ == 0) {
        first = std::to_string(i) + ": " + (res.err ? res.err.Message() : "") + " " +
                std::to_string(reply.status) + " " + reply.body;
      }
    }
    EXPECT_EQ(wrong, 0u) << "the first: " << first;
  }

  ConsoleScope scope_;
  testsupport::LoopbackServer console_;
  std::vector<std::string> forms_;
  Flight flight_;
};

// Each worker's library context takes thread-local keys of the process (a
// few of a thousand); a pool that grew with the exchanges waiting on the
// network ran out of them at about five hundred and failed every exchange
// after ("Insufficient randomness"). No worker waits now, and there are as
// many contexts as cores.
TEST_F(ManyExchanges, AllCompleteWithTheirOwnReplies) {
  ConsoleCapture cap;
  flight_.Send(console_.Port(), forms_);
  bool all = flight_.Wait(std::chrono::seconds(600));
  std::vector<std::string> lines = cap.Finish();
  ASSERT_TRUE(all) << flight_.Done() << " of " << kMany;
  ExpectOwnReplies();
  // A verified query prints nothing; any line is a failed step.
  EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines.front();
  EXPECT_EQ(Bench().Gateway().Seen().size(), static_cast<std::size_t>(kMany));
}

// Lets the bench's gateway go however the test ends.
struct Resumed {
  ~Resumed() { Bench().Gateway().Resume(); }
};

// The gateway takes every connection and answers none: the held exchanges
// cost the console sockets, not threads; a page, a static file and a
// notification are served meanwhile; once the gateway answers, each held
// exchange gets its own report.
TEST_F(ManyExchanges, HeldByTheGatewayWhilePagesAnswer) {
  const std::string kPage = "src/velmora_onlinequickpay/view/qonlinepay/bindCard.html";
  for (const std::string& file :
       {kPage, std::string("src/velmora_onlinequickpay/view/partials/head.html"),
        std::string("src/velmora_onlinequickpay/view/partials/foot.html")}) {
    const std::string path = Bench().Dir() + "/" + file;
    if (std::filesystem::exists(path)) continue;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << ReadFile(testsupport::SourceDir() + "/" + file);
  }
  const std::string css = "src/velmora_onlinequickpay/static/css/held.css";
  std::filesystem::create_directories(
      std::filesystem::path(Bench().Dir() + "/" + css).parent_path());
  std::ofstream(Bench().Dir() + "/" + css, std::ios::binary) << "p{margin:0}";
  std::string page;
  ASSERT_FALSE(web::RenderTemplateFile(Bench().Dir() + "/" + kPage, page));
  const testsupport::Envelope note =
      Bench().GatewayMessage(R"({"requestId":"HELD","status":"SUCCESS"})");

  Resumed resumed;
  Bench().Gateway().Hold();
  // Held are the connections opened from here: none kept from earlier
  // exchanges may carry these.
  ASSERT_TRUE(web::DropKeptConnections());
  const std::size_t before = Bench().Gateway().Connections();
  ConsoleCapture cap;
  const int threadsBefore = ProcessThreads();
  flight_.Send(console_.Port(), forms_);
  // Every exchange sealed and connected, none answered.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (Bench().Gateway().Connections() < before + kMany &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::size_t held = Bench().Gateway().Connections() - before;
  const int threads = ProcessThreads();

  auto get = [&](const std::string& target) {
    return testsupport::RoundTrip(console_.Port(), HttpRequest("GET", target));
  };
  testsupport::RawResponse pageReply = get("/bindCard");
  testsupport::RawResponse cssReply = get("/static/css/held.css");
  testsupport::RawResponse noteReply = testsupport::RoundTrip(
      console_.Port(), HttpRequest("POST", "/notify", note.body, "application/json",
                                   {{"Encryptkey", note.encryptKey}}));
  const std::size_t doneWhileHeld = flight_.Done();

  Bench().Gateway().Resume();
  bool all = flight_.Wait(std::chrono::seconds(600));
  std::vector<std::string> lines = cap.Finish();

  ASSERT_EQ(held, static_cast<std::size_t>(kMany));
  EXPECT_EQ(doneWhileHeld, 0u);
  // Held exchanges take no thread each: what starts meanwhile (the client's
  // loops, pool threads started on first use) is bounded by the cores, not
  // by the 2,000 exchanges. A bound, not a figure.
  EXPECT_LT(threads - threadsBefore, 64);
  EXPECT_EQ(pageReply.body, page);
  EXPECT_EQ(cssReply.status, 200);
  EXPECT_EQ(cssReply.body, "p{margin:0}");
  EXPECT_EQ(noteReply.body, "SUCCESS");
  ASSERT_TRUE(all) << flight_.Done() << " of " << kMany;
  ExpectOwnReplies();
  EXPECT_EQ(lines, (std::vector<std::string>{"SUCCESS", "处理成功!", "ret: " + note.text}));
}

// A browser that leaves while its exchange waits on the gateway does not
// cancel the exchange: its report still reaches the console.
TEST_F(ManyExchanges, ABrowserThatLeavesDoesNotCancelItsExchange) {
  Resumed resumed;
  Bench().Gateway().Hold();
  ASSERT_TRUE(web::DropKeptConnections());
  const std::size_t before = Bench().Gateway().Connections();
  ConsoleCapture cap;
  {
    testsupport::RawConn browser(console_.Port());
    ASSERT_TRUE(browser.Send(HttpRequest("POST", "/bindCard", "merchantId=LEFT", kFormType)));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Bench().Gateway().Connections() == before && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Bench().Gateway().Resume();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cap.Lines().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> lines = cap.Finish();
  EXPECT_EQ(lines, std::vector<std::string>{"请求成功: SUCCESS"});
  ASSERT_EQ(Bench().Gateway().Seen().size(), 1u);
  EXPECT_TRUE(Bench().Gateway().Seen()[0].hmac_ok);
}

}  // namespace
