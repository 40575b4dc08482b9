// The stores (a SQLite file, a PostgreSQL database of a throwaway server)
// and the journal's writer.
#include "journal/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "journal/entry_json.hpp"
#include "journal/journal.hpp"
#include "journal/outcome.hpp"
#include "journal/overview.hpp"
#include "journal/pg.hpp"
#include "support/paths.hpp"
#include "support/pgcluster.hpp"
#include "utils/json.hpp"

namespace {

using journal::Entry;
using journal::Journal;
using journal::JournalOptions;
using journal::ListQuery;

// An entry whose defaults describe a success; tests pass or overwrite only what they are about.
// The id is left unset, because Record assigns it.
Entry Make(std::string kind, std::string route, std::string request_id, std::string check = "good",
           std::string status = "SUCCESS") {
  Entry e;
  // A fixed time, so that filters by time can be tested: a since_ms of 1'800'000'000'000 excludes
  // these entries.
  e.time_ms = 1'700'000'000'000;
  e.kind = std::move(kind);
  e.route = std::move(route);
  e.request_id = std::move(request_id);
  e.check = std::move(check);
  e.status = std::move(status);
  // Reads e.route, not the parameter, which has been moved from by now. The same holds for
  // e.request_id below.
  e.gateway_url = "https://gw.test" + e.route;
  e.duration_ms = 12;
  e.form = {{"merchantId", "M1"}, {"requestId", e.request_id}};
  // Two steps without errors. Tests that need a failure set the error of the second, steps[1].
  e.steps = {{"sign", 1500, ""}, {"post", 9000, ""}};
  e.console_lines = {"response: {}", "请求成功: SUCCESS"};
  e.reply = {200, "text/plain; charset=utf-8", "请求成功:SUCCESS"};
  return e;
}

// A failed listing is reported by the EXPECT, and whatever was read is still returned. Callers
// that index the result assert its size first.
std::vector<Entry> ListAll(Journal& j, ListQuery q = {}) {
  std::vector<Entry> out;
  EXPECT_FALSE(j.List(q, out));
  return out;
}

// Lets a table cell fill in a query in one expression. It takes a plain function pointer, so the
// lambdas passed to it cannot capture anything.
ListQuery With(void (*set)(ListQuery&)) {
  ListQuery q;
  set(q);
  return q;
}

JournalOptions At(const std::string& path) {
  JournalOptions o;
  o.path = path;
  return o;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs SQL on a file directly, as an older console or another program would.
void RawSql(const std::string& path, const std::string& sql) {
  // A failed ASSERT returns from the function at once. So the message is copied and freed and the
  // database closed before the result is asserted, and a failing statement leaks neither.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string why = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// The cases every store must pass, run on a SQLite file and on a
// PostgreSQL database of a throwaway server.
class JournalBackends : public ::testing::TestWithParam<std::string> {
 protected:
  // A fresh store of the backend under test.
  std::string Fresh() {
    // The counter gives each call its own file, so a test never sees another store's entries.
    // Nothing here creates "sub", so opening the journal has to.
    if (GetParam() == "sqlite") return dir_.Join("sub/journal" + std::to_string(++n_) + ".sqlite");
    // The PostgreSQL cases share one server but get a new database on each call. If Why() is not
    // empty, its text is reported as the failure.
    testsupport::PgCluster& c = testsupport::PgCluster::Shared();
    EXPECT_EQ(c.Why(), "");
    return c.NewDatabase();
  }

 private:
  testsupport::TempDir dir_;  // a SQLite file's folder is made on open
  int n_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Store, JournalBackends, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

TEST_P(JournalBackends, RecordsListsAndGetsAcrossReopen) {
  std::string path = Fresh();
  std::int64_t first = 0, second = 0;
  {
    // The inner scope ends this journal before the same store is opened again below. What is read
    // after that must therefore have been written at the close, as nothing here calls Flush.
    auto j = Journal::Open(At(path), nullptr);
    ASSERT_TRUE(j->Enabled());
    Entry refused = Make("exchange", "/bindCard", "R1");
    // Only the step carries the error; e.error is left empty, so that the value read back must
    // have been derived from the step.
    refused.steps[1].error = "connection refused";
    first = j->Record(refused);
    second = j->Record(Make("notification", "/notify", "R2", "bad"));
    EXPECT_EQ(second, first + 1);
    // A freshly recorded entry is found before the writer has run.
    Entry e;
    bool found = false;
    // There is no Flush before this, so the entry may still be waiting in the queue, and Get has
    // to find it there as well.
    ASSERT_FALSE(j->Get(second, e, found));
    EXPECT_TRUE(found);
  }  // closing writes what is queued
  auto j = Journal::Open(At(path), nullptr);
  auto all = ListAll(*j);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, second);  // newest first
  EXPECT_EQ(all[1].request_id, "R1");

  Entry e;
  bool found = false;
  ASSERT_FALSE(j->Get(first, e, found));
  ASSERT_TRUE(found);
  // Built again with the same arguments as the first entry, so it shows what the stored fields
  // must equal apart from the error.
  Entry want = Make("exchange", "/bindCard", "R1");
  EXPECT_EQ(e.form, want.form);
  EXPECT_EQ(e.error, "connection refused");  // the first step error, for the list
  ASSERT_EQ(e.steps.size(), 2u);
  EXPECT_EQ(e.steps[1].error, "connection refused");
  EXPECT_EQ(e.steps[1].duration_us, 9000);
  EXPECT_EQ(e.console_lines, want.console_lines);
  EXPECT_EQ(e.reply.body, want.reply.body);
  EXPECT_EQ(e.gateway_url, want.gateway_url);

  // Ids continue after the stored ones.
  EXPECT_EQ(j->Record(Make("callback", "/callback", "")), second + 1);
  // An unknown id is not an error: the call succeeds and found comes back false.
  ASSERT_FALSE(j->Get(999, e, found));
  EXPECT_FALSE(found);
}

TEST_P(JournalBackends, Filters) {
  // The store is fresh, so the five entries get ids 1 to 5 in the order recorded, and the table
  // below names them by those ids.
  auto j = Journal::Open(At(Fresh()), nullptr);
  ASSERT_TRUE(j->Enabled());
  j->Record(Make("exchange", "/order", "ORD-100"));
  j->Record(Make("exchange", "/query", "ORD-100", "bad"));
  // The request id contains both LIKE wildcards, and the gateway status is FAILED although the
  // signature is good.
  Entry failed = Make("exchange", "/refund", "50%_off", "good", "FAILED");
  failed.order_id = "P-7";
  j->Record(failed);
  j->Record(Make("notification", "/notify", "N-1", "unsigned", ""));
  j->Record(Make("callback", "/callback", "", "none", ""));
  j->Flush();

  struct Case {
    const char* name;
    ListQuery q;
    std::vector<std::int64_t> ids;
  };
  // An entry counts as failed through a bad check (2), a gateway status of FAILED (3) or an
  // unsigned notification (4); the callback with no check is ok. If % and _ were wildcards, "0%_"
  // would also match ORD-100, a 0 followed by some character. With before 4 and limit 2, ids 3, 2
  // and 1 qualify and the newest two are returned.
  const Case cases[] = {
      {"all", {}, {5, 4, 3, 2, 1}},
      {"kind", With([](ListQuery& q) { q.kind = "exchange"; }), {3, 2, 1}},
      {"request id part", With([](ListQuery& q) { q.q = "ORD-1"; }), {2, 1}},
      {"order id", With([](ListQuery& q) { q.q = "P-7"; }), {3}},
      {"entry id", With([](ListQuery& q) { q.q = "4"; }), {4}},
      {"wildcards are literal", With([](ListQuery& q) { q.q = "0%_"; }), {3}},
      {"percent alone matches only itself", With([](ListQuery& q) { q.q = "%"; }), {3}},
      {"failed", With([](ListQuery& q) { q.outcome = "failed"; }), {4, 3, 2}},
      {"ok", With([](ListQuery& q) { q.outcome = "ok"; }), {5, 1}},
      {"gateway status", With([](ListQuery& q) { q.status = "FAILED"; }), {3}},
      {"before and limit",
       With([](ListQuery& q) {
         q.limit = 2;
         q.before = 4;
       }),
       {3, 2}},
      {"since", With([](ListQuery& q) { q.since_ms = 1'800'000'000'000; }), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> got;
    // Ids are compared in the order listed, so each case checks newest first along with the
    // filter.
    for (const Entry& e : ListAll(*j, c.q)) got.push_back(e.id);
    EXPECT_EQ(got, c.ids) << c.name;
  }
}

// Every id a panel offers to copy finds its entry, and the list keeps the
// failure's cause and the gateway's HTTP status for the badges.
TEST_P(JournalBackends, SearchesEveryIdAndKeepsTheCause) {
  auto j = Journal::Open(At(Fresh()), nullptr);
  ASSERT_TRUE(j->Enabled());
  Entry refund = Make("exchange", "/refund", "RF-REQ-1");
  // The two serial numbers exist only in the gateway's answer, so a search finds them only if they
  // were taken out of it.
  refund.answer =
      "{\"merchantId\":\"M1\",\"serialNumber\":\"SN-20260101-77\","
      "\"bankSerialNumber\":\"BK-5531\",\"status\":\"INIT\"}";
  refund.form.emplace_back("orderId", "ORD-9");
  // As the exchange hands it over: the answer's ids from its one parse.
  utils::json::FlatTree tree;
  // TakeIds reads the parsed tree, not the text, so it has to run after this and before Record.
  ASSERT_FALSE(utils::json::ParseFlat(refund.answer, tree));
  journal::TakeIds(refund, tree);
  j->Record(refund);
  Entry bind = Make("exchange", "/bindCard", "");
  // bindCardId holds the word "error" as a value on purpose. The search for "error" below must
  // find nothing, so it may not be kept as an id.
  bind.form = {{"merchantId", "M1"}, {"merchantUserId", "user-4711"}, {"bindCardId", "error"}};
  // The first two steps succeed and decrypt fails. Together with HTTP 500 this has to be listed as
  // not_json, with the status kept beside it.
  bind.steps = {{"transport", 10, ""}, {"unwrap", 10, ""}, {"decrypt", 10, "pkcs7: nothing"}};
  bind.check = "none";
  bind.answer_status = 500;
  j->Record(bind);
  j->Flush();

  const struct {
    const char* q;
    std::vector<std::string> routes;
  } cases[] = {
      {"SN-20260101", {"/refund"}},  // the refund's serial number, in part
      {"BK-5531", {"/refund"}},      // the bank's serial number
      {"user-47", {"/bindCard"}},    // merchantUserId
      {"ORD-9", {"/refund"}},        // the order a refund names
      {"error", {}},                 // the placeholder of an absent field is no id
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ListQuery q;
    q.q = c.q;
    for (const Entry& e : ListAll(*j, q)) got.push_back(e.route);
    EXPECT_EQ(got, c.routes) << c.q;
  }
  // Without a filter the bind comes first, as it was recorded last. The listing itself must carry
  // outcome, HTTP status and ids, since no entry is fetched singly here.
  auto all = ListAll(*j);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].outcome, "not_json");
  EXPECT_EQ(all[0].answer_status, 500);
  EXPECT_EQ(journal::OutcomeOf(all[0]).cause, journal::Cause::kNotJson);
  EXPECT_EQ(all[1].outcome, "ok");
  EXPECT_NE(std::find(all[1].ids.begin(), all[1].ids.end(),
                      journal::Pair{"serialNumber", "SN-20260101-77"}),
            all[1].ids.end());
}

// A stop leaves one whole file: the WAL folded in, the lock file gone, and
// the next console reads everything.
TEST(JournalStore, CloseFoldsTheWalAndRemovesTheLock) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("j.sqlite");
  auto j = Journal::Open(At(path), nullptr);
  ASSERT_TRUE(j->Enabled());
  for (int i = 0; i < 3; ++i) j->Record(Make("exchange", "/order", "R" + std::to_string(i)));
  // Puts the first three entries in the database, so that the WAL is not empty. The fourth is
  // recorded after this and not flushed, so only Close can bring it in.
  j->Flush();
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u) << "the writes are in the WAL";
  ASSERT_TRUE(std::filesystem::exists(path + ".lock"));
  j->Record(Make("exchange", "/order", "queued at the stop"));

