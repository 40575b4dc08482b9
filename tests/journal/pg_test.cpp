// The PostgreSQL layer against a real server of the test's own.
#include "journal/pg.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/pgcluster.hpp"

namespace {

using journal::pg::Conn;
using journal::pg::CopyRows;
using journal::pg::Param;
using journal::pg::Result;

testsupport::PgCluster& Cluster() {
  testsupport::PgCluster& c = testsupport::PgCluster::Shared();
  EXPECT_EQ(c.Why(), "");
  return c;
}

TEST(PgUrl, RedactsThePasswordWhereverItIs) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgresql://qp:pw@db.example:5432/j", "postgresql://qp:***@db.example:5432/j"},
      {"postgres://qp:p%40ss@h/j?sslmode=require", "postgres://qp:***@h/j?sslmode=require"},
      {"postgresql://qp@h/j", "postgresql://qp@h/j"},
      {"postgresql:///j?host=/tmp/s&password=pw&user=qp",
       "postgresql:///j?host=/tmp/s&password=***&user=qp"},
      {"postgresql://h/j?password=pw", "postgresql://h/j?password=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(journal::pg::Redact(c.url), c.shown) << c.url;
  EXPECT_TRUE(journal::pg::IsUrl("postgres://h/j"));
  EXPECT_FALSE(journal::pg::IsUrl(".local/journal.sqlite"));
}

TEST(PgConn, ValuesTravelApartFromTheStatement) {
  Conn c;
  ASSERT_FALSE(c.Open(Cluster().NewDatabase()));
  ASSERT_FALSE(c.Script("CREATE TABLE t (id bigint PRIMARY KEY, name text, raw bytea)"));
  // A value that would end the statement if it were pasted into it.
  const std::string hostile = "x'); DROP TABLE t; --";
  const std::string bytes("\0\x01\xff'\\", 5);
  ASSERT_FALSE(
      c.Exec("INSERT INTO t VALUES ($1, $2, $3)", {std::int64_t{7}, hostile, Param::Bytes(bytes)}));
  ASSERT_FALSE(c.Exec("INSERT INTO t VALUES ($1, $2, $3)", {8, Param(), Param()}));
  Result r;
  ASSERT_FALSE(c.Exec("SELECT id, name, raw FROM t ORDER BY id", {}, &r));
  ASSERT_EQ(r.Rows(), 2);
  EXPECT_EQ(r.Int(0, 0), 7);
  EXPECT_EQ(r.Text(0, 1), hostile);
  EXPECT_EQ(r.Bytes(0, 2), bytes);
  EXPECT_TRUE(r.IsNull(1, 1));

  // A constraint's failure keeps its SQLSTATE, so callers can tell it apart.
  base::Error dup = c.Exec("INSERT INTO t VALUES ($1, $2, $3)", {7, "again", Param()});
  ASSERT_TRUE(dup);
  EXPECT_EQ(c.State(), "23505");
  EXPECT_NE(dup.Message().find("duplicate key"), std::string::npos) << dup.Message();
  ASSERT_FALSE(c.Exec("UPDATE t SET name = $1 WHERE id > $2", {"n", 0}, &r));
  EXPECT_EQ(r.Affected(), 2);
}

TEST(PgConn, APipelineIsOneTransaction) {
  Conn c;
  ASSERT_FALSE(c.Open(Cluster().NewDatabase()));
  ASSERT_FALSE(c.Script("CREATE TABLE t (id bigint PRIMARY KEY, v text)"));
  std::vector<std::vector<Param>> rows;
  for (int i = 1; i <= 500; ++i) rows.push_back({i, "v" + std::to_string(i)});
  ASSERT_FALSE(c.Pipeline("INSERT INTO t VALUES ($1, $2)", rows));
  Result r;
  ASSERT_FALSE(c.Exec("SELECT count(*), max(v) FROM t", {}, &r));
  EXPECT_EQ(r.Int(0, 0), 500);

  // One bad row in the middle: none of the batch stays, and the connection
  // goes on working.
  rows = {{1001, "a"}, {5, "taken"}, {1002, "b"}};
  base::Error err = c.Pipeline("INSERT INTO t VALUES ($1, $2)", rows);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("duplicate key"), std::string::npos) << err.Message();
  ASSERT_FALSE(c.Exec("SELECT count(*) FROM t WHERE id > 1000", {}, &r));
  EXPECT_EQ(r.Int(0, 0), 0);
  ASSERT_FALSE(c.Exec("SELECT 1", {}, &r));
}

