// The sandbox's store: one set of statements for SQLite and PostgreSQL,
// written with $1, $2, ... (SQLite reads them as ?1, ?2, ...), behind a
// connection of either kind. Every value goes apart from the SQL text.
#include "sandbox/store.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "journal/pg.hpp"
#include "journal/sqlite.hpp"

namespace sandbox {
namespace {

namespace pg = journal::pg;

// The order has to follow enum Table, because Name uses the enum value as the index: kRefunds is 2
// and gives "refunds". The names also build index and counter names such as refunds_due and
// refunds_seq.
constexpr const char* kTableNames[] = {"bindings", "orders", "refunds", "deliveries"};
const char* Name(Table t) { return kTableNames[static_cast<int>(t)]; }

// The order is a contract: Insert lists its twelve values in this order, and RowOf reads the
// fields back by position, from id at 0 to doc at 11. A new column has to go into these places
// together.
constexpr const char* kColumns =
    "id, seq, merchant_id, rkey, state, finished, removable, due_ms, lease_until, lease_owner,"
    " search, doc";

// One statement value: text or a whole number.
struct Value {
  // The text form is filled by each constructor, since PgConn sends nothing else; SqliteConn looks
  // at isNumber to choose between an integer and a text binding.
  Value(std::string_view v) : text(v) {}  // NOLINT: values read as what they are
  Value(const std::string& v) : text(v) {}
  // Without this overload a string literal would turn into the bool constructor, because a pointer
  // converts to bool by a built-in conversion, which wins over one through a class.
  Value(const char* v) : text(v) {}
  Value(std::int64_t v) : text(std::to_string(v)), number(v), isNumber(true) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::size_t v) : Value(static_cast<std::int64_t>(v)) {}
  // Flags are stored as 1 and 0, to suit the INTEGER columns finished and removable.
  Value(bool v) : Value(static_cast<std::int64_t>(v ? 1 : 0)) {}
  std::string text;
  std::int64_t number = 0;
  bool isNumber = false;
};
using Rows = std::vector<std::vector<std::string>>;

// A connection of either engine.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual bool Pg() const = 0;
  // One statement; its rows (as text) in rows, the rows it changed in changed.
  virtual base::Error Run(const std::string& sql, const std::vector<Value>& values,
                          Rows* rows = nullptr, std::int64_t* changed = nullptr) = 0;
  // Runs a text of several statements divided by semicolons, with no values; the migration steps
  // need this.
  virtual base::Error Script(const std::string& sql) = 0;
  virtual base::Error Begin() = 0;
};

// Keeps each statement prepared under its original text, so a repeated call only binds and steps.
// The cache never drops an entry: the SQL text must come from a limited set, with the varying
// parts passed as values.
class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(journal::sql::Db db) : db_(std::move(db)) {}
  ~SqliteConn() override {
    // The statements have to go before their database closes; this body runs before db_ is
    // destroyed.
    for (auto& [text, s] : cache_) sqlite3_finalize(s);
  }
  bool Pg() const override { return false; }

  // Rows are appended to what rows already holds, so callers pass an empty one. A failed step may
  // leave some rows behind together with the error.
  base::Error Run(const std::string& sql, const std::vector<Value>& values, Rows* rows,
                  std::int64_t* changed) override {
    sqlite3_stmt* s = nullptr;
    if (auto it = cache_.find(sql); it != cache_.end()) {
      s = it->second;
    } else {
      std::string text = sql;
      // SQLite would take $2 as a named parameter and number it by first appearance. In Update $2
      // comes before $1, so the values would land in the wrong places; ?2 fixes the position. The
      // swap touches each dollar sign, so a statement here cannot hold a literal one.
      for (char& c : text)
        if (c == '$') c = '?';
      // Both functions take the text first and the sought part second, and give 0 when it is
      // absent, so only the name differs. The 7 is the length of "strpos(", and the loop ends
      // because the replacement does not contain the sought word.
      for (std::size_t p = text.find("strpos("); p != std::string::npos;
           p = text.find("strpos(", p))
        text.replace(p, 7, "instr(");
      if (sqlite3_prepare_v3(db_.get(), text.c_str(), static_cast<int>(text.size()),
                             SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        return db_.Fail("prepare");
      // Stored under the untranslated text, which is what the lookup above uses. A statement that
      // failed to prepare is not stored and is tried anew next time.
      cache_[sql] = s;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      const Value& v = values[i];
      // SQLite counts parameters from 1, so values[0] is bound to ?1.
      int at = static_cast<int>(i + 1);
      if (v.isNumber)
        sqlite3_bind_int64(s, at, v.number);
      else
        sqlite3_bind_text(s, at, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
    }
    int rc;
    // Steps to the end even when nobody wants the rows, since the statement has only run
    // completely once it reports SQLITE_DONE.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (rows == nullptr) continue;
      std::vector<std::string>& row = rows->emplace_back();
      for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        // A NULL becomes an empty string. The length comes from SQLite, not from a terminating
        // zero, so text with a zero byte inside arrives whole.
        row.emplace_back(t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s, c)))
                           : std::string());
      }
    }
    // The error is taken here, before the reset below makes further calls on the same connection.
    base::Error err = rc == SQLITE_DONE ? base::Error() : db_.Fail("sql");
    // SQLite keeps this count from the last INSERT, UPDATE or DELETE, so it means something only
    // after such a statement; a SELECT leaves the older number standing.
    if (changed) *changed = sqlite3_changes(db_.get());
    // A cached statement has to be reset before it can be bound again, and an unfinished one would
    // keep its locks. Clearing the bindings also frees the copied texts.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return err;
  }
  base::Error Script(const std::string& sql) override { return db_.Exec(sql); }
  // The write lock at once: a transaction that reads first and writes
  // later could otherwise meet another writer halfway.
  base::Error Begin() override { return db_.Exec("BEGIN IMMEDIATE"); }

 private:
  journal::sql::Db db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// Passes the SQL on unchanged, as $1, $2, ... is PostgreSQL's own notation, and sends each value