  EXPECT_FALSE(j->Close());
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  // SQLite may delete the WAL or leave it at zero length; either way no entry is left in it.
  EXPECT_TRUE(!std::filesystem::exists(path + "-wal") ||
              std::filesystem::file_size(path + "-wal") == 0);
  // After the close Record gives 0, the same value as for a dropped entry, and the entry is not
  // counted below.
  EXPECT_EQ(j->Record(Make("exchange", "/order", "too late")), 0);
  EXPECT_FALSE(j->Close()) << "a second close does nothing";

  // The main file alone holds every entry, the one queued at the stop too.
  sqlite3* db = nullptr;
  // Opened read-only with SQLite itself, so the count comes from the file and not from anything
  // the journal remembers: three flushed plus one queued makes 4.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM entries", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 4);
  sqlite3_finalize(st);
  sqlite3_close(db);
  // j still exists here, closed but not destroyed. Opening again works only if Close itself gave
  // up the lock.
  EXPECT_TRUE(Journal::Open(At(path), nullptr)->Enabled());
}

// The database's overview is the one the entries themselves give.
TEST_P(JournalBackends, TheOverviewComesFromTheDatabaseAsFromTheEntries) {
  auto j = Journal::Open(At(Fresh()), nullptr);
  ASSERT_TRUE(j->Enabled());
  // The present moment is passed in, not read from the clock, so entries can be placed at exact
  // ages on either side of the hour and the day.
  const std::int64_t now = 1'800'000'000'000, min = 60'000;
  struct Made {
    std::int64_t ago;
    const char* kind;
    const char* route;
    const char* check;
    const char* status;
    std::int64_t ms;
    const char* step_error;  // on the step named by step
    const char* step;
    int http;
    const char* reply;
  } made[] = {
      {1 * min, "exchange", "/order", "good", "SUCCESS", 10, "", "", 200, ""},
      {2 * min, "exchange", "/order", "good", "SUCCESS", 30, "", "", 200, ""},
      {2 * min, "exchange", "/order", "none", "", 25, "dial tcp: refused", "transport", 0, ""},
      {3 * min, "exchange", "/order", "unsigned", "", 70, "", "", 500, ""},
      {4 * min, "exchange", "/order", "bad", "SUCCESS", 40, "rsa: verification", "verify", 200, ""},
      {5 * min, "exchange", "/order", "good", "FAILED", 1000, "", "", 200, ""},
      {59 * min, "exchange", "/query", "good", "SUCCESS", 7, "", "", 200, ""},
      {3 * 60 * min, "exchange", "/order", "good", "SUCCESS", 5, "", "", 200, ""},  // the day only
      {23 * 60 * min, "post", "/post", "none", "", 3, "", "", 502, ""},
      {2 * 24 * 60 * min, "exchange", "/order", "bad", "", 5, "", "", 200, ""},  // neither
      {1 * min, "notification", "/notify", "good", "SUCCESS", 2, "", "", 0, "SUCCESS"},
      {1 * min, "notification", "/notify", "good", "SUCCESS", 2, "", "", 0, "SUCCESS"},
      {7 * min, "notification", "/notify", "bad", "SUCCESS", 3, "", "", 0, ""},
      {8 * min, "notification", "/refundNotify", "good", "SUCCESS", 4, "", "", 0,
       "an answer longer than the head the overview keeps of it"},
      {1 * min, "callback", "/callback", "none", "", 1, "", "", 0, ""},  // not an operation
  };
  // An empty step name keeps the single transport step without an error. A named step replaces it
  // and brings its own error text.
  for (const Made& m : made) {
    Entry e = Make(m.kind, m.route, "R", m.check, m.status);
    e.time_ms = now - m.ago;
    e.duration_ms = m.ms;
    e.answer_status = m.http;
    e.reply.body = m.reply;
    e.steps = {{"transport", 100, ""}};
    if (*m.step) e.steps = {{m.step, 100, m.step_error}};
    j->Record(e);
  }
  j->Flush();
  journal::Overview stored;
  ASSERT_FALSE(j->OverviewAt(now, stored));
  ListQuery q;
  // Reads the same 24 hours from the store, with a limit far above the number of entries, so that
  // none is cut off. ComputeOverview then works the figures out in memory, and its JSON must equal
  // that of the database's own overview.
  q.since_ms = now - 24 * 60 * min;
  q.limit = 1000;
  const std::string want = journal::OverviewJson(journal::ComputeOverview(ListAll(*j, q), now));
  EXPECT_EQ(journal::OverviewJson(stored), want);
  // Not trivially: both windows, both groups, every cause met above are there.
  ASSERT_EQ(stored.hour.operations.size(), 2u);
  // The hour has /order and /query; the day adds /post, 23 hours old. The /order entry from two
  // days ago is in neither.
  EXPECT_EQ(stored.day.operations.size(), 3u);
  // /order has six entries within the hour, aged 1, 2, 2, 3, 4 and 5 minutes; the one from three
  // hours ago counts only for the day. Sorted, their durations are 10, 25, 30, 40, 70 and 1000.
  // The 95th percentile is at rank 0.95 * 6 = 5.7, rounded up to 6, hence 1000.
  EXPECT_EQ(stored.hour.operations[0].count, 6);
  EXPECT_EQ(stored.hour.operations[0].p95_ms, 1000);
  EXPECT_EQ(stored.hour.notifications.size(), 2u);
  std::int64_t in_minutes = 0;
  for (const journal::Minute& m : stored.minutes) in_minutes += m.ok + m.failed;
  // Of the fifteen entries three are older than an hour. The other twelve are seven exchanges,
  // four notifications and the callback.
  EXPECT_EQ(in_minutes, 12);  // the callback too: the chart counts every entry
}

