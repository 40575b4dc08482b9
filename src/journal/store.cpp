// The SQLite store: one file in WAL mode, a writer connection for the
// journal's writer thread and a reader connection for the pages, so reading
// never waits for a batch being written.
#include "journal/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "journal/entry_json.hpp"
#include "journal/outcome.hpp"
#include "journal/overview_sql.hpp"
#include "journal/sqlite.hpp"
#include "journal/sqlite_checkpointer.hpp"
#include "journal/store_sql.hpp"

namespace journal {
namespace {

// Version 1 kept the searchable columns inside the document only; version 2
// lifts the ids, the error, the gateway URL and a notification's answer into
// columns for the search and the list, and indexes the time for the overview;
// version 3 adds the failure's cause, the gateway's HTTP status and every id
// a panel can copy (a JSON object, searched by value); version 4 keeps the
// document in a table of its own, so that the list's columns are not stored
// after it (SQLite walks a row's overflow pages to reach a later column).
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
    // to 4
    "CREATE TABLE docs(id INTEGER PRIMARY KEY, doc TEXT NOT NULL);"
    "INSERT INTO docs(id, doc) SELECT id, doc FROM entries;"
    "UPDATE entries SET doc = '';"
    "CREATE TRIGGER entries_docs AFTER DELETE ON entries BEGIN"
    " DELETE FROM docs WHERE id = old.id; END",
};
// Entry v of the array is the step from version v to v + 1, so a new step and a raised
// kSchemaVersion belong together.
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr const char* kSummaryColumns =
    "id, time_ms, kind, route, gateway_url, request_id, order_id, bind_card_id, status,"
    " check_result, duration_ms, error, reply_body, outcome, answer_status, ids";

// The log is folded in every 4 MiB it grows (SQLite's own default), off the
// writer's thread; past 64 MiB the writer lets it be folded whole, so that
// SQLite can start it over (and cut it back to that size).
constexpr std::int64_t kFoldEvery = std::int64_t{4} << 20;
constexpr std::int64_t kLogCap = std::int64_t{64} << 20;

// What the list shows of a notification's answer.
constexpr std::size_t kSummaryAnswer = 256;

// Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xff is 11, SQLITE_CORRUPT.
bool IsDamage(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Decides only the wording of the warning in OpenLocked; a locked file is never moved aside.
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

// Which file a path names now; {0, 0} when there is none.
std::pair<dev_t, ino_t> Identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// The longest head of text of at most n bytes that ends on a character.
std::string_view Head(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

struct Connections {
  sql::Db writer, reader;
  std::string note;   // the file was damaged and moved aside
  std::string fatal;  // why there is no store
};
// fatal names the path and why, for a line of the caller's.
Connections OpenFiles(const std::string& path);

class SqliteStore final : public Store {
 public:
  SqliteStore(Connections c, std::string path, int lock_fd)
      : writer_(std::move(c.writer)),
        reader_(std::move(c.reader)),
        path_(std::move(path)),
        lock_fd_(lock_fd),
        lock_path_(path_ + ".lock") {
    identity_ = Identity(path_);
    Count();
    (void)checkpointer_.Start(path_, writer_);  // without it the writer checkpoints itself
  }
  ~SqliteStore() override {
    checkpointer_.Stop();
    kept_.reset();  // statements end before their connection
    writer_.Close();
    reader_.Close();
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock last, after the last write
  }

  base::Error Close() override {
    std::scoped_lock lock(write_mu_, read_mu_);
    if (closed_) return {};
    closed_ = true;
    checkpointer_.Stop();
    base::Error err = writer_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    kept_.reset();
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
    return Write(batch, 0, nullptr);
  }

  base::Error AppendRetaining(const std::vector<Entry>& batch, std::size_t keep,
                              std::int64_t max_bytes, base::Error& retain_err) override {
    return Appending(batch, keep, max_bytes, retain_err, nullptr);
  }

  base::Error AppendForWriter(const std::vector<Entry>& batch, std::size_t keep,
                              std::int64_t max_bytes, base::Error& retain_err,
                              Summaries& summaries) override {
    return Appending(batch, keep, max_bytes, retain_err, &summaries);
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
    if (base::Error err = s.Prepare(reader_, "SELECT doc FROM docs WHERE id = ?1")) return err;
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
    // A connection of its own, and no lock of the store's: the pages and the
    // writer go on while it reads (WAL readers see the file as it was when
    // the read began).
    sql::Db db;
    {
      std::lock_guard lock(read_mu_);
      if (closed_) return Closed();
      if (base::Error err = db.Open(path_, false)) return err;
    }
    (void)db.Exec("PRAGMA query_only=1");
    sql::Stmt s;
    if (base::Error err = s.Prepare(db, "SELECT id, doc FROM docs ORDER BY id")) return err;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Entry e;
      if (ParseEntry(s.Text(1), e)) continue;  // a row we cannot read is left out, not fatal
      e.id = s.Int(0);
      each(e);
    }
    if (rc != SQLITE_DONE) return db.Fail("export");
    return {};
  }

  base::Error Retain(std::size_t keep, std::int64_t max_bytes) override {
    std::lock_guard lock(write_mu_);
    if (closed_) return Closed();
    if (count_ > static_cast<std::int64_t>(keep)) {
      if (base::Error err = DeleteOldest(count_ - static_cast<std::int64_t>(keep))) return err;
    }
    // The space in use is what the file's pages hold less the free ones;
    // freed pages are reused, so the file stays near the limit. Each round
    // deletes about the excess at the average entry size; the newest entry
    // always stays. The pages are counted only once the writes since the
    // last count may have reached the limit.
    for (int round = 0; max_bytes > 0 && round < 64 && count_ > 1; ++round) {
      if (measured_ >= 0 && measured_ + grown_ <= max_bytes) break;
      const std::int64_t used = UsedBytes();
      if (used < 0 || used <= max_bytes) break;
      std::int64_t average = std::max<std::int64_t>(1, used / count_);
      std::int64_t n = std::min(count_ - 1, (used - max_bytes) / average + 1);
      if (base::Error err = DeleteOldest(n)) return err;
    }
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

  base::Error ReserveIds(std::int64_t floor, std::int64_t count, std::int64_t& mark) override {
    std::lock_guard lock(write_mu_);
    if (closed_) return Closed();
    // One statement: the mark on disk is never behind an id handed out.
    sql::Stmt s;
    if (base::Error err =
            s.Prepare(writer_,
                      "INSERT INTO meta(name, value) VALUES('id_mark',"
                      " max(?1, (SELECT coalesce(max(id), 0) FROM entries)) + ?2)"
                      " ON CONFLICT(name) DO UPDATE SET"
                      " value = max(value, ?1, (SELECT coalesce(max(id), 0) FROM entries)) + ?2"
                      " RETURNING value"))
      return err;
    s.Bind(1, floor);
    s.Bind(2, count);
    if (s.Step() != SQLITE_ROW) return writer_.Fail("reserve ids");
    mark = s.Int(0);
    if (s.Step() != SQLITE_DONE) return writer_.Fail("reserve ids");
    return {};
  }

  base::Error ReleaseIds(std::int64_t used, std::int64_t mark) override {
    std::lock_guard lock(write_mu_);
    if (closed_) return Closed();
    sql::Stmt s;
    if (base::Error err =
            s.Prepare(writer_,
                      "UPDATE meta SET value = max(?1, (SELECT coalesce(max(id), 0) FROM entries))"
                      " WHERE name = 'id_mark' AND value = ?2"))
      return err;
    s.Bind(1, used);
    s.Bind(2, mark);
    if (s.Step() != SQLITE_DONE) return writer_.Fail("release ids");
    return {};
  }

  base::Error Checkpoint() override {
    std::lock_guard lock(write_mu_);
    if (closed_) return Closed();
    // Most of the log is folded in by then: this one only finishes and cuts it.
    checkpointer_.FoldNow();
    return writer_.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  bool Renewed(std::string& warning) override {
    if (Identity(path_) == identity_) return false;
    std::scoped_lock lock(write_mu_, read_mu_);
    if (closed_) return false;
    // The writer's kept statements belong to the old file: they go first.
    checkpointer_.Stop();
    kept_.reset();
    measured_ = -1;
    writer_.Close();
    reader_.Close();
    Connections c = OpenFiles(path_);
    identity_ = Identity(path_);
    if (!c.fatal.empty()) {
      // Writes fail (and are counted) until a later check finds a usable file.
      identity_ = {0, 0};
      warning = "journal: " + path_ +
                " was deleted or replaced while the console ran, and no new journal can be"
                " started: " +
                c.fatal + "; entries are dropped until one can";
      return true;
    }
    Relock();
    writer_ = std::move(c.writer);
    reader_ = std::move(c.reader);
    Count();
    (void)checkpointer_.Start(path_, writer_);
    warning = "journal: " + path_ +
              " was deleted or replaced while the console ran; a new journal was started there";
    if (!c.note.empty()) warning += " (" + c.note + ")";
    return true;
  }

 private:
  void Count() {
    // Once at open: afterwards the count follows the writes and deletions.
    sql::Stmt s;
    count_ = 0;
    if (!s.Prepare(writer_, "SELECT count(*) FROM entries") && s.Step() == SQLITE_ROW)
      count_ = s.Int(0);
  }

  // A lock file deleted with the journal locks nothing: a second console
  // would start on the new file. A fresh one is taken when it can be.
  void Relock() {
    const std::string& lock_path = lock_path_;
    struct stat held {};
    if (::fstat(lock_fd_, &held) == 0 && Identity(lock_path) == std::pair{held.st_dev, held.st_ino})
      return;
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return;
    }
    ::close(lock_fd_);
    lock_fd_ = fd;
  }

  base::Error Appending(const std::vector<Entry>& batch, std::size_t keep, std::int64_t max_bytes,
                        base::Error& retain_err, Summaries* summaries) {
    {
      std::lock_guard lock(write_mu_);
      // The rows the count lets go after this batch go first, in its
      // transaction: the new rows take the pages they free at once, so each
      // page goes to the log once, with its new content, rather than zeroed
      // (secure_delete) by one commit and filled by the next.
      const std::int64_t room =
          count_ + static_cast<std::int64_t>(batch.size()) - static_cast<std::int64_t>(keep);
      if (base::Error err = Write(batch, room, summaries)) return err;
    }
    retain_err = Retain(keep, max_bytes);
    return {};
  }

  // One transaction: the room oldest rows (below the batch's ids) deleted,
  // then the batch inserted; each document's summary goes to summaries.
  base::Error Write(const std::vector<Entry>& batch, std::int64_t room, Summaries* summaries) {
    if (closed_) return Closed();
    if (base::Error err = Keep()) return err;
    Kept& k = *kept_;
    checkpointer_.BeforeWrite();
    if (base::Error err = Run(k.begin, "sql")) return err;
    std::int64_t gone = 0;
    if (room > 0 && !batch.empty()) {
      // Only rows older than the whole batch, so that the oldest go, as
      // after it.
      std::int64_t below = batch.front().id;
      for (const Entry& e : batch) below = std::min(below, e.id);
      if (base::Error err = DeleteOldest(room, below, gone)) {
        (void)Run(k.rollback, "sql");
        return err;
      }
    }
    sql::Stmt& s = k.insert;
    sql::Stmt& d = k.insert_doc;
    std::int64_t docs = 0;  // the documents' bytes
    base::Error err;
    for (std::size_t i = 0; !err && i < batch.size(); ++i) {
      const Entry& e = batch[i];
      s.Bind(1, e.id);
      s.Bind(2, e.time_ms);
      s.BindView(3, e.kind);
      s.BindView(4, e.route);
      s.BindView(5, e.status);
      s.BindView(6, e.check);
      s.Bind(7, e.duration_ms);
      s.BindView(8, std::string_view());  // the document lives in docs
      s.BindView(9, e.gateway_url);
      s.BindView(10, e.request_id);
      s.BindView(11, e.order_id);
      s.BindView(12, e.bind_card_id);
      s.BindView(13, e.error);
      // Only a notification's answer is part of its summary, and only its head.
      s.BindView(
          14, e.kind == "notification" ? Head(e.reply.body, kSummaryAnswer) : std::string_view());
      s.BindView(15, CauseCode(OutcomeOf(e).cause));
      s.Bind(16, static_cast<std::int64_t>(e.answer_status));
      ids_.clear();
      AppendIdsJson(ids_, e.ids);
      s.BindView(17, ids_);
      if (s.Step() != SQLITE_DONE) err = writer_.Fail("insert");
      s.Reset();
      if (err) break;
      // The document's buffer is reused: bound as it is, until the reset.
      doc_.clear();
      std::size_t summary_end = 0;
      AppendEntryJson(doc_, e, &summary_end);
      if (summaries) summaries->AddFromDocument(std::string_view(doc_).substr(0, summary_end));
      docs += static_cast<std::int64_t>(doc_.size());
      d.Bind(1, e.id);
      d.BindView(2, doc_);
      if (d.Step() != SQLITE_DONE) err = writer_.Fail("insert");
      d.Reset();
    }
    if (err) {
      (void)Run(k.rollback, "sql");
      return err;
    }
    if (base::Error commit = Run(k.commit, "sql")) {
      (void)Run(k.rollback, "sql");  // a failed commit may leave the transaction open
      return commit;
    }
    count_ += static_cast<std::int64_t>(batch.size()) - gone;
    // An entry is three cells: its row, its document and its time in the
    // index; the row's columns are copies of the document's members, so
    // both together hold at most twice the document, and pages may be left
    // half empty by cells that do not fit beside others: twice that again.
    // Each cell may also split a page on every level of its tree on its way
    // in (four levels hold far more entries than any limit lets in).
    grown_ += 4 * docs + static_cast<std::int64_t>(batch.size()) * 3 * 4 * 2 * k.page_size;
    return {};
  }

  // The writer's statements, prepared once for the connection's life rather
  // than once per batch.
  struct Kept {
    // Spelled out: a member's default initializer would keep the class from
    // being built before the enclosing one is complete (clang).
    Kept() : page_size(0) {}
    sql::Stmt insert, insert_doc, begin, commit, rollback, delete_oldest, page_count, free_pages;
    std::int64_t page_size;
  };

  base::Error Keep() {
    if (kept_) return {};
    kept_.emplace();
    Kept& k = *kept_;
    const std::pair<sql::Stmt*, const char*> all[] = {
        {&k.insert,
         "INSERT INTO entries(id, time_ms, kind, route, status, check_result, duration_ms, doc,"
         " gateway_url, request_id, order_id, bind_card_id, error, reply_body, outcome,"
         " answer_status, ids)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)"},
        {&k.insert_doc, "INSERT INTO docs(id, doc) VALUES(?1, ?2)"},
        {&k.begin, "BEGIN"},
        {&k.commit, "COMMIT"},
        {&k.rollback, "ROLLBACK"},
        // Counting or skipping from the newest end reads every row; deleting
        // from the oldest end reads only what goes.
        {&k.delete_oldest,
         "DELETE FROM entries WHERE id IN"
         " (SELECT id FROM entries WHERE id < ?2 ORDER BY id LIMIT ?1)"},
        {&k.page_count, "PRAGMA page_count"},
        {&k.free_pages, "PRAGMA freelist_count"},
    };
    for (auto [stmt, text] : all)
      if (base::Error err = stmt->Prepare(writer_, text)) {
        kept_.reset();
        return err;
      }
    sql::Stmt size;
    if (base::Error err = size.Prepare(writer_, "PRAGMA page_size")) {
      kept_.reset();
      return err;
    }
    k.page_size = size.Step() == SQLITE_ROW ? size.Int(0) : 0;
    if (k.page_size <= 0) {
      kept_.reset();
      return writer_.Fail("page size");
    }
    return {};
  }

  // Steps a kept statement that gives no rows, and resets it for the next use.
  base::Error Run(sql::Stmt& s, std::string_view what) {
    base::Error err;
    if (s.Step() != SQLITE_DONE) err = writer_.Fail(what);
    s.Reset();
    return err;
  }

  // The bytes the file's pages in use hold, counted now; -1 when they cannot
  // be counted.
  std::int64_t UsedBytes() {
    measured_ = -1;
    if (Keep()) return -1;
    Kept& k = *kept_;
    auto one = [](sql::Stmt& s) {
      std::int64_t n = s.Step() == SQLITE_ROW ? s.Int(0) : -1;
      s.Reset();
      return n;
    };
    const std::int64_t pages = one(k.page_count), free = one(k.free_pages);
    if (pages <= 0 || free < 0) return -1;
    grown_ = 0;
    return measured_ = (pages - free) * k.page_size;
  }

  base::Error DeleteOldest(std::int64_t n) {
    std::int64_t gone = 0;
    base::Error err = DeleteOldest(n, std::numeric_limits<std::int64_t>::max(), gone);
    count_ -= gone;
    return err;
  }

  // The n oldest rows below the id `below`; gone says how many went.
  base::Error DeleteOldest(std::int64_t n, std::int64_t below, std::int64_t& gone) {
    if (base::Error err = Keep()) return err;
    sql::Stmt& s = kept_->delete_oldest;
    s.Bind(1, n);
    s.Bind(2, below);
    if (base::Error err = Run(s, "retain")) return err;
    gone = sqlite3_changes(writer_.get());
    return {};
  }

  std::mutex write_mu_;
  sql::Db writer_;
  std::int64_t count_ = 0;    // rows in the table; only the writer changes them
  std::optional<Kept> kept_;  // the writer's, under write_mu_
  // The bytes in use when last counted (-1: not since the connection was
  // opened), and at most how much the writes since may have added.
  std::int64_t measured_ = -1, grown_ = 0;
  std::string doc_;                                      // the document being inserted
  std::string ids_;                                      // the ids column being inserted
  sql::Checkpointer checkpointer_{kFoldEvery, kLogCap};  // the writer's, under write_mu_
  std::mutex read_mu_;
  sql::Db reader_;
  std::string path_;
  std::pair<dev_t, ino_t> identity_;  // of the file opened
  int lock_fd_;
  std::string lock_path_;
  bool closed_ = false;  // under both mutexes to change, under either to read

  static base::Error Closed() { return base::Error("journal: closed"); }
};

// Why a file could not be used, with SQLite's code to tell damage from locks.
struct Failure {
  // Empty means success; code matters only when this is set.
  base::Error err;
  int code = SQLITE_OK;
};

// Returns -1 with f filled when the version cannot be read. A newly created database reads as 0,
// so it runs through all migrations.
int UserVersion(sql::Db& db, Failure& f) {
  sql::Stmt s;
  if (base::Error err = s.Prepare(db, "PRAGMA user_version")) {
    f = {err, db.code()};
    return -1;
  }
  if (s.Step() != SQLITE_ROW) {
    // Braced initializers are evaluated left to right, so Fail runs before code() is read.
    f = {db.Fail("read schema version"), db.code()};
    return -1;
  }
  return static_cast<int>(s.Int(0));
}

// Opens the writer connection, checks the file and brings its schema up to
// date. A file that is not a database or fails the quick check is damage.
Failure Prepare(const std::string& path, sql::Db& db, int& found_version) {
  if (base::Error err = db.Open(path, true)) return {err, db.code()};
  // A new file gets 16 KiB pages: an entry's document (a few KiB) shares
  // its page with others, so a batch writes about a quarter of the pages
  // (and of the log's frames) it does on 4 KiB ones. A file made before
  // keeps its size: changing it would rewrite the whole file.
  (void)db.Exec("PRAGMA page_size=16384");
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
  // Deleted entries are overwritten in the file, whatever SQLite's build
  // chose; room for a batch is made in its own transaction, so this adds no
  // writes (the freed pages take the new rows).
  (void)db.Exec("PRAGMA secure_delete=ON");
  // Checkpoints are this mode's only waits for the disk. The store's
  // checkpointer takes them off the writer; should it not start, the writer
  // makes them every 4000 pages rather than 1000, about a third as many.
  // Every commit is in the WAL either way.
  (void)db.Exec("PRAGMA wal_autocheckpoint=4000");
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
  // Outside the numbered versions: an older console leaves the table alone.
  if (base::Error err =
          db.Exec("CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL)"))
    return {err, db.code()};
  // The log is cut back to this after each checkpoint that empties it.
  (void)db.Exec("PRAGMA journal_size_limit=" + std::to_string(kLogCap));
  return {};
}

Connections OpenFiles(const std::string& path) {
  Connections c;
  int version = 0;
  Failure f = Prepare(path, c.writer, version);
  if (f.err && IsDamage(f.code)) {
    c.writer.Close();
    std::string moved_to;
    if (base::Error err = sql::MoveAside(path, moved_to)) {
      c.fatal = path + " is damaged and could not be moved aside (" + err.Message() + ")";
      return c;
    }
    c.note = "journal: " + path + " was damaged (" + f.err.Message() + "); moved aside to " +
             moved_to + ", a new journal was started";
    f = Prepare(path, c.writer, version);
  }
  if (f.err) {
    std::string why = IsLock(f.code) ? " is locked by another process (" : " cannot be used (";
    c.fatal = path + why + f.err.Message() + ")";
    return c;
  }
  if (base::Error err = c.reader.Open(path, false)) {
    c.fatal = path + " cannot be read (" + err.Message() + ")";
    return c;
  }
  (void)c.reader.Exec("PRAGMA query_only=1");
  return c;
}

OpenResult OpenLocked(const std::string& path, int lock_fd) {
  Connections c = OpenFiles(path);
  if (!c.fatal.empty())
    return {nullptr, "journal: " + c.fatal + "; the console runs without a journal"};
  std::string note = c.note;
  return {std::make_unique<SqliteStore>(std::move(c), path, lock_fd), note};
}

}  // namespace

// Must stay in step with kFailedSql, or the filter and the badges disagree. An "unsigned" check
// fails an exchange or a notification, but not an entry of another kind.
bool IsFailure(const Entry& e) {
  if (e.check == "bad" || e.status == "FAILED" || !e.error.empty()) return true;
  return (e.kind == "exchange" || e.kind == "notification") &&
         (e.check == "none" || e.check == "unsigned");
}

OpenResult OpenSqliteStore(const std::string& path) {
  const std::string no_journal = "; the console runs without a journal";
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // With ec this does not throw; a folder that could not be made shows up as the failed open of
  // the lock file. A bare file name has no parent to create.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);

  // Ids are handed out by the process that writes, so two consoles must not
  // share a file: the first holds this lock for as long as it runs.
  std::string lock_path = path + ".lock";
  // A separate file keeps the lock in place when MoveAside renames the database. O_CLOEXEC keeps
  // the descriptor out of programs this process executes, which would otherwise prolong the lock.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0)
    return {nullptr, "journal: " + path + " cannot be used (open " + lock_path + ": " +
                         std::strerror(errno) + ")" + no_journal};
  // Fails at once instead of waiting. The kernel drops the lock when its holder ends, so a
  // leftover .lock file blocks nobody.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept because close may overwrite errno.
    int e = errno;
    ::close(lock_fd);
    std::string why = e == EWOULDBLOCK ? " is locked by another process (" : " cannot be used (";
    return {nullptr, "journal: " + path + why + "lock " + lock_path + ": " + std::strerror(e) +
                         ")" + no_journal};
  }
  OpenResult result = OpenLocked(path, lock_fd);
  if (!result.store) ::close(lock_fd);
  return result;
}

}  // namespace journal
