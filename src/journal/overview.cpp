/*
 * Condenses journal entries into counts, failure causes, latency percentiles and per-minute
 * tallies, and renders the result as JSON and as an SVG bar chart. ComputeOverview passes the same
 * list through Compute twice, once for the last hour and once for the last day, then fills sixty
 * minute buckets in a loop of its own. The rendering functions read only the finished Overview.
 * Entries of kind "callback" are left out of both windows but still count in the minutes.
 */
#include "journal/overview.hpp"

#include <algorithm>

#include "journal/entry_json.hpp"
#include "journal/store.hpp"
#include "utils/json.hpp"

namespace journal {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Nearest rank on the sorted durations.
std::int64_t Percentile(std::vector<std::int64_t>& v, int pct) {
  if (v.empty()) return 0;
  // Sorts the caller's vector in place, so the order in which the durations were collected is
  // lost.
  std::sort(v.begin(), v.end());
  // The share is rounded up in integer arithmetic: for 10 durations, p50 gives (500 + 99) / 100 =
  // 5, the fifth shortest, and p95 gives (950 + 99) / 100 = 10, the longest.
  std::size_t rank = (v.size() * static_cast<std::size_t>(pct) + 99) / 100;
  return v[std::max<std::size_t>(rank, 1) - 1];
}

Window Compute(const std::vector<Entry>& entries, std::int64_t since, std::string label) {
  Window w;
  w.label = std::move(label);
  // Two maps, so a route met both as an exchange and as a notification gets a row in each list.
  // Their key order makes the lists come out sorted by route.
  std::map<std::string, std::pair<RouteStats, std::vector<std::int64_t>>> ops, notes;
  for (const Entry& e : entries) {
    // The window has only a lower bound, and an entry exactly at since is inside it.
    if (e.time_ms < since || e.kind == "callback") continue;
    auto& slot = (e.kind == "notification" ? notes : ops)[e.route];
    RouteStats& s = slot.first;
    s.route = e.route;
    s.operation = OperationName(e.route);
    ++s.count;
    slot.second.push_back(e.duration_ms);
    const Outcome outcome = OutcomeOf(e);
    if (outcome.Failed()) ++s.failed;
    // Successes are counted too, at index 0 (kOk), so the causes always add up to count.
    ++s.causes[static_cast<std::size_t>(outcome.cause)];
    if (outcome.UnusualStatus()) ++s.http_not_200;
    if (e.kind == "notification") ++s.answers[NotificationAnswerLabel(e)];
  }
  // Percentiles need the full set of durations, so they wait until every entry is read. The stats
  // are then moved out, which leaves the maps unusable.
  for (auto* m : {&ops, &notes}) {
    for (auto& [route, slot] : *m) {
      slot.first.p50_ms = Percentile(slot.second, 50);
      slot.first.p95_ms = Percentile(slot.second, 95);
      (m == &ops ? w.operations : w.notifications).push_back(std::move(slot.first));
    }
  }
  return w;
}

// The causes are written from index 1 on; the successes at index 0 equal count minus failed.
void AppendStats(std::string& out, const RouteStats& s) {
  auto num = [&](const char* k, std::int64_t v, bool comma = true) {
    utils::json::AppendString(out, k);
    out += ':' + std::to_string(v);
    if (comma) out += ',';
  };
  out += "{\"route\":";
  utils::json::AppendString(out, s.route);
  out += ",\"operation\":";
  utils::json::AppendString(out, s.operation);
  out += ',';
  num("count", s.count);
  num("failed", s.failed);
  // One member per cause, under the cause's code.
  for (std::size_t c = 1; c < kCauseCount; ++c)
    num(std::string(CauseCode(static_cast<Cause>(c))).c_str(), s.causes[c]);
  num("http_not_200", s.http_not_200);
  num("p50_ms", s.p50_ms);
  num("p95_ms", s.p95_ms);
  out += "\"answers\":{";
  bool first = true;
  for (const auto& [answer, n] : s.answers) {
    if (!first) out += ',';
    first = false;
    utils::json::AppendString(out, answer);
    out += ':' + std::to_string(n);
  }
  out += "}}";
}

void AppendWindow(std::string& out, const Window& w) {
  out += "{\"label\":";
  utils::json::AppendString(out, w.label);
  for (auto [name, list] :
       {std::pair{"operations", &w.operations}, std::pair{"notifications", &w.notifications}}) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i) out += ',';
      AppendStats(out, (*list)[i]);
    }
    out += ']';
  }
  out += '}';
}