TEST_P(JournalBackends, KeepsTheNewestMax) {
  JournalOptions o = At(Fresh());
  o.max_entries = 3;
  auto j = Journal::Open(o, nullptr);
  for (int i = 1; i <= 7; ++i) {
    j->Record(Make("exchange", "/order", "R" + std::to_string(i)));
    // Flushing after 1, 3, 5 and 7 makes the writer store the entries in at least four batches, so
    // the limit of 3 has to hold each time and not just once.
    if (i % 2) j->Flush();  // retention holds across several batches
  }
  j->Flush();
  std::vector<std::string> got;
  for (const Entry& e : ListAll(*j)) got.push_back(e.request_id);
  EXPECT_EQ(got, (std::vector<std::string>{"R7", "R6", "R5"}));

  // A smaller limit at the next start trims what the file already holds.
  j.reset();
  // The old journal is released before this, since a second one on the same file is refused while
  // the first is open.
  o.max_entries = 2;
  j = Journal::Open(o, nullptr);
  // Three entries were stored and the limit is now 2. After this one only R8 and R7 may remain, so
  // R6 and R5 both have to go.
  j->Record(Make("exchange", "/order", "R8"));
  j->Flush();
  got.clear();
  for (const Entry& e : ListAll(*j)) got.push_back(e.request_id);
  EXPECT_EQ(got, (std::vector<std::string>{"R8", "R7"}));
}

