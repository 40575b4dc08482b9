// The SQLite store: one file in WAL mode, a writer connection for the
// journal's writer thread and a reader connection for the pages, so reading
// never waits for a batch being written.
#include "journal/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "journal/entry_json.hpp"
#include "journal/outcome.hpp"
#include "journal/overview_sql.hpp"
#include "journal/sqlite.hpp"
#include "journal/store_sql.hpp"

namespace journal {
namespace {

// Version 1 kept the searchable columns inside the document only; version 2
// lifts the ids, the error, the gateway URL and a notification's answer into
// columns for the search and the list, and indexes the time for the overview;
// version 3 adds the failure's cause, the gateway's HTTP status and every id
// a panel can copy (a JSON object, searched by value).
constexpr const char* kMigrations[] = {
    // to 1
    "CREATE TABLE entries("
    " id INTEGER PRIMARY KEY,"
    " time_ms INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " route TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " check_result TEXT NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " doc TEXT NOT NULL)",
    // to 2
    "ALTER TABLE entries ADD COLUMN gateway_url TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE entries ADD COLUMN request_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE entries ADD COLUMN order_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE entries ADD COLUMN bind_card_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE entries ADD COLUMN error TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE entries ADD COLUMN reply_body TEXT NOT NULL DEFAULT '';"
    "UPDATE entries SET"
    " gateway_url = coalesce(json_extract(doc, '$.gateway_url'), ''),"
    " request_id = coalesce(json_extract(doc, '$.request_id'), ''),"
    " order_id = coalesce(json_extract(doc, '$.order_id'), ''),"
    " bind_card_id = coalesce(json_extract(doc, '$.bind_card_id'), ''),"
    " error = coalesce(json_extract(doc, '$.error'), ''),"
    " reply_body = CASE WHEN kind = 'notification'"
    "  THEN coalesce(json_extract(doc, '$.reply.body'), '') ELSE '' END;"
    "CREATE INDEX entries_time ON entries(time_ms)",
    // to 3
    "ALTER TABLE entries ADD COLUMN outcome TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE entries ADD COLUMN answer_status INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE entries ADD COLUMN ids TEXT NOT NULL DEFAULT '{}';"
    "UPDATE entries SET"
    " outcome = coalesce(json_extract(doc, '$.outcome.code'), ''),"
    " answer_status = coalesce(json_extract(doc, '$.answer_status'), 0),"
    " ids = coalesce(json_extract(doc, '$.ids'), '{}')",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr const char* kSummaryColumns =
    "id, time_ms, kind, route, gateway_url, request_id, order_id, bind_card_id, status,"
    " check_result, duration_ms, error, reply_body, outcome, answer_status, ids";

bool IsDamage(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool IsLock(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Entry SummaryFromRow(const sql::Stmt& s) {
  Entry e;
  e.id = s.Int(0);
  e.time_ms = s.Int(1);
  e.kind = s.Text(2);
  e.route = s.Text(3);
  e.gateway_url = s.Text(4);
  e.request_id = s.Text(5);
  e.order_id = s.Text(6);
  e.bind_card_id = s.Text(7);
  e.status = s.Text(8);
  e.check = s.Text(9);
  e.duration_ms = s.Int(10);
  e.error = s.Text(11);
  e.reply.body = s.Text(12);
  e.outcome = s.Text(13);
  e.answer_status = static_cast<int>(s.Int(14));
  e.ids = IdsFromJson(s.Text(15));
  return e;
}

class SqliteStore final : public Store {
 public:
  SqliteStore(sql::Db writer, sql::Db reader, int lock_fd, std::string lock_path)
      : writer_(std::move(writer)),
        reader_(std::move(reader)),
        lock_fd_(lock_fd),
        lock_path_(std::move(lock_path)) {
    // Once at open: afterwards the count follows the writes and deletions.
    sql::Stmt s;
    if (!s.Prepare(writer_, "SELECT count(*) FROM entries") && s.Step() == SQLITE_ROW)
      count_ = s.Int(0);
  }
  ~SqliteStore() override {
    writer_.Close();
    reader_.Close();
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock last, after the last write
  }

  base::Error Close() override {
    std::scoped_lock lock(write_mu_, read_mu_);
    if (closed_) return {};
    closed_ = true;
    base::Error err = writer_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    reader_.Close();
    writer_.Close();
    // Removed while still held, so that no second console locks this
    // file while another one is made.
    if (::unlink(lock_path_.c_str()) != 0 && errno != ENOENT && !err)
      err = base::Error("remove " + lock_path_ + ": " + std::strerror(errno));
    ::close(lock_fd_);
    lock_fd_ = -1;
    return err;
  }

  base::Error Append(const std::vector<Entry>& batch) override {
    std::lock_guard lock(write_mu_);
    if (closed_) return Closed();
    if (base::Error err = writer_.Exec("BEGIN")) return err;
    sql::Stmt s;
    base::Error err = s.Prepare(writer_,
                                "INSERT INTO entries(id, time_ms, kind, route, status,"
                                " check_result, duration_ms, doc, gateway_url, request_id,"
                                " order_id, bind_card_id, error, reply_body, outcome,"
                                " answer_status, ids)"
                                " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,"
                                " ?14, ?15, ?16, ?17)");
    for (std::size_t i = 0; !err && i < batch.size(); ++i) {
      const Entry& e = batch[i];
      s.Bind(1, e.id);
      s.Bind(2, e.time_ms);
      s.Bind(3, e.kind);
      s.Bind(4, e.route);
      s.Bind(5, e.status);
      s.Bind(6, e.check);
      s.Bind(7, e.duration_ms);
      s.Bind(8, EntryJson(e));
      s.Bind(9, e.gateway_url);
      s.Bind(10, e.request_id);
      s.Bind(11, e.order_id);
      s.Bind(12, e.bind_card_id);
      s.Bind(13, e.error);
      // Only a notification's answer is short and part of its summary.
      s.Bind(14, e.kind == "notification" ? std::string_view(e.reply.body) : std::string_view());
      s.Bind(15, CauseCode(OutcomeOf(e).cause));
      s.Bind(16, static_cast<std::int64_t>(e.answer_status));
      s.Bind(17, IdsJson(e.ids));
      if (s.Step() != SQLITE_DONE) err = writer_.Fail("insert");
      s.Reset();
    }
    if (err) {
      (void)writer_.Exec("ROLLBACK");
      return err;
    }
    if (base::Error commit = writer_.Exec("COMMIT")) return commit;
    count_ += static_cast<std::int64_t>(batch.size());
    return {};
  }

  base::Error List(const ListQuery& q, std::vector<Entry>& out) override {
    out.clear();
    std::string text = std::string("SELECT ") + kSummaryColumns +
                       " FROM entries WHERE (?1 = 0 OR id < ?1) AND (?2 = '' OR kind = ?2)"
                       " AND time_ms >= ?3 AND (?4 = '' OR CAST(id AS TEXT) = ?4"
                       " OR request_id LIKE ?5 ESCAPE '\\' OR order_id LIKE ?5 ESCAPE '\\'"
                       " OR bind_card_id LIKE ?5 ESCAPE '\\' OR EXISTS(SELECT 1 FROM"
                       " json_each(ids) WHERE value LIKE ?5 ESCAPE '\\'))"
                       " AND (?7 = '' OR status = ?7)";
    if (q.outcome == "failed") text += std::string(" AND ") + kFailedSql;
    if (q.outcome == "ok") text += std::string(" AND NOT ") + kFailedSql;
    text += " ORDER BY id DESC LIMIT ?6";
    std::lock_guard lock(read_mu_);
    if (closed_) return Closed();
    sql::Stmt s;
    if (base::Error err = s.Prepare(reader_, text)) return err;
    s.Bind(1, q.before);
    s.Bind(2, q.kind);
    s.Bind(3, q.since_ms);
    s.Bind(4, q.q);
    s.Bind(5, LikePattern(q.q));
    s.Bind(6, static_cast<std::int64_t>(q.limit));
    s.Bind(7, q.status);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out.push_back(SummaryFromRow(s));
    if (rc != SQLITE_DONE) return reader_.Fail("list");
    return {};
  }

  base::Error Get(std::int64_t id, Entry& out, bool& found) override {
    found = false;
    std::lock_guard lock(read_mu_);
    if (closed_) return Closed();
    sql::Stmt s;
    if (base::Error err = s.Prepare(reader_, "SELECT doc FROM entries WHERE id = ?1")) return err;
    s.Bind(1, id);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return reader_.Fail("get");
    if (base::Error err = ParseEntry(s.Text(0), out)) return err;
    out.id = id;
    found = true;
    return {};
  }

  base::Error Export(const std::function<void(const Entry&)>& each) override {
    std::lock_guard lock(read_mu_);
    if (closed_) return Closed();
    sql::Stmt s;
    if (base::Error err = s.Prepare(reader_, "SELECT id, doc FROM entries ORDER BY id")) return err;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Entry e;
      if (ParseEntry(s.Text(1), e)) continue;  // a row we cannot read is left out, not fatal
      e.id = s.Int(0);
      each(e);
    }
    if (rc != SQLITE_DONE) return reader_.Fail("export");
    return {};
  }

  base::Error Retain(std::size_t keep) override {
    std::lock_guard lock(write_mu_);
    if (closed_) return Closed();
    if (count_ <= static_cast<std::int64_t>(keep)) return {};
    // Counting or skipping from the newest end reads every row; deleting
    // from the oldest end reads only what goes.
    sql::Stmt s;
    if (base::Error err = s.Prepare(writer_,
                                    "DELETE FROM entries WHERE id IN"
                                    " (SELECT id FROM entries ORDER BY id LIMIT ?1)"))
      return err;
    s.Bind(1, count_ - static_cast<std::int64_t>(keep));
    if (s.Step() != SQLITE_DONE) return writer_.Fail("retain");
    count_ -= sqlite3_changes(writer_.get());
    return {};
  }

  base::Error OverviewAt(std::int64_t now_ms, Overview& out) override {
    std::lock_guard lock(read_mu_);
    if (closed_) return Closed();
    return OverviewBySql(
        "entries", now_ms,
        [this](const std::string& text, const std::vector<std::int64_t>& values,
               const SqlRow& each) -> base::Error {
          // The shared statements number their values $N; SQLite's are ?N.
          std::string q = text;
          for (char& ch : q)
            if (ch == '$') ch = '?';
          sql::Stmt s;
          if (base::Error err = s.Prepare(reader_, q)) return err;
          for (std::size_t i = 0; i < values.size(); ++i)
            s.Bind(static_cast<int>(i + 1), values[i]);
          const int n = s.Columns();
          std::vector<std::string> row(static_cast<std::size_t>(n));
          int rc;
          while ((rc = s.Step()) == SQLITE_ROW) {
            for (int c = 0; c < n; ++c) row[static_cast<std::size_t>(c)] = s.Text(c);
            each(row);
          }
          if (rc != SQLITE_DONE) return reader_.Fail("overview");
          return {};
        },
        out);
  }

  std::int64_t LastId() override {
    std::lock_guard lock(read_mu_);
    if (closed_) return 0;
    sql::Stmt s;
    if (s.Prepare(reader_, "SELECT coalesce(max(id), 0) FROM entries")) return 0;
    return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
  }

 private:
  std::mutex write_mu_;
  sql::Db writer_;
  std::int64_t count_ = 0;  // rows in the table; only the writer changes them
  std::mutex read_mu_;
  sql::Db reader_;
  int lock_fd_;
  std::string lock_path_;
  bool closed_ = false;  // under both mutexes to change, under either to read

  static base::Error Closed() { return base::Error("journal: closed"); }
};

// Why a file could not be used, with SQLite's code to tell damage from locks.
struct Failure {
  base::Error err;
  int code = SQLITE_OK;
};

int UserVersion(sql::Db& db, Failure& f) {
  sql::Stmt s;
  if (base::Error err = s.Prepare(db, "PRAGMA user_version")) {
    f = {err, db.code()};
    return -1;
  }
  if (s.Step() != SQLITE_ROW) {
    f = {db.Fail("read schema version"), db.code()};
    return -1;
  }
  return static_cast<int>(s.Int(0));
}

// Opens the writer connection, checks the file and brings its schema up to
// date. A file that is not a database or fails the quick check is damage.
Failure Prepare(const std::string& path, sql::Db& db, int& found_version) {
  if (base::Error err = db.Open(path, true)) return {err, db.code()};
  {
    sql::Stmt s;
    if (base::Error err = s.Prepare(db, "PRAGMA journal_mode=WAL")) return {err, db.code()};
    if (s.Step() != SQLITE_ROW) return {db.Fail("journal mode"), db.code()};
  }
  {
    sql::Stmt s;
    if (base::Error err = s.Prepare(db, "PRAGMA quick_check(1)")) return {err, db.code()};
    if (s.Step() != SQLITE_ROW) return {db.Fail("check"), db.code()};
    if (std::string verdict = s.Text(0); verdict != "ok")
      return {base::Error("check: " + verdict), SQLITE_CORRUPT};
  }
  (void)db.Exec("PRAGMA synchronous=NORMAL");
  if (base::Error err = db.Exec("BEGIN IMMEDIATE")) return {err, db.code()};
  Failure f;
  int version = UserVersion(db, f);
  found_version = version;
  if (version < 0) {
    (void)db.Exec("ROLLBACK");
    return f;
  }
  if (version > kSchemaVersion) {
    (void)db.Exec("ROLLBACK");
    return {base::Error("schema version " + std::to_string(version) +
                        " is newer than this console's " + std::to_string(kSchemaVersion)),
            SQLITE_OK};
  }
  for (int v = version; v < kSchemaVersion; ++v) {
    if (base::Error err = db.Exec(kMigrations[v])) {
      int code = db.code();
      (void)db.Exec("ROLLBACK");
      return {base::Error("migrate to version " + std::to_string(v + 1) + ": " + err.Message()),
              code};
    }
  }
  if (version < kSchemaVersion) {
    if (base::Error err = db.Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion))) {
      (void)db.Exec("ROLLBACK");
      return {err, db.code()};
    }
  }
  if (base::Error err = db.Exec("COMMIT")) return {err, db.code()};
  return {};
}

std::string StampNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Renames the file and its WAL companions; nothing is removed.
base::Error MoveAside(const std::string& path, std::string& moved_to) {
  std::string base = path + ".damaged-" + StampNow();
  moved_to = base;
  for (int n = 1; std::filesystem::exists(moved_to); ++n) moved_to = base + "-" + std::to_string(n);
  if (std::rename(path.c_str(), moved_to.c_str()) != 0)
    return base::Error("rename " + path + ": " + std::strerror(errno));
  for (const char* companion : {"-wal", "-shm"}) {
    std::string from = path + companion;
    if (std::filesystem::exists(from)) std::rename(from.c_str(), (moved_to + companion).c_str());
  }
  return {};
}

OpenResult OpenLocked(const std::string& path, int lock_fd, const std::string& lock_path) {
  const std::string no_journal = "; the console runs without a journal";
  std::string note;
  sql::Db writer;
  int version = 0;
  Failure f = Prepare(path, writer, version);
  if (f.err && IsDamage(f.code)) {
    writer.Close();
    std::string moved_to;
    if (base::Error err = MoveAside(path, moved_to))
      return {nullptr, "journal: " + path + " is damaged and could not be moved aside (" +
                           err.Message() + ")" + no_journal};
    note = "journal: " + path + " was damaged (" + f.err.Message() + "); moved aside to " +
           moved_to + ", a new journal was started";
    f = Prepare(path, writer, version);
  }
  if (f.err) {
    std::string why = IsLock(f.code) ? " is locked by another process (" : " cannot be used (";
    return {nullptr, "journal: " + path + why + f.err.Message() + ")" + no_journal};
  }
  sql::Db reader;
  if (base::Error err = reader.Open(path, false))
    return {nullptr, "journal: " + path + " cannot be read (" + err.Message() + ")" + no_journal};
  (void)reader.Exec("PRAGMA query_only=1");
  return {std::make_unique<SqliteStore>(std::move(writer), std::move(reader), lock_fd, lock_path),
          note};
}

}  // namespace

bool IsFailure(const Entry& e) {
  if (e.check == "bad" || e.status == "FAILED" || !e.error.empty()) return true;
  return (e.kind == "exchange" || e.kind == "notification") &&
         (e.check == "none" || e.check == "unsigned");
}

OpenResult OpenSqliteStore(const std::string& path) {
  const std::string no_journal = "; the console runs without a journal";
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);

  // Ids are handed out by the process that writes, so two consoles must not
  // share a file: the first holds this lock for as long as it runs.
  std::string lock_path = path + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0)
    return {nullptr, "journal: " + path + " cannot be used (open " + lock_path + ": " +
                         std::strerror(errno) + ")" + no_journal};
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock_fd);
    std::string why = e == EWOULDBLOCK ? " is locked by another process (" : " cannot be used (";
    return {nullptr, "journal: " + path + why + "lock " + lock_path + ": " + std::strerror(e) +
                         ")" + no_journal};
  }
  OpenResult result = OpenLocked(path, lock_fd, lock_path);
  if (!result.store) ::close(lock_fd);
  return result;
}

}  // namespace journal
