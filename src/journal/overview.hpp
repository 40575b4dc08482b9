#pragma once
// What a glance at the journal should tell: per operation how many
// exchanges, which share failed and why, how long they took; per
// notification route what the console answered; outcomes per minute.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "journal/entry.hpp"
#include "journal/outcome.hpp"

namespace journal {

struct RouteStats {
  std::string route;
  std::string operation;
  std::int64_t count = 0;
  std::int64_t failed = 0;
  std::array<std::int64_t, kCauseCount> causes{};  // by journal::Cause (OutcomeOf)
  std::int64_t http_not_200 = 0;                   // answers with another HTTP status
  std::int64_t p50_ms = 0, p95_ms = 0;
  std::map<std::string, std::int64_t> answers;  // notifications: the console's answer -> count

  std::int64_t Of(Cause c) const { return causes[static_cast<std::size_t>(c)]; }
};

struct Window {
  std::string label;                      // "最近一小时", "最近一天"
  std::vector<RouteStats> operations;     // exchanges and raw posts, by route
  std::vector<RouteStats> notifications;  // by route
};

struct Minute {
  std::int64_t start_ms = 0;
  std::int64_t ok = 0, failed = 0;
};

struct Overview {
  Window hour, day;
  std::vector<Minute> minutes;  // the last 60, oldest first
};

inline constexpr const char* kHourLabel = "最近一小时";
inline constexpr const char* kDayLabel = "最近一天";

// A notification's answer as the overview counts it: its head, "(空)" for none.
std::string NotificationAnswerLabel(const Entry& e);

// entries: summaries (newest first or in any order) reaching back a day.
// The SQL stores compute the same in the database (overview_sql.hpp).
Overview ComputeOverview(const std::vector<Entry>& entries, std::int64_t now_ms);
std::string OverviewJson(const Overview& o);
// A bar chart of the minutes, ok stacked under failed; self-contained SVG
// without text, so that it scales to any width (the caption says the rest).
std::string ChartSvg(const Overview& o);
// What the chart's right end says: "现在（峰值 N 次/分）", or that the hour
// was empty.
std::string ChartPeak(const Overview& o);

}  // namespace journal