TEST_P(JournalBackends, AStopDuringAGatherWritesTheBurstInOrderAndKeepsTheNewestMax) {
  std::string path = Fresh();
  JournalOptions o = At(path);
  o.gather = std::chrono::hours(1);  // only the stop ends this one
  o.max_entries = 5;
  {
    // The writer would gather for an hour, so the test ends quickly only if destroying the journal
    // cuts the wait short and writes all twelve.
    auto j = Journal::Open(o, nullptr);
    for (int i = 1; i <= 12; ++i) j->Record(Make("exchange", "/order", "R" + std::to_string(i)));
  }
  // Opened with the default limit, not 5, so the trimming seen below was done by the stop and not
  // by this start.
  auto j = Journal::Open(At(path), nullptr);
  std::vector<std::string> got;
  std::vector<std::int64_t> ids;
  for (const Entry& e : ListAll(*j)) {
    got.push_back(e.request_id);
    ids.push_back(e.id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"R12", "R11", "R10", "R9", "R8"}));
  ASSERT_EQ(ids.size(), 5u);
  // Five ids with a distance of 4 between first and last are consecutive, so the burst was
  // numbered without gaps.
  EXPECT_EQ(ids.front() - ids.back(), 4);
}

// The writer takes the events' summaries from the documents the store makes:
// each is the summary of the entry as stored, byte for byte.
TEST_P(JournalBackends, EventsCarryTheSummaryOfEachStoredEntry) {
  auto j = Journal::Open(At(Fresh()), nullptr);
  // Subscribed before anything is recorded, so that the first event is not missed.
  auto events = j->Events().Subscribe();
  ASSERT_TRUE(events);
  Entry failed = Make("exchange", "/bindCard", "R1");
  // Quotes and a newline in the error have to be escaped in the summary. A raw newline would break
  // the event, whose end is marked by a blank line.
  failed.steps[1].error = "connection \"refused\"\n";
  failed.answer_status = 502;
  Entry binary = Make("notification", "/notify", "R2", "bad", "FAILED");
  // The length is given because the second byte is zero and would end a C string there. 0xff
  // cannot occur in UTF-8, so the body is not valid text.
  binary.notify_body = std::string("\xff\x00\x01", 3);
  binary.ids = {{"bindCardId", "B\u00e9"}};
  std::vector<std::int64_t> ids;
  for (const Entry& e : {failed, binary, Make("callback", "/callback", "")})
    ids.push_back(j->Record(e));
  j->Flush();
  std::string want;
  for (std::int64_t id : ids) {
    // The expected text is made from the entry read back, not from the one passed in, because
    // recording fills in fields such as the id.
    Entry stored;
    bool found = false;
    ASSERT_FALSE(j->Get(id, stored, found));
    ASSERT_TRUE(found);
    want += "data: " + journal::SummaryJson(stored) + "\n\n";
  }
  std::string got;
  // Next may hand over the stream in pieces of any size, so they are joined until the expected
  // length is reached. The cap of 100 calls ends the loop if an event never comes.
  for (int i = 0; i < 100 && got.size() < want.size(); ++i) {
    std::string piece;
    events->Next(piece);
    got += piece;
  }
  EXPECT_EQ(got, want);
}

