#pragma once
// What a glance at the journal should tell: per operation how many
// exchanges, which share failed and why, how long they took; per
// notification route what the console answered; outcomes per minute.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "journal/entry.hpp"

namespace journal {

// Why an entry failed, for the overview's columns; kOk when it did not.
enum class Outcome { kOk, kNoAnswer, kUnsigned, kBadSignature, kGatewayFailed, kOtherError };
Outcome OutcomeOf(const Entry& e);

struct RouteStats {
  std::string route;
  std::string operation;
  std::int64_t count = 0;
  std::int64_t no_answer = 0, unsigned_answer = 0, bad_signature = 0, gateway_failed = 0,
               other_error = 0;
  std::int64_t p50_ms = 0, p95_ms = 0;
  std::map<std::string, std::int64_t> answers;  // notifications: the console's answer -> count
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

// entries: summaries (newest first or in any order) reaching back a day.
Overview ComputeOverview(const std::vector<Entry>& entries, std::int64_t now_ms);
std::string OverviewJson(const Overview& o);
// A bar chart of the minutes, ok stacked under failed; self-contained SVG.
std::string ChartSvg(const Overview& o);

}  // namespace journal
