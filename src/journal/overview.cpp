/*
 * Turns journal entries into per-route figures for the last hour and the last day plus sixty
 * one-minute buckets, then writes the result as JSON or as an SVG bar chart. ComputeOverview runs
 * Compute twice over the same entries, once per start time, and fills the minutes itself.
 * OutcomeOf alone picks the reason for a failure, so the counters of both windows follow the order
 * of its tests. Both writers read only the finished Overview, and no state is kept between calls.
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
  std::sort(v.begin(), v.end());
  // Adding 99 rounds the division up: for 10 durations, pct 50 gives (500 + 99) / 100 = 5, the
  // fifth smallest, and pct 95 gives 1049 / 100 = 10, the largest.
  std::size_t rank = (v.size() * static_cast<std::size_t>(pct) + 99) / 100;
  // The lower bound of 1 keeps the subtraction from wrapping round when pct is 0.
  return v[std::max<std::size_t>(rank, 1) - 1];
}

// Answers that agree in their first 32 bytes are counted under one label.
std::string AnswerLabel(const Entry& e) {
  return e.reply.body.empty() ? "(空)" : e.reply.body.substr(0, 32);
}

Window Compute(const std::vector<Entry>& entries, std::int64_t since, std::string label) {
  Window w;
  w.label = std::move(label);
  std::map<std::string, std::pair<RouteStats, std::vector<std::int64_t>>> ops, notes;
  for (const Entry& e : entries) {
    // Callbacks stay out of both lists, though the minute buckets in ComputeOverview do count
    // them. An entry stamped exactly at since is included.
    if (e.time_ms < since || e.kind == "callback") continue;
    // Every kind but a notification lands in ops. The first entry of a route creates its slot with
    // zeroed counters.
    auto& slot = (e.kind == "notification" ? notes : ops)[e.route];
    RouteStats& s = slot.first;
    s.route = e.route;
    s.operation = OperationName(e.route);
    ++s.count;
    slot.second.push_back(e.duration_ms);
    // A success raises no counter of its own: it is what remains of count after the five failure
    // counters.
    switch (OutcomeOf(e)) {
      case Outcome::kOk:
        break;
      case Outcome::kNoAnswer:
        ++s.no_answer;
        break;
      case Outcome::kUnsigned:
        ++s.unsigned_answer;
        break;
      case Outcome::kBadSignature:
        ++s.bad_signature;
        break;
      case Outcome::kGatewayFailed:
        ++s.gateway_failed;
        break;
      case Outcome::kOtherError:
        ++s.other_error;
        break;
    }
    if (e.kind == "notification") ++s.answers[AnswerLabel(e)];
  }
  // Percentiles need the complete set of durations, so they wait until all entries are read. The
  // maps hand the rows over ordered by route, and each row is moved out, so the slots are spent
  // afterwards.
  for (auto* m : {&ops, &notes}) {
    for (auto& [route, slot] : *m) {
      slot.first.p50_ms = Percentile(slot.second, 50);
      slot.first.p95_ms = Percentile(slot.second, 95);
      (m == &ops ? w.operations : w.notifications).push_back(std::move(slot.first));
    }
  }
  return w;
}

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
  num("no_answer", s.no_answer);
  num("unsigned", s.unsigned_answer);
  num("bad_signature", s.bad_signature);
  num("gateway_failed", s.gateway_failed);
  num("other_error", s.other_error);
  num("p50_ms", s.p50_ms);
  num("p95_ms", s.p95_ms);
  // The answers object closes the row, which is why every num call above leaves its comma. For
  // operations it is written empty.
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
  // The pairs hold pointers, so the lists are not copied.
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

}  // namespace

// The signature verdict is tested before the gateway's status: a failed entry with check "bad" and
// status "FAILED" counts as a bad signature, not as a gateway failure.
Outcome OutcomeOf(const Entry& e) {
  if (!IsFailure(e)) return Outcome::kOk;
  if (e.check == "bad") return Outcome::kBadSignature;
  if (e.check == "unsigned") return Outcome::kUnsigned;
  if (e.status == "FAILED") return Outcome::kGatewayFailed;
  if (e.kind == "exchange" && e.check == "none") return Outcome::kNoAnswer;
  return Outcome::kOtherError;
}

Overview ComputeOverview(const std::vector<Entry>& entries, std::int64_t now_ms) {
  Overview o;
  o.hour = Compute(entries, now_ms - kHour, "最近一小时");
  o.day = Compute(entries, now_ms - kDay, "最近一天");
  // Buckets start on whole minutes and the current, unfinished one is the last: at 10:30:20 the
  // first starts at 09:31:00 and the sixtieth at 10:30:00.
  std::int64_t first = (now_ms / kMinute - 59) * kMinute;
  for (int i = 0; i < 60; ++i) o.minutes.push_back({first + i * kMinute, 0, 0});
  for (const Entry& e : entries) {
    // These bounds keep the index below within 0 to 59. An entry 125,000 ms after first goes to
    // bucket 2.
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
  // Starting at 1 avoids a division by zero when all minutes are empty.
  std::int64_t peak = 1;
  for (const Minute& m : o.minutes) peak = std::max(peak, m.ok + m.failed);
  std::string svg = "<svg class=\"jr-chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(kW) + " " + std::to_string(kH + 22) +
                    "\" role=\"img\" aria-label=\"最近一小时每分钟的结果：成功与失败\">";
  svg += "<line x1=\"0\" y1=\"" + std::to_string(kH) + "\" x2=\"" + std::to_string(kW) +
         "\" y2=\"" + std::to_string(kH) + "\" stroke=\"#dde2ea\"/>";
  for (std::size_t i = 0; i < o.minutes.size(); ++i) {
    const Minute& m = o.minutes[i];
    int x = static_cast<int>(i) * kBar + 1;
    // Heights are scaled to the busiest minute: with a peak of 8, 6 ok and 2 failed give 90 and 30
    // units, which together fill the 120. Division rounds down, and a height of 0 draws no bar.
    int ok_h = static_cast<int>(m.ok * kH / peak);
    int bad_h = static_cast<int>(m.failed * kH / peak);
    // Characters 11 to 15 of the formatted time are its hour and minute.
    std::string title = "<title>" + FormatTime(m.start_ms).substr(11, 5) + " UTC：成功 " +
                        std::to_string(m.ok) + "，失败 " + std::to_string(m.failed) + "</title>";
    if (ok_h > 0)
      svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kH - ok_h) +
             "\" width=\"" + std::to_string(kBar - 2) + "\" height=\"" + std::to_string(ok_h) +
             "\" fill=\"#1b7f3b\">" + title + "</rect>";
    if (bad_h > 0)
      svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kH - ok_h - bad_h) +
             "\" width=\"" + std::to_string(kBar - 2) + "\" height=\"" + std::to_string(bad_h) +
             "\" fill=\"#c62828\">" + title + "</rect>";
  }
  svg += "<text x=\"0\" y=\"" + std::to_string(kH + 19) +
         "\" font-size=\"15\" fill=\"#5d6778\">60 分钟前</text>";
  svg += "<text x=\"" + std::to_string(kW) + "\" y=\"" + std::to_string(kH + 19) +
         "\" font-size=\"15\" fill=\"#5d6778\" text-anchor=\"end\">现在（峰值 " +
         std::to_string(peak) + " 次/分）</text>";
  return svg + "</svg>";
}

}  // namespace journal
