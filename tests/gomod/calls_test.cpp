// Calls to a gateway that accepts and never answers: at most
// QUICKPAY_MAX_CALLS wait at once, the next fails at once as a failed
// transport does, QUICKPAY_CALL_TIMEOUT_S ends those that wait, pages and
// notifications answer throughout, and the descriptors come back, also
// those of browsers that gave up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/console_capture.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"
#include "web/client.hpp"

namespace {

using testsupport::ConsoleBench;
using testsupport::ConsoleCapture;
using testsupport::ConsoleScope;
using testsupport::HttpRequest;
using testsupport::kFormType;
using testsupport::RawConn;
using testsupport::RawResponse;

ConsoleBench& Bench() { return ConsoleBench::Get(testsupport::DefaultConsoleRoutes); }

constexpr const char* kBindPath = "/cashier/bindcard/submit";

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Waits (bounded) until pred holds; its last value.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True when nothing has arrived on the connection yet.
bool NothingYet(const RawConn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The console's settings for the test, its route table built with them; the
// gateway held (accepting, never answering) until Resume, and let go however
// the test ends.
class HeldGateway : public ::testing::Test {
 protected:
  HeldGateway() : scope_(Bench()) {}
  ~HeldGateway() override {
    Bench().Gateway().Resume();
    for (const char* name : {"QUICKPAY_MAX_CALLS", "QUICKPAY_CALL_TIMEOUT_S"}) unsetenv(name);
    Bench().Rebuild();
  }

  void Settings(const std::string& maxCalls, const std::string& timeout) {
    setenv("QUICKPAY_MAX_CALLS", maxCalls.c_str(), 1);
    setenv("QUICKPAY_CALL_TIMEOUT_S", timeout.c_str(), 1);
    Bench().Rebuild();
    Bench().Gateway().Hold();
    // The gateway holds the connections opened from here: none kept from
    // earlier exchanges may carry these.
    ASSERT_TRUE(web::DropKeptConnections());
  }

  // n browsers whose exchanges reach the gateway and wait there.
  std::vector<std::unique_ptr<RawConn>> Held(int n) {
    const std::size_t before = Bench().Gateway().Connections();
    std::vector<std::unique_ptr<RawConn>> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(std::make_unique<RawConn>(Bench().ConsolePort(), 30000));
      EXPECT_TRUE(out.back()->Send(Bind("H" + std::to_string(i))));
    }
    EXPECT_TRUE(WaitFor([&] { return Bench().Gateway().Connections() >= before + n; }));
    return out;
  }

  static std::string Bind(const std::string& merchant) {
    return HttpRequest("POST", "/bindCard", "merchantId=" + merchant, kFormType);
  }

  static std::string RawPost(const std::string& url) {
    return HttpRequest("POST", "/post", "url=" + url + "&data=x", kFormType);
  }

  std::string GatewayUrl(const char* path) const { return Bench().Gateway().Origin() + path; }

  ConsoleScope scope_;
};

TEST_F(HeldGateway, BeyondTheBoundCallsFailAtOnceWhilePagesAnswer) {
  const std::string css = "src/velmora_onlinequickpay/static/css/calls.css";
  std::filesystem::create_directories(
      std::filesystem::path(Bench().Dir() + "/" + css).parent_path());
  std::ofstream(Bench().Dir() + "/" + css, std::ios::binary) << "p{margin:0}";
  const testsupport::Envelope note =
      Bench().GatewayMessage(R"({"requestId":"CALLS","status":"SUCCESS"})");
  Settings("3", "300");
  ConsoleCapture cap;
  std::vector<std::unique_ptr<RawConn>> held = Held(3);

  const std::string reason = ": too many calls in flight (QUICKPAY_MAX_CALLS=3)";
  RawResponse fourth = Bench().Send(Bind("FOURTH"));
  const std::string postUrl = GatewayUrl("/raw");
  RawResponse post = Bench().Send(RawPost(postUrl));
  RawResponse file = Bench().Send(HttpRequest("GET", "/static/css/calls.css"));
  RawResponse notify = Bench().Send(HttpRequest("POST", "/notify", note.body, "application/json",
                                                {{"Encryptkey", note.encryptKey}}));
  bool stillHeld = true;
  for (const auto& c : held) stillHeld = stillHeld && NothingYet(*c);

  // Once the gateway answers, the three held ones get their reports.
  Bench().Gateway().Resume();
  std::vector<RawResponse> late;
  for (auto& c : held) late.push_back(c->Read());
  std::vector<std::string> lines = cap.Finish();

  EXPECT_TRUE(stillHeld);
  EXPECT_EQ(fourth.status, 200);
  EXPECT_EQ(fourth.body, "");  // the card binding's reply to a failed transport
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "请求失败：Post \"" + postUrl + "\"" + reason);
  EXPECT_EQ(file.body, "p{margin:0}");
  EXPECT_EQ(notify.body, "SUCCESS");
  for (const RawResponse& r : late) EXPECT_EQ(r.body.rfind("请求成功:SUCCESS", 0), 0u) << r.raw;
  std::string diff = testsupport::LinesMismatch(
      lines, {"rperr: Post \"" + GatewayUrl(kBindPath) + "\"" + reason,
              "response: ", "resperr: Post \"" + postUrl + "\"" + reason, "SUCCESS", "处理成功!",
              "ret: " + note.text, "请求成功: SUCCESS", "请求成功: SUCCESS", "请求成功: SUCCESS"});
  EXPECT_TRUE(diff.empty()) << diff;
}