TEST(JournalStore, MigratesAVersionOneFile) {
  testsupport::TempDir dir;
  std::string path = dir.Join("old.sqlite");
  // The first schema: searchable values only inside the document.
  RawSql(path,
         "CREATE TABLE entries(id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL,"
         " kind TEXT NOT NULL, route TEXT NOT NULL, status TEXT NOT NULL,"
         " check_result TEXT NOT NULL, duration_ms INTEGER NOT NULL, doc TEXT NOT NULL);"
         "INSERT INTO entries VALUES(41, 1700000000000, 'exchange', '/bindCard', 'SUCCESS',"
         " 'good', 5, '{\"id\":41,\"kind\":\"exchange\",\"route\":\"/bindCard\","
         "\"bind_card_id\":\"BC-9\",\"error\":\"\",\"gateway_url\":\"https://gw/x\"}');"
         "INSERT INTO entries VALUES(42, 1700000000001, 'notification', '/notify', 'SUCCESS',"
         " 'good', 1, '{\"id\":42,\"kind\":\"notification\",\"reply\":{\"body\":\"SUCCESS\"}}');"
         "PRAGMA user_version=1;");
  auto j = Journal::Open(At(path), nullptr);
  ASSERT_TRUE(j->Enabled());
  // In the old file BC-9 stands only inside the document, so finding it shows that opening the
  // file made it searchable.
  auto found = ListAll(*j, With([](ListQuery& q) { q.q = "BC-9"; }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, 41);
  EXPECT_EQ(found[0].gateway_url, "https://gw/x");
  EXPECT_EQ(ListAll(*j, With([](ListQuery& q) { q.kind = "notification"; })).at(0).reply.body,
            "SUCCESS");
  // The whole document is still there, wherever the schema keeps it now.
  Entry doc;
  bool has = false;
  ASSERT_FALSE(j->Get(41, doc, has));
  ASSERT_TRUE(has);
  EXPECT_EQ(doc.bind_card_id, "BC-9");
  // The ids go on from the highest stored one, 42, and do not start again at 1.
  EXPECT_EQ(j->Record(Make("exchange", "/order", "R")), 43);
  j->Flush();

  sqlite3* db = nullptr;
  // A second connection reads the version while the journal is still open. It is compared with the
  // constant, so the test need not change when the schema moves on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), journal::kSchemaVersion);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(JournalStore, UnusableFiles) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    // The file is made only when its case runs, just before the open, not while the table is
    // built.
    std::function<std::string()> make;  // returns the path
    bool enabled;                       // after opening
    const char* warning;                // part of the one line, "" for none
    bool moved_aside;
  };
  // Only the file that is no database is replaced, and the journal then runs on a new one. A file
  // with a newer schema is refused and not moved. In the last case the parent "file" is a regular
  // file, so no folder can be made there.
  const Case cases[] = {
      {"not a database", [&] { return dir.Write("garbage.sqlite", std::string(8192, 'x')); }, true,
       "moved aside", true},
      {"newer schema",
       [&] {
         std::string p = dir.Join("newer.sqlite");
         RawSql(p, "CREATE TABLE t(x); PRAGMA user_version=99;");
         return p;
       },
       false, "newer than this console's", false},
      {"folder cannot be made", [&] { return dir.Write("file", "x") + "/journal.sqlite"; }, false,
       "cannot be used", false},
  };
  for (const Case& c : cases) {
    std::string path = c.make();
    // Taken before the open, which may rename the file; the copy moved aside is compared with
    // these bytes.
    std::string before = std::filesystem::exists(path) ? Slurp(path) : "";
    std::FILE* warn = std::tmpfile();
    auto j = Journal::Open(At(path), warn);
    // The same stream was just written to, so it has to be repositioned before it can be read.
    std::rewind(warn);
    char buf[1024] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, warn);
    std::fclose(warn);
    std::string text(buf, n);
    EXPECT_EQ(j->Enabled(), c.enabled) << c.name;
    EXPECT_NE(text.find(c.warning), std::string::npos) << c.name << ": " << text;
    // Exactly one newline means exactly one line of warning, whatever the cause.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
    // Record gives an id if the journal runs and 0 if it does not, so callers need not ask first.
    EXPECT_EQ(j->Record(Make("exchange", "/order", "R")) != 0, c.enabled) << c.name;
    if (c.moved_aside) {
      // The damaged bytes are kept beside the new journal, untouched.
      bool kept = false;
      for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        if (f.path().string().find(".damaged-") != std::string::npos)
          kept = kept || Slurp(f.path().string()) == before;
      EXPECT_TRUE(kept) << c.name;
    }
  }
}