// in its text form, numbers included.
class PgConn final : public Conn {
 public:
  explicit PgConn(pg::Conn c) : c_(std::move(c)) {}
  bool Pg() const override { return true; }

  base::Error Run(const std::string& sql, const std::vector<Value>& values, Rows* rows,
                  std::int64_t* changed) override {
    std::vector<pg::Param> params;
    params.reserve(values.size());
    for (const Value& v : values) params.emplace_back(v.text);
    pg::Result r;
    if (base::Error err = c_.Exec(sql, params, &r)) return err;
    if (rows) {
      for (int i = 0; i < r.Rows(); ++i) {
        std::vector<std::string>& row = rows->emplace_back();
        for (int c = 0, n = PQnfields(r.get()); c < n; ++c) row.push_back(r.Text(i, c));
      }
    }
    if (changed) *changed = r.Affected();
    return {};
  }
  base::Error Script(const std::string& sql) override { return c_.Script(sql); }
  // A server restarted since the last statement left a dead connection:
  // nothing of a transaction has happened yet, so connecting again is safe.
  base::Error Begin() override {
    if (!c_.Ok()) (void)c_.Reconnect();
    base::Error err = c_.Exec("BEGIN");
    // A dead connection may show only when BEGIN fails, after the first check found it well. Then
    // there is one reconnect and one more BEGIN, whose result is final; a BEGIN that fails on a
    // live connection is not repeated.
    if (err && !c_.Ok() && !c_.Reconnect()) err = c_.Exec("BEGIN");
    return err;
  }

 private:
  pg::Conn c_;
};

// Empty or non-numeric text gives 0, without an error.
std::int64_t Int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// Needs all twelve fields in the order of kColumns; a shorter row would be read past its end.
Row RowOf(const std::vector<std::string>& c) {
  Row r;
  r.id = c[0];
  r.seq = Int(c[1]);
  r.merchantId = c[2];
  r.key = c[3];
  r.state = c[4];
  r.finished = Int(c[5]) != 0;
  r.removable = Int(c[6]) != 0;
  r.dueMs = Int(c[7]);
  r.leaseUntilMs = Int(c[8]);
  r.leaseOwner = c[9];
  r.search = c[10];
  r.doc = c[11];
  return r;
}