TEST(PgConn, ACopyIsOneStatement) {
  Conn c;
  ASSERT_FALSE(c.Open(Cluster().NewDatabase()));
  ASSERT_FALSE(c.Script("CREATE TABLE t (id bigint PRIMARY KEY, n integer, v text, j json)"));
  const std::string copy = "COPY t(id, n, v, j) FROM STDIN (FORMAT binary)";
  // Values as they are: what text COPY or SQL would have to escape, negative
  // numbers, empty text, and a long one.
  struct Row {
    std::int64_t id;
    std::int32_t n;
    std::string v, j;
  };
  const std::vector<Row> rows = {
      {1, 0, "", "{}"},
      {-9007199254740993, -1, "a\tb\nc\\d\r\\N", R"({"k":"\\u0000 x"})"},
      {std::int64_t{1} << 40, 2147483647, "中文 \xE2\x80\xA8", "[1,2]"},
      {4, 7, std::string(100000, 'x'), "null"},
  };
  CopyRows batch;
  for (const Row& r : rows) {
    batch.Row(4);
    batch.Int64(r.id);
    batch.Int32(r.n);
    batch.TextFrom([&r](std::string& out) { out += r.v; });
    batch.Text(r.j);
  }
  ASSERT_FALSE(c.CopyIn(copy, batch.Finish()));
  Result res;
  ASSERT_FALSE(c.Exec("SELECT id, n, v, j::text FROM t ORDER BY id", {}, &res));
  ASSERT_EQ(res.Rows(), 4);
  const std::vector<std::size_t> order = {1, 0, 3, 2};
  for (int i = 0; i < 4; ++i) {
    const Row& want = rows[order[static_cast<std::size_t>(i)]];
    EXPECT_EQ(res.Int(i, 0), want.id);
    EXPECT_EQ(res.Int(i, 1), want.n);
    EXPECT_EQ(res.Text(i, 2), want.v);
    EXPECT_EQ(res.Text(i, 3), want.j);
  }

  // A taken id in the middle: none of the batch stays, the connection works.
  batch.Clear();
  for (std::int64_t id : {1001, 1, 1002}) {
    batch.Row(4);
    batch.Int64(id);
    batch.Int32(0);
    batch.Text("v");
    batch.Text("{}");
  }
  base::Error err = c.CopyIn(copy, batch.Finish());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("duplicate key"), std::string::npos) << err.Message();
  EXPECT_EQ(c.State(), "23505");
  ASSERT_FALSE(c.Exec("SELECT count(*) FROM t WHERE id IN (1001, 1002)", {}, &res));
  EXPECT_EQ(res.Int(0, 0), 0);
  // Not a COPY at all.
  EXPECT_TRUE(c.CopyIn("SELECT 1", batch.Finish()));
  ASSERT_FALSE(c.Exec("SELECT 1", {}, &res));
}

TEST(PgConn, FailuresNeverShowThePassword) {
  testsupport::PgCluster& cluster = Cluster();
  const std::string base = cluster.PasswordDatabase();
  Conn c;
  // Wrong password in the URL: refused by the server, the text redacted.
  base::Error err = c.Open(base + "&password=wrong-Pw-123");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("wrong-Pw-123"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("password=***"), std::string::npos) << err.Message();
  // The right one, from the URL and from the environment as for every client.
  EXPECT_FALSE(c.Open(base + "&password=s3cret-Pw"));
  ::setenv("PGPASSWORD", "s3cret-Pw", 1);
  EXPECT_FALSE(c.Open(base));
  ::unsetenv("PGPASSWORD");
  // Nothing listening there.
  err = c.Open("postgresql:///x?host=/nonexistent-dir&user=qp");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("connect"), std::string::npos);
}

TEST(PgConn, ReconnectsAfterTheServerRestarts) {
  testsupport::PgCluster& cluster = Cluster();
  Conn c;
  ASSERT_FALSE(c.Open(cluster.NewDatabase()));
  // A preferred setting the server refuses changes nothing; one it takes
  // holds again in the new session.
  c.Prefer("SET no_such_setting = 1");
  Result r;
  ASSERT_FALSE(c.Exec("SELECT 1", {}, &r));
  c.Prefer("SET application_name = 'qp-writer'");
  ASSERT_TRUE(cluster.Stop());
  EXPECT_TRUE(c.Exec("SELECT 1"));
  ASSERT_TRUE(cluster.Start());
  EXPECT_FALSE(c.Reconnect());
  ASSERT_FALSE(c.Exec("SELECT $1::int + 1", {41}, &r));
  EXPECT_EQ(r.Int(0, 0), 42);
  ASSERT_FALSE(c.Exec("SHOW application_name", {}, &r));
  EXPECT_EQ(r.Text(0, 0), "qp-writer");
}

}  // namespace