// Opens a journal only to see how that goes and returns the warning text. The journal is a
// temporary that ends with its statement, so it holds no lock once this returns. At most 511 bytes
// are read.
std::string OpenWarning(const std::string& path, bool& enabled) {
  std::FILE* warn = std::tmpfile();
  enabled = Journal::Open(At(path), warn)->Enabled();
  std::rewind(warn);
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, warn);
  std::fclose(warn);
  return std::string(buf, n);
}

TEST(JournalStore, LockedFileLeavesNoJournal) {
  testsupport::TempDir dir;
  std::string path = dir.Join("j.sqlite");
  { auto j = Journal::Open(At(path), nullptr); }
  bool enabled = true;
  {
    // Another program holds SQLite's own lock.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    // Holds an exclusive transaction on the file, so that the journal's open meets a lock it
    // cannot get.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    std::string warning = OpenWarning(path, enabled);
    EXPECT_FALSE(enabled);
    EXPECT_NE(warning.find("locked"), std::string::npos) << warning;
    // Releases the lock before the next block, which needs the file to be free for its first
    // journal.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
  {
    // A second console on the same file would hand out the same ids.
    auto first = Journal::Open(At(path), nullptr);
    ASSERT_TRUE(first->Enabled());
    std::string warning = OpenWarning(path, enabled);
    EXPECT_FALSE(enabled);
    EXPECT_NE(warning.find("locked"), std::string::npos) << warning;
    // The refused second open must not have disturbed the first journal, which still records.
    EXPECT_NE(first->Record(Make("exchange", "/order", "R")), 0);
  }
  // Both left the file usable.
  EXPECT_TRUE(Journal::Open(At(path), nullptr)->Enabled());
}

// A store whose Append waits until released, to fill the queue.
class GateStore final : public journal::Store {
 public:
  // Reports that the writer has arrived, then blocks until open is set. Waiting gives up mu, so
  // the test can take it to look at entered and to set open.
  base::Error Append(const std::vector<Entry>& batch) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
    appended += batch.size();
    return {};
  }
  base::Error List(const ListQuery&, std::vector<Entry>&) override { return {}; }
  base::Error Get(std::int64_t, Entry&, bool& found) override {
    found = false;
    return {};
  }
  base::Error Export(const std::function<void(const Entry&)>&) override { return {}; }
  base::Error Retain(std::size_t, std::int64_t) override { return {}; }
  // With 0 as the last id, the journal hands out ids from 1, which the full-queue test counts on.
  std::int64_t LastId() override { return 0; }

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::size_t appended = 0;
};