// Version 1: the four tables, the switches and the counter; version 2: the
// leases that let several instances share the due work, and an index of it.
std::string Migration(int version, bool pg) {
  // Each step assumes the one before it: a new store runs step 1 and then step 2. An unknown
  // version gives an empty script. Stores already at a version do not run its step again, so a
  // change of schema belongs in a new step.
  std::string out;
  if (version == 1) {
    for (const char* t : kTableNames) {
      out += std::string("CREATE TABLE ") + t +
             "(id TEXT PRIMARY KEY, seq BIGINT NOT NULL, merchant_id TEXT NOT NULL,"
             " rkey TEXT NOT NULL, state TEXT NOT NULL, finished INTEGER NOT NULL,"
             " removable INTEGER NOT NULL, due_ms BIGINT NOT NULL, search TEXT NOT NULL,"
             " doc TEXT NOT NULL);";
      // Serves reads of one merchant in seq order; the index below serves the same listing across
      // merchants.
      out += std::string("CREATE INDEX ") + t + "_merchant ON " + t + "(merchant_id, seq);";
      out += std::string("CREATE INDEX ") + t + "_by_seq ON " + t + "(seq);";
    }
    // The constraint that makes two identical requests one order, whichever
    // instances they reach.
    out += "CREATE UNIQUE INDEX orders_request ON orders(merchant_id, rkey);";
    out += "CREATE UNIQUE INDEX refunds_request ON refunds(merchant_id, rkey);";
    // Not unique, unlike the two above: the same user and card may have several binding rows, and
    // FindByKey picks among them by state and age.
    out += "CREATE INDEX bindings_key ON bindings(merchant_id, rkey);";
    out += "CREATE TABLE switches(name TEXT PRIMARY KEY, value TEXT NOT NULL);";
    // PostgreSQL hands out numbers outside the transactions, so that
    // instances never queue on one counter row.
    for (const char* t : kTableNames) {
      // Both kinds start so that the first NextSeq gives 1. The SQLite counter is a row of
      // sandbox_meta, which MigrateLocked creates before it runs this step.
      out += pg ? std::string("CREATE SEQUENCE ") + t + "_seq;"
                : std::string("INSERT INTO sandbox_meta(name, value) VALUES('") + t + "_seq', 0);";
    }
  } else if (version == 2) {
    for (const char* t : kTableNames) {
      // Rows that exist already need a value for a NOT NULL column, hence the defaults: they start
      // out as leased by nobody.
      out += std::string("ALTER TABLE ") + t +
             " ADD COLUMN lease_until BIGINT NOT NULL DEFAULT 0;"
             "ALTER TABLE " +
             t + " ADD COLUMN lease_owner TEXT NOT NULL DEFAULT '';";
      // Holds only rows with work due. Lease and NextDue repeat the condition due_ms > 0, which is
      // what lets the planner use this partial index.
      out += std::string("CREATE INDEX ") + t + "_due ON " + t + "(due_ms) WHERE due_ms > 0;";
    }
  }
  return out;
}
static_assert(kStoreSchemaVersion == 2, "add the migration step above");

// Threads share one connection, one at a time under mu_. Atomically keeps the mutex for the whole
// of its function, so another thread's statement cannot slip into the open transaction, while
// calls from the function itself pass because the mutex is recursive.
class SqlStore final : public Store {
 public:
  SqlStore(std::unique_ptr<Conn> c, std::string where)
      : c_(std::move(c)), where_(std::move(where)) {}

  const std::string& Where() const override { return where_; }

  // Brings the schema up to date, once per store (instances racing at
  // start wait for each other on PostgreSQL's advisory lock).
  base::Error Migrate(std::string& refusal) {
    std::lock_guard lock(mu_);
    if (c_->Pg()) {
      // This lock belongs to the session, not to a transaction, so it spans the separate
      // statements and the transaction in MigrateLocked, and has to be released by hand below,
      // after a failure too.
      if (base::Error err = c_->Run("SELECT pg_advisory_lock(7310231)", {})) return err;
    }
    base::Error err = MigrateLocked(refusal);
    if (c_->Pg()) (void)c_->Run("SELECT pg_advisory_unlock(7310231)", {});
    return err;
  }

  base::Error Atomically(const std::function<base::Error()>& fn) override {
    std::lock_guard lock(mu_);
    // A nested call opens no transaction or savepoint of its own. Its error undoes nothing by
    // itself: the outer function has to return an error for the whole to be rolled back.
    if (depth_ > 0) return fn();
    if (base::Error err = c_->Begin()) return err;
    ++depth_;
    base::Error err = fn();
    --depth_;
    if (!err) err = c_->Run("COMMIT", {});
    // Runs after a failed function and after a failed COMMIT. Its own result is dropped, so the
    // caller sees the error that came first.
    if (err) (void)c_->Run("ROLLBACK", {});
    return err;
  }

