// Held gateway answers: the reply waits on the connection, not on a worker,
// so that one worker answers many held requests and the unheld ones at once.
#include "sandbox/delay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/rawhttp.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DelayLine, JobsRunInTheOrderOfTheirTimesAndThoseNotDueAreDropped) {
  std::mutex mu;
  std::vector<int> ran;
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(n);
    };
  };
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  {
    sandbox::DelayLine line;
    line.After(120ms, note(3));
    line.After(40ms, note(1));
    line.After(40ms, note(2));  // the same time: after the one that came first
    line.After(0ms, note(0));
    line.After(1h, [held = std::move(dropped)] {});
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (ran.size() == 4) break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(watch.expired()) << "a job not yet due outlived the line";
}

TEST(Delayed, HeldRequestsWaitWithoutAWorkerAndOthersAnswerAtOnce) {
  sandbox::DelayLine line;
  std::atomic<int> ran{0};
  web::Handler site = [&ran](web::ResponseWriter& w, const web::Request& r) {
    ++ran;
    w.Header().Set("X-Path", r.path);
    w.Write(r.method + " " + r.path + " " + r.body);
  };
  // Long beside the unheld request, so that a loaded machine does not fail it.
  const auto delay = 800ms;
  web::ServerOptions one;  // a single worker: a held request that kept it would block the rest
  one.workers = 1;
  testsupport::LoopbackServer srv(
      sandbox::Delayed(site, delay, line,
                       [](const std::string& path) { return path.rfind("/held/", 0) == 0; }),
      one);

  auto t0 = Clock::now();
  std::vector<std::unique_ptr<testsupport::RawConn>> held;
  for (int i = 0; i < 6; ++i) {
    std::string body = "n=" + std::to_string(i);
    held.push_back(std::make_unique<testsupport::RawConn>(srv.Port()));
    ASSERT_TRUE(held.back()->Send("POST /held/" + std::to_string(i) +
                                  " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  testsupport::RawResponse now =
      testsupport::RoundTrip(srv.Port(), "GET /free HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(now.body, "GET /free ");
  EXPECT_LT(Clock::now() - t0, delay) << "an unheld request waited behind the held ones";

  for (int i = 0; i < 6; ++i) {
    testsupport::RawResponse r = held[i]->Read();
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.Header("X-Path"), "/held/" + std::to_string(i));
    EXPECT_EQ(r.body, "POST /held/" + std::to_string(i) + " n=" + std::to_string(i));
  }
  EXPECT_GE(Clock::now() - t0, delay);
  EXPECT_EQ(ran.load(), 7);
}

TEST(Delayed, NoDelayIsTheSiteItself) {
  sandbox::DelayLine line;
  web::Handler site = [](web::ResponseWriter& w, const web::Request&) { w.Write("x"); };
  web::Handler same = sandbox::Delayed(site, 0ms, line, [](const std::string&) { return true; });
  web::ResponseWriter w;
  same(w, web::Request{});
  EXPECT_EQ(w.Body(), "x");
}

}  // namespace
