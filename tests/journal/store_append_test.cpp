// The writer's batches on both stores: a batch goes in whole or not at all,
// and what the writer keeps from one batch to the next (its statement, its
// buffers) leaves the following batches and the stored documents intact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/entry_json.hpp"
#include "journal/store.hpp"
#include "support/paths.hpp"
#include "support/pgcluster.hpp"

namespace {

using journal::Entry;

class StoreAppend : public ::testing::TestWithParam<std::string> {
 protected:
  journal::OpenResult Open() {
    if (GetParam() == "sqlite") return journal::OpenSqliteStore(dir_.Join("journal.sqlite"));
    testsupport::PgCluster& c = testsupport::PgCluster::Shared();
    EXPECT_EQ(c.Why(), "");
    return journal::OpenPgStore(c.NewDatabase());
  }

 private:
  testsupport::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Store, StoreAppend, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& p) { return p.param; });

// Entries of different sizes and kinds, so that a buffer reused from a
// longer document or a notification's answer would show in a shorter one.
Entry Numbered(std::int64_t id) {
  Entry e;
  e.id = id;
  e.time_ms = 1'700'000'000'000 + id;
  e.kind = id % 2 ? "notification" : "exchange";
  e.route = "/notify";
  e.request_id = "R" + std::to_string(id);
  e.check = "good";
  e.status = "SUCCESS";
  e.answer = std::string(static_cast<std::size_t>(4000 / id), 'a') + "\"<中>\"";
  e.reply = {200, "text/plain", "ok " + std::to_string(id)};
  e.ids = {{"requestId", e.request_id}, {"odd \"key\"", "v"}};
  e.answer_status = id % 2 ? 0 : 502;
  return e;
}

TEST_P(StoreAppend, BatchesGoInWholeAndReadBackAsWritten) {
  journal::OpenResult r = Open();
  ASSERT_TRUE(r.store) << r.warning;
  journal::Store& s = *r.store;
  ASSERT_FALSE(s.Append({Numbered(1), Numbered(2)}));
  // A taken id in the middle: none of this batch stays.
  EXPECT_TRUE(s.Append({Numbered(3), Numbered(2), Numbered(4)}));
  Entry got;
  bool found = true;
  ASSERT_FALSE(s.Get(3, got, found));
  EXPECT_FALSE(found);
  // The next batches go in as if nothing had failed.
  ASSERT_FALSE(s.Append({Numbered(3), Numbered(4), Numbered(5)}));
  ASSERT_FALSE(s.Append({Numbered(6)}));
  EXPECT_EQ(s.LastId(), 6);
  for (std::int64_t id = 1; id <= 6; ++id) {
    ASSERT_FALSE(s.Get(id, got, found));
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(journal::EntryJson(got), journal::EntryJson(Numbered(id))) << id;
  }
  std::vector<Entry> list;
  ASSERT_FALSE(s.List(journal::ListQuery{}, list));
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].reply.body, "");      // an exchange's reply is not in the list
  EXPECT_EQ(list[1].reply.body, "ok 5");  // a notification's answer is
  EXPECT_EQ(list[0].answer_status, 502);
  EXPECT_EQ(list[1].ids, Numbered(5).ids);
  EXPECT_FALSE(s.Close());
}

// The writer's call: retention after each batch keeps the newest, whichever
// way a store makes room (SQLite: in the batch's own transaction, so a batch
// that fails must give back the rows it made room with).
TEST_P(StoreAppend, RetainingKeepsTheNewestAndAFailedBatchDeletesNothing) {
  journal::OpenResult r = Open();
  ASSERT_TRUE(r.store) << r.warning;
  journal::Store& s = *r.store;
  auto ids = [&s] {
    std::vector<std::int64_t> out;
    std::vector<Entry> list;
    EXPECT_FALSE(s.List(journal::ListQuery{}, list));
    for (const Entry& e : list) out.push_back(e.id);
    return out;
  };
  auto append = [&s](std::vector<std::int64_t> batch) {
    std::vector<Entry> entries;
    for (std::int64_t id : batch) entries.push_back(Numbered(id));
    base::Error retain;
    base::Error err = s.AppendRetaining(entries, 3, 0, retain);
    EXPECT_FALSE(retain);
    return err;
  };
  struct Step {
    std::vector<std::int64_t> batch;
    bool fails;
    std::vector<std::int64_t> left;  // newest first
  };
  const Step steps[] = {
      {{1, 2, 3, 4, 5}, false, {5, 4, 3}},
      {{6, 4}, true, {5, 4, 3}},  // a taken id: nothing of it, nothing deleted
      {{6, 7}, false, {7, 6, 5}},
      {{10}, false, {10, 7, 6}},
      {{8}, false, {10, 8, 7}},  // an id below a stored one: still the newest three
  };
  for (const Step& step : steps) {
    EXPECT_EQ(static_cast<bool>(append(step.batch)), step.fails) << step.batch.front();
    EXPECT_EQ(ids(), step.left) << step.batch.front();
  }
  if (GetParam() == "sqlite") {
    // Below every stored id: the room is not made with a newer row. (The
    // shared store looks below its last cutoff only every so often.)
    EXPECT_FALSE(append({1}));
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{10, 8, 7}));
  }
  Entry got;
  bool found = false;
  ASSERT_FALSE(s.Get(8, got, found));
  ASSERT_TRUE(found);
  EXPECT_EQ(journal::EntryJson(got), journal::EntryJson(Numbered(8)));
  EXPECT_FALSE(s.Close());
}

}  // namespace