  // On PostgreSQL a rollback does not give the number back, so seq may have gaps; it tells order,
  // not count.
  base::Error NextSeq(Table t, std::int64_t& out) override {
    Rows rows;
    // For example "orders_seq", the sequence or the counter row that the first migration step
    // made.
    const std::string counter = std::string(Name(t)) + "_seq";
    base::Error err =
        c_->Pg() ? Run("SELECT nextval($1)", {counter}, &rows)
                 : Run("UPDATE sandbox_meta SET value = value + 1 WHERE name = $1 RETURNING value",
                       {counter}, &rows);
    if (err) return err;
    if (rows.empty()) return base::Error("sandbox store: no counter");
    out = Int(rows[0][0]);
    return {};
  }

  base::Error Insert(Table t, const Row& r, std::string& takenBy) override {
    takenBy.clear();
    std::int64_t changed = 0;
    base::Error err = Run(std::string("INSERT INTO ") + Name(t) + "(" + kColumns +
                              ") VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)"
                              " ON CONFLICT DO NOTHING",
                          {r.id, r.seq, r.merchantId, r.key, r.state, r.finished, r.removable,
                           r.dueMs, r.leaseUntilMs, r.leaseOwner, r.search, r.doc},
                          nullptr, &changed);
    // ON CONFLICT DO NOTHING turns a clash into zero changed rows instead of an error, which on
    // PostgreSQL would spoil the transaction around it. Only then is the holder looked up.
    if (err || changed == 1) return err;
    Row other;
    bool found = false;
    if (base::Error e = FindByKey(t, r.merchantId, r.key, "", other, found, false)) return e;
    // For an order or refund with a used requestId this is the older row's id. When no row holds
    // the merchant and key, the clash was on the id itself, so that is what is reported.
    takenBy = found ? other.id : r.id;
    return {};
  }

  base::Error Get(Table t, const std::string& id, Row& out, bool& found, bool lock) override {
    return One(
        std::string("SELECT ") + kColumns + " FROM " + Name(t) + " WHERE id = $1" + Lock(lock),
        {id}, out, found);
  }

  // An empty state switches its condition off inside the SQL, so one statement text serves both
  // uses. The lowest seq wins when several rows fit.
  base::Error FindByKey(Table t, const std::string& merchantId, const std::string& key,
                        const std::string& state, Row& out, bool& found, bool lock) override {
    return One(std::string("SELECT ") + kColumns + " FROM " + Name(t) +
                   " WHERE merchant_id = $1 AND rkey = $2 AND ($3 = '' OR state = $3)"
                   " ORDER BY seq LIMIT 1" +
                   Lock(lock),
               {merchantId, key, state}, out, found);
  }

  // The row's seq is not written, so it keeps its place in listings. The lease fields of r are
  // ignored: the statement clears them in any case.
  base::Error Update(Table t, const Row& r, const std::string& leaseOwner, bool& stored) override {
    std::int64_t changed = 0;
    base::Error err = Run(std::string("UPDATE ") + Name(t) +
                              " SET merchant_id = $2, rkey = $3, state = $4, finished = $5,"
                              " removable = $6, due_ms = $7, search = $8, doc = $9,"
                              " lease_until = 0, lease_owner = ''"
                              " WHERE id = $1 AND ($10 = '' OR lease_owner = $10)",
                          {r.id, r.merchantId, r.key, r.state, r.finished, r.removable, r.dueMs,
                           r.search, r.doc, leaseOwner},
                          nullptr, &changed);
    // If A's lease ran out and B leased the row since, A's update matches nothing: stored is false
    // with no error, and B's work stands. An unknown id ends the same way.
    stored = !err && changed == 1;
    return err;
  }

