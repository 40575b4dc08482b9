// The overview's counts, shares and percentiles.
#include "journal/overview.hpp"

#include <gtest/gtest.h>

namespace {

using journal::Entry;

// Passed to ComputeOverview as the present time, so the ages below don't depend on when the test
// runs.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The age is counted back from kNow: At(60'000, ...) gives a time_ms of 1'699'999'940'000.
Entry At(std::int64_t ago_ms, std::string kind, std::string route, std::string check,
         std::string status, std::int64_t ms, std::string error = "", std::string reply = "") {
  Entry e;
  e.time_ms = kNow - ago_ms;
  e.kind = std::move(kind);
  e.route = std::move(route);
  e.check = std::move(check);
  e.status = std::move(status);
  e.duration_ms = ms;
  e.error = std::move(error);
  e.reply.body = std::move(reply);
  return e;
}

TEST(JournalOverview, OutcomesSharesAndDurations) {
  const std::int64_t min = 60'000;
  std::vector<Entry> entries = {
      At(1 * min, "exchange", "/order", "good", "SUCCESS", 10),
      At(2 * min, "exchange", "/order", "none", "", 20, "网关不可达"),
      At(3 * min, "exchange", "/order", "unsigned", "", 30),
      At(4 * min, "exchange", "/order", "bad", "SUCCESS", 40),
      At(5 * min, "exchange", "/order", "good", "FAILED", 1000),
      At(3 * 3600'000, "exchange", "/order", "good", "SUCCESS", 5),  // the day only
      At(2 * 86400'000, "exchange", "/order", "bad", "", 5),         // neither
      At(1 * min, "notification", "/notify", "good", "SUCCESS", 2, "", "SUCCESS"),
      At(1 * min, "notification", "/notify", "bad", "SUCCESS", 3),
      At(1 * min, "callback", "/callback", "none", "", 1),  // not an operation
  };
  journal::Overview o = journal::ComputeOverview(entries, kNow);

  ASSERT_EQ(o.hour.operations.size(), 1u);
  const journal::RouteStats& h = o.hour.operations[0];
  EXPECT_EQ(h.operation, "支付下单");
  EXPECT_EQ(h.count, 5);
  EXPECT_EQ(h.failed, 4);
  EXPECT_EQ(h.Of(journal::Cause::kNoAnswer), 1);
  EXPECT_EQ(h.Of(journal::Cause::kUnsigned), 1);
  EXPECT_EQ(h.Of(journal::Cause::kBadSignature), 1);
  EXPECT_EQ(h.Of(journal::Cause::kGatewayFailed), 1);
  EXPECT_EQ(h.p50_ms, 30);
  EXPECT_EQ(h.p95_ms, 1000);
  ASSERT_EQ(o.day.operations.size(), 1u);
  EXPECT_EQ(o.day.operations[0].count, 6);
  EXPECT_EQ(o.day.operations[0].p50_ms, 20);

  ASSERT_EQ(o.hour.notifications.size(), 1u);
  const journal::RouteStats& n = o.hour.notifications[0];
  EXPECT_EQ(n.count, 2);
  EXPECT_EQ(n.Of(journal::Cause::kBadSignature), 1);
  EXPECT_EQ(n.answers, (std::map<std::string, std::int64_t>{{"(空)", 1}, {"SUCCESS", 1}}));

  ASSERT_EQ(o.minutes.size(), 60u);
  std::int64_t ok = 0, failed = 0;
  for (const auto& m : o.minutes) {
    ok += m.ok;
    failed += m.failed;
  }
  EXPECT_EQ(ok, 3);      // the good order, the good notification, the callback
  EXPECT_EQ(failed, 5);  // four failed orders, the bad notification
  EXPECT_EQ(o.minutes.back().ok + o.minutes.back().failed, 0);  // the current minute is empty

  std::string svg = journal::ChartSvg(o);
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find("#c62828"), std::string::npos);
  std::string json = journal::OverviewJson(o);
  EXPECT_NE(json.find("\"gateway_failed\":1"), std::string::npos);
  EXPECT_NE(json.find("\"failed\":4,\"local\":0,\"no_answer\":1,\"not_json\":0"), std::string::npos)
      << json;
  EXPECT_EQ(journal::ChartPeak(o), "现在（峰值 4 次/分）");
  EXPECT_EQ(svg.find("<text"), std::string::npos) << "labels are the page's, not the drawing's";
  EXPECT_NE(json.find("\"answers\":{\"(空)\":1,\"SUCCESS\":1}"), std::string::npos);
}

TEST(JournalOverview, EmptyJournal) {
  journal::Overview o = journal::ComputeOverview({}, kNow);
  EXPECT_TRUE(o.hour.operations.empty());
  EXPECT_EQ(o.minutes.size(), 60u);
  EXPECT_EQ(journal::ChartSvg(o).find("<rect"), std::string::npos);
  // No peak of one call a minute in an empty hour.
  EXPECT_EQ(journal::ChartPeak(o), "现在（这一小时没有记录）");
}

}  // namespace
