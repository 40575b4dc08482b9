// The log folded in off the writer's thread: a writer that never pauses would
// keep it from ever being folded whole, and SQLite starts it over only then.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "journal/sqlite.hpp"
#include "journal/sqlite_checkpointer.hpp"
#include "support/paths.hpp"

namespace {

namespace sql = journal::sql;

TEST(Checkpointer, TheLogStaysNearItsCapUnderAWriterThatNeverPauses) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("t.sqlite");
  sql::Db writer;
  ASSERT_FALSE(writer.Open(path, true));
  ASSERT_FALSE(writer.Exec("PRAGMA journal_mode=WAL"));
  ASSERT_FALSE(writer.Exec("PRAGMA synchronous=NORMAL"));
  constexpr std::int64_t kCap = 256 << 10;
  // Cut back to the cap whenever it starts over, so its size shows how far it grew.
  ASSERT_FALSE(writer.Exec("PRAGMA journal_size_limit=" + std::to_string(kCap)));
  ASSERT_FALSE(writer.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"));

  sql::Checkpointer c(32 << 10, kCap);
  ASSERT_FALSE(c.Start(path, writer));
  ASSERT_TRUE(c.running());
  sql::Stmt insert;
  ASSERT_FALSE(insert.Prepare(writer, "INSERT INTO t(v) VALUES(zeroblob(4000))"));
  std::uintmax_t largest = 0;
  for (int i = 0; i < 300; ++i) {
    c.BeforeWrite();
    ASSERT_FALSE(writer.Exec("BEGIN"));
    for (int row = 0; row < 4; ++row) {
      ASSERT_EQ(insert.Step(), SQLITE_DONE);
      insert.Reset();
    }
    ASSERT_FALSE(writer.Exec("COMMIT"));
    largest = std::max(largest, std::filesystem::file_size(path + "-wal"));
  }
  // 300 transactions of about 20 KiB each: well past the cap had the log
  // never started over; below it plus a transaction or two when it did.
  EXPECT_LT(largest, static_cast<std::uintmax_t>(kCap + (64 << 10)));

  // Asked to fold now, it leaves nothing of the log unfolded.
  c.FoldNow();
  sql::Stmt ck;
  ASSERT_FALSE(ck.Prepare(writer, "PRAGMA wal_checkpoint(PASSIVE)"));
  ASSERT_EQ(ck.Step(), SQLITE_ROW);
  EXPECT_EQ(ck.Int(1), ck.Int(2));  // frames in the log, frames folded in
  insert.Reset();
  c.Stop();
  EXPECT_FALSE(c.running());
}

}  // namespace