  base::Error List(Table t, const RowQuery& q, RowPage& out) override {
    out = RowPage{};
    // Shared by the page and the matching count, so both filter alike. The search is a plain
    // substring test, so % and _ in it have no special meaning.
    const std::string where =
        " WHERE ($1 = '' OR merchant_id = $1) AND ($2 = '' OR state = $2)"
        " AND ($3 = '' OR strpos(search, $3) > 0)";
    Rows rows, total, matching;
    // Only the page uses beforeSeq, so matching stays independent of paging. The casts give $4 one
    // 64-bit type in both comparisons. The limit is capped at INT64_MAX because a larger one would
    // turn negative, which SQLite reads as no limit at all.
    if (base::Error err =
            Run(std::string("SELECT ") + kColumns + " FROM " + Name(t) + where +
                    " AND (CAST($4 AS BIGINT) = 0 OR seq < CAST($4 AS BIGINT))"
                    " ORDER BY seq DESC LIMIT $5",
                {q.merchantId, q.state, q.q, q.beforeSeq,
                 static_cast<std::int64_t>(std::min<std::size_t>(q.limit, INT64_MAX))},
                &rows))
      return err;
    // Counts the whole table, with none of the filters.
    if (base::Error err = Run(std::string("SELECT count(*) FROM ") + Name(t), {}, &total))
      return err;
    if (base::Error err = Run(std::string("SELECT count(*) FROM ") + Name(t) + where,
                              {q.merchantId, q.state, q.q}, &matching))
      return err;
    for (const auto& r : rows) out.rows.push_back(RowOf(r));
    out.total = static_cast<std::size_t>(Int(total.at(0).at(0)));
    out.matching = static_cast<std::size_t>(Int(matching.at(0).at(0)));
    return {};
  }

  base::Error Retain(Table t, const std::string& merchantId, std::int64_t keepSeq, std::size_t keep,
                     std::int64_t nowMs) override {
    Rows n;
    if (base::Error err =
            Run(std::string("SELECT count(*) FROM ") + Name(t) + " WHERE merchant_id = $1",
                {merchantId}, &n))
      return err;
    std::size_t count = static_cast<std::size_t>(Int(n.at(0).at(0)));
    // Also guards the subtraction below, which is unsigned and relies on count being above keep.
    if (count <= keep) return {};
    // Down to a tenth below the bound, so that the pruning runs once per
    // keep / 10 records, not for each.
    std::size_t drop = count - (keep - keep / 10);
    // The LIMIT is an upper bound: rows that are due, leased or not removable are passed over, so
    // the merchant may stay above keep. Sorting finished downwards puts its 1 before 0, and seq
    // then takes the oldest first.
    return Run(std::string("DELETE FROM ") + Name(t) + " WHERE id IN (SELECT id FROM " + Name(t) +
                   " WHERE merchant_id = $1 AND seq <> $2 AND removable = 1 AND due_ms = 0"
                   " AND lease_until <= $3 ORDER BY finished DESC, seq LIMIT $4)",
               {merchantId, keepSeq, nowMs, static_cast<std::int64_t>(drop)});
  }

  base::Error Lease(Table t, std::int64_t nowMs, std::int64_t leaseMs, const std::string& owner,
                    std::size_t max, std::vector<Row>& out) override {
    // Emptied before anything can fail, so an error never leaves rows of an earlier call that look
    // leased.
    out.clear();
    Rows rows;
    // SQLite has no such clause and needs none, because only one connection can write at a time.
    std::string skip = c_->Pg() ? " FOR UPDATE SKIP LOCKED" : "";
    // Choosing and marking are one statement. With nowMs 1000 and leaseMs 30000, a row due at 900
    // gets lease_until 31000 and is hidden from other calls until then; if it is not updated by
    // that time, it can be leased again. RETURNING gives the rows as changed, but promises no
    // order.
    if (base::Error err =
            Run(std::string("UPDATE ") + Name(t) +
                    " SET lease_until = $2, lease_owner = $3 WHERE id IN"
                    " (SELECT id FROM " +
                    Name(t) +
                    " WHERE due_ms > 0 AND due_ms <= $1 AND lease_until <= $1"
                    " ORDER BY due_ms LIMIT $4" +
                    skip + ") RETURNING " + kColumns,
                {nowMs, nowMs + leaseMs, owner, static_cast<std::int64_t>(max)}, &rows))
      return err;
    for (const auto& r : rows) out.push_back(RowOf(r));
    return {};
  }

  base::Error NextDue(Table t, std::int64_t& dueMs) override {
    Rows rows;
    // A leased row counts from the later of its two times: due at 1000 and leased until 31000, it
    // counts as 31000. With another unleased row due at 5000 the answer is 5000. The result may
    // lie in the past when work is overdue.
    if (base::Error err = Run(std::string("SELECT coalesce(min(CASE WHEN lease_until > due_ms"
                                          " THEN lease_until ELSE due_ms END), 0) FROM ") +
                                  Name(t) + " WHERE due_ms > 0",
                              {}, &rows))
      return err;
    dueMs = Int(rows.at(0).at(0));
    return {};
  }