TEST(JournalPg, UnusableDatabasesLeaveNoJournalWithOneLine) {
  testsupport::PgCluster& cluster = testsupport::PgCluster::Shared();
  ASSERT_EQ(cluster.Why(), "");
  std::string newer = cluster.NewDatabase();
  {
    // The block closes this connection before the journal opens the same database. Schema 99
    // stands for one later than the console knows.
    journal::pg::Conn c;
    ASSERT_FALSE(c.Open(newer));
    ASSERT_FALSE(
        c.Script("CREATE TABLE journal_meta(key text PRIMARY KEY, value bigint NOT NULL);"
                 "INSERT INTO journal_meta VALUES ('schema', 99)"));
  }
  struct Case {
    const char* name;
    std::string url;
    const char* warning;
  } cases[] = {
      {"nothing listens", "postgresql:///j?host=/nonexistent-dir&user=qp", "cannot be reached"},
      {"wrong password", cluster.PasswordDatabase() + "&password=not-the-Pw", "cannot be reached"},
      {"newer schema", newer, "newer than this console's"},
  };
  for (const Case& c : cases) {
    bool enabled = true;
    std::string text = OpenWarning(c.url, enabled);
    EXPECT_FALSE(enabled) << c.name;
    EXPECT_NE(text.find(c.warning), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find("runs without a journal"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
    // The warning may name the trouble but must not repeat the password from the URL.
    EXPECT_EQ(text.find("not-the-Pw"), std::string::npos) << text;
  }
}

TEST(JournalStore, FullQueueDropsAndCounts) {
  auto store = std::make_unique<GateStore>();
  // The journal takes over the store, so a plain pointer is kept to steer it. It is valid only as
  // long as j lives.
  GateStore* gate = store.get();
  JournalOptions o;
  o.queue_capacity = 2;
  // With batches of one, the writer takes "A" alone and is then stuck in Append, so the queue's
  // two places can be filled exactly.
  o.batch_max = 1;
  Journal j(std::move(store), o);
  EXPECT_EQ(j.Record(Make("exchange", "/order", "A")), 1);
  {
    std::unique_lock lock(gate->mu);
    // Without this wait "A" might still be in the queue, and "C" would be dropped instead of "D".
    gate->cv.wait(lock, [&] { return gate->entered; });  // the writer holds "A"
  }
  EXPECT_EQ(j.Record(Make("exchange", "/order", "B")), 2);
  EXPECT_EQ(j.Record(Make("exchange", "/order", "C")), 3);
  EXPECT_EQ(j.Record(Make("exchange", "/order", "D")), 0);  // queue full: never waits
  EXPECT_EQ(j.Record(Make("exchange", "/order", "E")), 0);
  // "D" and "E" found both places taken by "B" and "C". They are refused at once and counted.
  EXPECT_EQ(j.Dropped(), 2u);
  {
    std::lock_guard lock(gate->mu);
    // Set under the same mutex that the writer's wait checks it with, so the wake-up cannot fall
    // between its check and its sleep.
    gate->open = true;
  }
  gate->cv.notify_all();
  j.Flush();
  // "A", "B" and "C" reached the store; Flush returns only after that, so the count can be read
  // without the lock.
  EXPECT_EQ(gate->appended, 3u);
  // The id is 4, not 6: the two dropped entries used up no numbers.
  EXPECT_EQ(j.Record(Make("exchange", "/order", "F")), 4);  // room again
}

TEST(JournalOptions, FromEnvironment) {
  struct Case {
    const char *journal, *mask, *max;
    bool enabled;
    std::string path;
    bool masking;
    std::size_t max_entries;
    std::size_t warnings;
  };
  // An empty path means the default, without a warning. A mask value other than on or off leaves
  // masking on, and a maximum of "0", "12abc" or "-5" leaves 10000 in place; each of these adds
  // one warning, so the fourth case has two.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, true, ".local/journal.sqlite", true, 10000, 0},
      {"off", "off", "25", false, ".local/journal.sqlite", false, 25, 0},
      {"/tmp/x.sqlite", "on", "0", true, "/tmp/x.sqlite", true, 10000, 1},
      {"", "yes", "12abc", true, ".local/journal.sqlite", true, 10000, 2},
      {nullptr, nullptr, "-5", true, ".local/journal.sqlite", true, 10000, 1},
  };
  for (const Case& c : cases) {
    // Null unsets the variable, which also clears what the case before left. That is not the same
    // as setting it to an empty string.
    auto set = [](const char* name, const char* v) {
      if (v)
        setenv(name, v, 1);
      else
        unsetenv(name);
    };
    set("QUICKPAY_JOURNAL", c.journal);
    set("QUICKPAY_JOURNAL_MASK", c.mask);
    set("QUICKPAY_JOURNAL_MAX", c.max);
    std::vector<std::string> warnings;
    JournalOptions o = journal::OptionsFromEnv(warnings);
    EXPECT_EQ(o.enabled, c.enabled);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.mask, c.masking);
    EXPECT_EQ(o.max_entries, c.max_entries);
    EXPECT_EQ(warnings.size(), c.warnings) << (c.max ? c.max : "");
  }
  // The environment belongs to the whole process, so later tests would otherwise see the last
  // case's values.
  unsetenv("QUICKPAY_JOURNAL");
  unsetenv("QUICKPAY_JOURNAL_MASK");
  unsetenv("QUICKPAY_JOURNAL_MAX");
}

}  // namespace