// The deadline ends the waiting calls as a failed transport; their browsers
// get the usual reply, the bound is free again and the descriptors are back.
TEST_F(HeldGateway, TheDeadlineEndsWaitingCalls) {
  Settings("3", "1");
  ConsoleCapture cap;
  const std::size_t fdsBefore = OpenDescriptors();
  std::vector<std::unique_ptr<RawConn>> held = Held(3);
  std::vector<RawResponse> ended;
  for (auto& c : held) ended.push_back(c->Read());
  held.clear();
  Bench().Gateway().Resume();
  RawResponse after = Bench().Send(Bind("AFTER"));
  std::vector<std::string> lines = cap.Finish();

  for (const RawResponse& r : ended) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(after.body.rfind("请求成功:SUCCESS", 0), 0u) << after.raw;
  // The three end together, their lines in any order.
  const std::string failed = "rperr: Post \"" + GatewayUrl(kBindPath) + "\": ";
  std::size_t failures = 0, empty = 0;
  for (const std::string& l : lines) {
    if (l.rfind(failed, 0) == 0 && l.find("QUICKPAY_MAX_CALLS") == std::string::npos) ++failures;
    if (l == "response: ") ++empty;
  }
  EXPECT_EQ(failures, 3u);
  EXPECT_EQ(empty, 3u);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.back(), "请求成功: SUCCESS");
  // The console's and the gateway's ends of every held call are closed.
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= fdsBefore; }))
      << OpenDescriptors() << " open, " << fdsBefore << " before";
}

// A browser that gives up while its exchange waits gives back its
// connection at once; the exchange runs on and its console line prints.
TEST_F(HeldGateway, ABrowserThatLeavesGivesBackItsConnection) {
  Settings("3", "300");
  ConsoleCapture cap;
  std::vector<std::unique_ptr<RawConn>> held = Held(1);
  const std::size_t whileHeld = OpenDescriptors();
  held.clear();  // the browser's end, and then the console's
  bool released = WaitFor([&] { return OpenDescriptors() <= whileHeld - 2; });
  const std::size_t afterLeaving = OpenDescriptors();
  Bench().Gateway().Resume();
  WaitFor([&] { return !cap.Lines().empty(); });
  std::vector<std::string> lines = cap.Finish();

  EXPECT_TRUE(released) << afterLeaving << " open, " << whileHeld << " while held";
  EXPECT_EQ(lines, std::vector<std::string>{"请求成功: SUCCESS"});
}

}  // namespace