  // Setting a switch that is already set replaces its value.
  base::Error SetSwitch(std::string_view name, const std::string& value) override {
    return Run(
        "INSERT INTO switches(name, value) VALUES($1, $2)"
        " ON CONFLICT(name) DO UPDATE SET value = excluded.value",
        {name, value});
  }
  base::Error GetSwitch(std::string_view name, std::string& value) override {
    Rows rows;
    // An unset switch and one set to an empty text look the same to the caller: both give "".
    value.clear();
    if (base::Error err = Run("SELECT value FROM switches WHERE name = $1", {name}, &rows))
      return err;
    if (!rows.empty()) value = rows[0][0];
    return {};
  }
  base::Error TakeSwitch(std::string_view name, std::string& value) override {
    Rows rows;
    value.clear();
    // One statement: two instances never both take the same switch.
    if (base::Error err =
            Run("DELETE FROM switches WHERE name = $1 RETURNING value", {name}, &rows))
      return err;
    if (!rows.empty()) value = rows[0][0];
    return {};
  }

 private:
  // On SQLite, BEGIN IMMEDIATE has already locked out other writers. On PostgreSQL the row lock
  // ends with its transaction, so a locking read protects a later write only when both are inside
  // one Atomically.
  std::string Lock(bool lock) const { return lock && c_->Pg() ? " FOR UPDATE" : ""; }

  base::Error Run(const std::string& sql, const std::vector<Value>& values, Rows* rows = nullptr,
                  std::int64_t* changed = nullptr) {
    std::lock_guard lock(mu_);
    return c_->Run(sql, values, rows, changed);
  }

  // When nothing matches, out keeps its old contents and the call still succeeds, so callers have
  // to look at found first.
  base::Error One(const std::string& sql, const std::vector<Value>& values, Row& out, bool& found) {
    Rows rows;
    found = false;
    if (base::Error err = Run(sql, values, &rows)) return err;
    if (rows.empty()) return {};
    out = RowOf(rows[0]);
    found = true;
    return {};
  }

  // Expects mu_ to be held and, on PostgreSQL, the advisory lock too. The table made first is
  // needed to read the version at all; it also holds the SQLite counters.
  base::Error MigrateLocked(std::string& refusal) {
    if (base::Error err = c_->Run(
            "CREATE TABLE IF NOT EXISTS sandbox_meta(name TEXT PRIMARY KEY, value BIGINT NOT NULL)",
            {}))
      return err;
    Rows rows;
    if (base::Error err =
            c_->Run("SELECT value FROM sandbox_meta WHERE name = 'schema'", {}, &rows))
      return err;
    // A new store has no schema row and counts as version 0, so the loop below runs each step.
    int version = rows.empty() ? 0 : static_cast<int>(Int(rows[0][0]));
    if (version > kStoreSchemaVersion) {
      // A refusal is not an error: the call succeeds with the text set, so the caller has to check
      // both before using the store.
      refusal = "schema version " + std::to_string(version) + " is newer than this sandbox's " +
                std::to_string(kStoreSchemaVersion);
      return {};
    }
    if (version == kStoreSchemaVersion) return {};
    if (base::Error err = c_->Begin()) return err;
    base::Error err;
    // A store at version 1 runs step 2 only. The steps and the new version number share one
    // transaction, so a failure leaves the old schema with its old number, and the next start
    // tries again.
    for (int v = version + 1; !err && v <= kStoreSchemaVersion; ++v) {
      err = c_->Script(Migration(v, c_->Pg()));
      if (err) err = base::Error("migrate to version " + std::to_string(v) + ": " + err.Message());
    }
    if (!err)
      err = c_->Run(
          "INSERT INTO sandbox_meta(name, value) VALUES('schema', $1)"
          " ON CONFLICT(name) DO UPDATE SET value = excluded.value",
          {kStoreSchemaVersion});
    if (!err) err = c_->Run("COMMIT", {});
    if (err) (void)c_->Run("ROLLBACK", {});
    return err;
  }

  // Has to be recursive: Atomically holds it while its function calls back into Run on the same
  // thread.
  std::recursive_mutex mu_;
  std::unique_ptr<Conn> c_;
  std::string where_;
  int depth_ = 0;  // Atomically calls under way
};

