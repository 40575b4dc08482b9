/*
 * Produces an Overview from grouped database rows instead of from a list of entries. OverviewBySql
 * sends its statements through the caller's query function and merges the rows into two maps, one
 * for the day and one for the hour, keyed by notification flag and route. The first error ends the
 * run, and the maps are moved into the result only after the last statement has succeeded.
 * Store::OverviewAt takes the other path: it lists the day's entries and leaves the counting to
 * ComputeOverview.
 */
#include "journal/overview_sql.hpp"

#include <cstdlib>
#include <map>
#include <utility>

#include "journal/entry_json.hpp"
#include "journal/store.hpp"
#include "journal/store_sql.hpp"

namespace journal {
namespace {

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Text that does not start with a number, the empty text included, reads as 0.
std::int64_t Int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// Puts the table name in place of each "@T", since a bound value such as $1 cannot stand for an
// identifier. The name goes in unquoted and unchecked, so it must come from the program and not
// from input.
std::string With(std::string_view sql, std::string_view table) {
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql.substr(i, 2) == "@T") {
      out += table;
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

using Slots = std::map<std::pair<bool, std::string>, RouteStats>;  // (notification, route)

// Finds or creates the row for a route. An empty route name marks a new one, whose names are then
// filled in once for all the statements that add to it.
RouteStats& Slot(Slots& slots, bool notification, const std::string& route) {
  RouteStats& s = slots[{notification, route}];
  if (s.route.empty()) {
    s.route = route;
    s.operation = OperationName(route);
  }
  return s;
}

// Map order puts exchanges before notifications and sorts each by route, as Compute's maps do.
void Fill(Window& w, Slots& slots) {
  for (auto& [key, stats] : slots)
    (key.first ? w.notifications : w.operations).push_back(std::move(stats));
}

}  // namespace

base::Error Store::OverviewAt(std::int64_t now_ms, Overview& out) {
  ListQuery q;
  q.since_ms = now_ms - kDay;
  q.limit = 1'000'000;
  std::vector<Entry> day;
  base::Error err = List(q, day);
  // Runs even when List failed, on whatever it delivered, so callers must look at the error before
  // using out.
  out = ComputeOverview(day, now_ms);
  return err;
}

base::Error OverviewBySql(std::string_view table, std::int64_t now_ms, const SqlQuery& query,
                          Overview& out) {
  out = Overview{};
  const std::int64_t day = now_ms - kDay, hour = now_ms - kHour;
  Slots windows[2];  // the day, the hour
  // The hour lies within the day, so each row adds to the day and, when flagged, to the hour as
  // well.
  auto both = [&](bool in_hour, auto&& f) {
    f(windows[0]);
    if (in_hour) f(windows[1]);
  };

  // What the cause needs of each entry, grouped: the cause itself comes
  // from OutcomeOf, as for one entry, so the two never disagree.
  base::Error err = query(
      With(
          "SELECT kind, route, outcome, check_result,"
          " CASE WHEN status = 'FAILED' THEN 1 ELSE 0 END, CASE WHEN error <> '' THEN 1 ELSE 0 END,"
          " answer_status, CASE WHEN time_ms >= $2 THEN 1 ELSE 0 END, count(*)"
          " FROM @T WHERE time_ms >= $1 AND kind <> 'callback'"
          " GROUP BY 1, 2, 3, 4, 5, 6, 7, 8",
          table),
      {day, hour}, [&](const std::vector<std::string>& c) {
        // Carries just the grouped columns. It has no steps, so OutcomeOf works from the stored
        // code, or from check, status and kind where that code is empty or "ok".
        Entry e;
        e.kind = c[0];
        e.route = c[1];
        e.outcome = c[2];
        e.check = c[3];
        if (c[4] == "1") e.status = "FAILED";
        // Only whether there was an error matters for the counts; grouping by its text would split
        // the groups.
        if (c[5] == "1") e.error = "-";
        e.answer_status = static_cast<int>(Int(c[6]));
        const Outcome o = OutcomeOf(e);
        // One row stands for n entries alike in every grouped column, so each counter grows by n
        // and not by 1.
        const std::int64_t n = Int(c[8]);
        both(c[7] == "1", [&](Slots& w) {
          RouteStats& s = Slot(w, e.kind == "notification", e.route);
          s.count += n;
          if (o.Failed()) s.failed += n;
          s.causes[static_cast<std::size_t>(o.cause)] += n;
          if (o.UnusualStatus()) s.http_not_200 += n;
        });
      });
  if (err) return err;

  // Nearest-rank percentiles, ranked in the database.
  for (int w = 0; w < 2 && !err; ++w) {
    // Percentiles of the hour cannot be derived from those of the day, hence one run per window.
    // The rank rounds up as in Percentile: for 20 entries, p95 is (1900 + 99) / 100 = 19. Only the
    // row with that rank is non-null in the CASE, so max simply picks it out.
    err = query(
        With(
            "SELECT g, route, max(CASE WHEN rn = (cnt * 50 + 99) / 100 THEN d END),"
            " max(CASE WHEN rn = (cnt * 95 + 99) / 100 THEN d END) FROM"
            " (SELECT CASE WHEN kind = 'notification' THEN 1 ELSE 0 END AS g, route,"
            " duration_ms AS d, row_number() OVER (PARTITION BY"
            " CASE WHEN kind = 'notification' THEN 1 ELSE 0 END, route ORDER BY duration_ms) AS rn,"
            " count(*) OVER (PARTITION BY CASE WHEN kind = 'notification' THEN 1 ELSE 0 END,"
            " route) AS cnt FROM @T WHERE time_ms >= $1 AND kind <> 'callback') ranked"
            " GROUP BY g, route",
            table),
        {w == 0 ? day : hour}, [&](const std::vector<std::string>& c) {
          RouteStats& s = Slot(windows[w], c[0] == "1", c[1]);
          s.p50_ms = Int(c[2]);
          s.p95_ms = Int(c[3]);
        });
  }
  if (err) return err;

  // What the console answered to notifications, cut as the overview shows it.
  err =
      query(With("SELECT route, reply_body, CASE WHEN time_ms >= $2 THEN 1 ELSE 0 END, count(*)"
                 " FROM @T WHERE time_ms >= $1 AND kind = 'notification' GROUP BY 1, 2, 3",
                 table),
            {day, hour}, [&](const std::vector<std::string>& c) {
              // Labelled by the same function as in ComputeOverview. Different bodies can share a
              // label, which is why the counts are added and not assigned.
              Entry e;
              e.reply.body = c[1];
              const std::string label = NotificationAnswerLabel(e);
              both(c[2] == "1", [&](Slots& w) { Slot(w, true, c[0]).answers[label] += Int(c[3]); });
            });
  if (err) return err;

  // The same minute grid as in ComputeOverview; the statement below takes its end as exclusive.
  const std::int64_t first = (now_ms / kMinute - 59) * kMinute;
  for (int i = 0; i < 60; ++i) out.minutes.push_back({first + i * kMinute, 0, 0});
  err = query(With(std::string("SELECT (time_ms - $1) / 60000, CASE WHEN ") + kFailedSql +
                       " THEN 1 ELSE 0 END, count(*) FROM @T WHERE time_ms >= $1"
                       " AND time_ms < $2 GROUP BY 1, 2",
                   table),
              {first, first + 60 * kMinute}, [&](const std::vector<std::string>& c) {
                std::int64_t m = Int(c[0]);
                // The WHERE clause already limits the range; this keeps the vector index valid
                // whatever number the row holds.
                if (m < 0 || m >= 60) return;
                Minute& slot = out.minutes[static_cast<std::size_t>(m)];
                (c[1] == "1" ? slot.failed : slot.ok) += Int(c[2]);
              });
  if (err) return err;

  out.day.label = kDayLabel;
  out.hour.label = kHourLabel;
  Fill(out.day, windows[0]);
  Fill(out.hour, windows[1]);
  return {};
}

}  // namespace journal
