// Held gateway answers: the reply waits on the connection, not on a worker,
// so that one worker answers many held requests and the unheld ones at once.
#include "sandbox/delay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Sends a held POST /held/<i> with body n=<i> on a connection of its own.
std::unique_ptr<testsupport::RawConn> SendHeld(std::uint16_t port, int i) {
  std::string body = "n=" + std::to_string(i);
  auto c = std::make_unique<testsupport::RawConn>(port);
  EXPECT_TRUE(c->Send("POST /held/" + std::to_string(i) +
                      " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body));
  return c;
}

// The site, counting its runs, and the server's one worker: a held request
// that kept the worker would block every other request.
struct HeldSite {
  std::atomic<int> ran{0};
  std::atomic<int> seen_held{0};
  sandbox::DelayLine line;
  web::Handler Site(std::chrono::milliseconds delay) {
    web::Handler site = [this](web::ResponseWriter& w, const web::Request& r) {
      ++ran;
      w.Header().Set("X-Path", r.path);
      w.Write(r.method + " " + r.path + " " + r.body);
    };
    return sandbox::Delayed(site, delay, line, [this](const std::string& path) {
      bool held = path.rfind("/held/", 0) == 0;
      if (held) ++seen_held;
      return held;
    });
  }
  static web::ServerOptions OneWorker() {
    web::ServerOptions one;
    one.workers = 1;
    return one;
  }
};

TEST(Delayed, HeldRequestsWaitWithoutAWorkerAndOthersAnswerAtOnce) {
  HeldSite s;
  // Never due while the test runs: what is asserted is the order of events.
  testsupport::LoopbackServer srv(s.Site(1h), HeldSite::OneWorker());
  std::vector<std::unique_ptr<testsupport::RawConn>> held;
  for (int i = 0; i < 6; ++i) held.push_back(SendHeld(srv.Port(), i));
  for (int i = 0; i < 500 && s.seen_held.load() < 6; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.seen_held.load(), 6) << "the worker did not take every held request";

  testsupport::RawResponse now =
      testsupport::RoundTrip(srv.Port(), "GET /free HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(now.status, 200) << "an unheld request waited behind the held ones";
  EXPECT_EQ(now.body, "GET /free ");
  EXPECT_EQ(s.ran.load(), 1) << "a held request ran before its time";
  held.clear();
}

TEST(Delayed, HeldRequestsAnswerOnceDueEachWithItsOwnRequest) {
  HeldSite s;
  testsupport::LoopbackServer srv(s.Site(20ms), HeldSite::OneWorker());
  std::vector<std::unique_ptr<testsupport::RawConn>> held;
  for (int i = 0; i < 6; ++i) held.push_back(SendHeld(srv.Port(), i));
  for (int i = 0; i < 6; ++i) {
    testsupport::RawResponse r = held[i]->Read();
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.Header("X-Path"), "/held/" + std::to_string(i));
    EXPECT_EQ(r.body, "POST /held/" + std::to_string(i) + " n=" + std::to_string(i));
  }
  EXPECT_EQ(s.ran.load(), 6);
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