bool IsDamage(int code) {
  // An extended result code keeps its primary code in the low eight bits: SQLITE_CORRUPT_INDEX is
  // 779, and 779 & 0xff is 11, SQLITE_CORRUPT.
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Opens a SQLite database and checks it; damaged tells a file that is not
// one or fails the check from one that cannot be opened.
base::Error OpenSqlite(const std::string& path, journal::sql::Db& db, bool& damaged) {
  damaged = false;
  if (base::Error err = db.Open(path, true)) {
    damaged = IsDamage(db.code());
    return err;
  }
  // Waits up to five seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db.get(), 5000);
  Rows rows;
  auto pragma = [&](const char* sql) -> base::Error {
    rows.clear();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr) != SQLITE_OK) return db.Fail(sql);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      rows.push_back({t ? t : ""});
    }
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? base::Error() : db.Fail(sql);
  };
  // A database in memory has no file to check, and WAL does not apply to it.
  if (path != ":memory:") {
    if (base::Error err = pragma("PRAGMA journal_mode=WAL")) {
      damaged = IsDamage(db.code());
      return err;
    }
    if (base::Error err = pragma("PRAGMA quick_check(1)")) {
      damaged = IsDamage(db.code());
      return err;
    }
    if (rows.empty() || rows[0][0] != "ok") {
      damaged = true;
      return base::Error("check: " + (rows.empty() ? std::string("no verdict") : rows[0][0]));
    }
    (void)db.Exec("PRAGMA synchronous=NORMAL");
  }
  return {};
}

// Takes the store over and hands it on only once its schema is current. On an error or a refusal
// it is destroyed on return, together with its connection.
OpenedStore Finish(std::unique_ptr<SqlStore> s, const std::string& what) {
  std::string refusal;
  if (base::Error err = s->Migrate(refusal))
    return {nullptr, "state " + what + " cannot be used (" + err.Message() + ")", {}};
  if (!refusal.empty()) return {nullptr, "state " + what + " is refused: " + refusal, {}};
  return {std::move(s), {}, {}};
}

}  // namespace

std::string_view StoreMigration(int version) {
  // Static, so the views handed out stay valid. The list has to grow with kStoreSchemaVersion,
  // which bounds the index below; version 1 is at steps[0].
  static const std::string steps[] = {Migration(1, false), Migration(2, false)};
  return version >= 1 && version <= kStoreSchemaVersion ? std::string_view(steps[version - 1])
                                                        : std::string_view();
}

OpenedStore OpenStore(const std::string& target) {
  if (pg::IsUrl(target)) {
    // Messages and Where() use this form, so the password stays out of them.
    const std::string where = pg::Redact(target);
    pg::Conn c;
    if (base::Error err = c.Open(target))
      return {nullptr, "state " + where + " cannot be reached (" + err.Message() + ")", {}};
    return Finish(std::make_unique<SqlStore>(std::make_unique<PgConn>(std::move(c)), where), where);
  }
  const std::string path = target == "memory" ? ":memory:" : target;
  if (target != "memory") {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A failure here is not reported by itself; opening the file below then fails and gives the
    // error.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  }
  journal::sql::Db db;
  bool damaged = false;
  base::Error err = OpenSqlite(path, db, damaged);
  std::string note;
  if (err && damaged) {
    // The file is closed before it is moved, so that no open connection still refers to it.
    db.Close();
    std::string movedTo;
    if (base::Error moved = journal::sql::MoveAside(path, movedTo))
      return {
          nullptr,
          "state " + path + " is damaged and could not be moved aside (" + moved.Message() + ")",
          {}};
    note = "state " + path + " was damaged (" + err.Message() + "); moved aside to " + movedTo +
           ", a new one was started";
    // Tried once more on the fresh path; a second failure of any kind is returned as it is.
    err = OpenSqlite(path, db, damaged);
  }
  if (err) return {nullptr, "state " + path + " cannot be used (" + err.Message() + ")", {}};
  OpenedStore out = Finish(
      std::make_unique<SqlStore>(std::make_unique<SqliteConn>(std::move(db)), target), target);
  // Set after Finish and whatever its result, so the user learns that the file was moved even when
  // the new store cannot be used.
  out.note = note;
  return out;
}

}  // namespace sandbox