std::int64_t Peak(const Overview& o) {
  std::int64_t peak = 0;
  for (const Minute& m : o.minutes) peak = std::max(peak, m.ok + m.failed);
  return peak;
}

}  // namespace

// Replies that share their first 32 bytes are counted as one answer.
std::string NotificationAnswerLabel(const Entry& e) {
  return e.reply.body.empty() ? "(空)" : e.reply.body.substr(0, 32);
}

Overview ComputeOverview(const std::vector<Entry>& entries, std::int64_t now_ms) {
  Overview o;
  o.hour = Compute(entries, now_ms - kHour, kHourLabel);
  o.day = Compute(entries, now_ms - kDay, kDayLabel);
  // Rounds down to whole minutes, so that the last bucket is the current, unfinished one. With
  // now_ms = 7,230,000 the current minute is 120, first is minute 61 (3,660,000) and the last
  // bucket starts at 7,200,000.
  std::int64_t first = (now_ms / kMinute - 59) * kMinute;
  for (int i = 0; i < 60; ++i) o.minutes.push_back({first + i * kMinute, 0, 0});
  for (const Entry& e : entries) {
    // Keeps the index below within 0 to 59; entries outside the chart's range are skipped.
    if (e.time_ms < first || e.time_ms >= first + 60 * kMinute) continue;
    Minute& m = o.minutes[static_cast<std::size_t>((e.time_ms - first) / kMinute)];
    ++(IsFailure(e) ? m.failed : m.ok);
  }
  return o;
}

std::string OverviewJson(const Overview& o) {
  std::string out = "{\"hour\":";
  AppendWindow(out, o.hour);
  out += ",\"day\":";
  AppendWindow(out, o.day);
  out += ",\"minutes\":[";
  for (std::size_t i = 0; i < o.minutes.size(); ++i) {
    if (i) out += ',';
    out += "{\"start\":";
    utils::json::AppendString(out, FormatTime(o.minutes[i].start_ms));
    out += ",\"ok\":" + std::to_string(o.minutes[i].ok) +
           ",\"failed\":" + std::to_string(o.minutes[i].failed) + "}";
  }
  return out + "]}";
}

std::string ChartSvg(const Overview& o) {
  constexpr int kW = 600, kH = 120, kBar = kW / 60;
  // At least 1, so that an hour without entries does not divide by zero.
  const std::int64_t peak = std::max<std::int64_t>(Peak(o), 1);
  std::string svg = "<svg class=\"jr-chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(kW) + " " + std::to_string(kH + 2) +
                    "\" role=\"img\" aria-label=\"最近一小时每分钟的结果：成功与失败\">";
  svg += "<line x1=\"0\" y1=\"" + std::to_string(kH) + "\" x2=\"" + std::to_string(kW) +
         "\" y2=\"" + std::to_string(kH) + "\" stroke=\"#dde2ea\"/>";
  for (std::size_t i = 0; i < o.minutes.size(); ++i) {
    const Minute& m = o.minutes[i];
    // Each minute owns 10 units: a bar 8 wide, with one unit free on either side.
    int x = static_cast<int>(i) * kBar + 1;
    // Heights are relative to the busiest minute: with a peak of 8, a minute of 6 ok and 2 failed
    // gives 90 and 30, filling all 120. Both round down, so a stack never rises above the chart.
    int ok_h = static_cast<int>(m.ok * kH / peak);
    int bad_h = static_cast<int>(m.failed * kH / peak);
    // Relies on FormatTime putting hours and minutes at offset 11.
    std::string title = "<title>" + FormatTime(m.start_ms).substr(11, 5) + " UTC：成功 " +
                        std::to_string(m.ok) + "，失败 " + std::to_string(m.failed) + "</title>";
    if (ok_h > 0)
      svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kH - ok_h) +
             "\" width=\"" + std::to_string(kBar - 2) + "\" height=\"" + std::to_string(ok_h) +
             "\" fill=\"#1b7f3b\">" + title + "</rect>";
    // SVG's y grows downwards, so subtracting both heights puts this bar on top of the ok one.
    if (bad_h > 0)
      svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kH - ok_h - bad_h) +
             "\" width=\"" + std::to_string(kBar - 2) + "\" height=\"" + std::to_string(bad_h) +
             "\" fill=\"#c62828\">" + title + "</rect>";
  }
  return svg + "</svg>";
}

std::string ChartPeak(const Overview& o) {
  // Uses the peak without ChartSvg's minimum of 1, because zero selects the text for an empty
  // hour.
  std::int64_t peak = Peak(o);
  return peak == 0 ? "现在（这一小时没有记录）" : "现在（峰值 " + std::to_string(peak) + " 次/分）";
}

}  // namespace journal
