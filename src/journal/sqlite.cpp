/*
 * Wraps SQLite's C calls for connections and prepared statements, and renames a damaged database
 * out of the way. A failed open, exec or prepare goes through Fail, which stores the extended code
 * and returns the message as an error. Step instead hands back SQLite's raw result, so its caller
 * must call Fail itself. A statement is prepared, bound, stepped, read by column, then reset
 * before it is bound again.
 */
#include "journal/sqlite.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace journal::sql {

Db::~Db() { Close(); }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = o.db_;
    code_ = o.code_;
    o.db_ = nullptr;
  }
  return *this;
}

base::Error Db::Open(const std::string& path, bool create) {
  Close();
  // NOMUTEX means SQLite does not serialize calls on this connection: threads sharing it need a
  // lock of their own.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, and it holds the error message, so Fail must
    // run before Close.
    base::Error err = Fail("open " + path);
    Close();
    return err;
  }
  sqlite3_extended_result_codes(db_, 1);
  // A second process writing the same file waits this long, then the
  // caller sees SQLITE_BUSY instead of hanging.
  sqlite3_busy_timeout(db_, 250);
  return {};
}

void Db::Close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

base::Error Db::Fail(std::string_view what) {
  // Reads the connection's latest error, so call it before another SQLite call on the same
  // connection replaces that.
  code_ = db_ ? sqlite3_extended_errcode(db_) : SQLITE_CANTOPEN;
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code_);
  return base::Error(std::string(what) + ": " + msg);
}

base::Error Db::Exec(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return Fail("sql");
  return {};
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

base::Error Stmt::Prepare(Db& db, std::string_view sql) {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    return db.Fail("prepare");
  return {};
}

void Stmt::Bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Stmt::Bind(int index, std::string_view value) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  sqlite3_bind_text(stmt_, index, value.empty() ? "" : value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

void Stmt::BindView(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.empty() ? "" : value.data(), static_cast<int>(value.size()),
                    SQLITE_STATIC);
}

int Stmt::Step() { return sqlite3_step(stmt_); }

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the bindings; clearing them drops the pointers BindView left to the
  // caller's text.
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  // Asked after the text call, so this is the length of the UTF-8 form; text with embedded NULs
  // stays whole.
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

namespace {

std::string StampNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

base::Error MoveAside(const std::string& path, std::string& moved_to) {
  std::string base = path + ".damaged-" + StampNow();
  moved_to = base;
  // If the stamped name is taken, tries it with -1, then -2, until one is free.
  for (int n = 1; std::filesystem::exists(moved_to); ++n) moved_to = base + "-" + std::to_string(n);
  if (std::rename(path.c_str(), moved_to.c_str()) != 0)
    return base::Error("rename " + path + ": " + std::strerror(errno));
  // SQLite finds these files by the database's name: left behind, they would sit beside the new
  // file made at path.
  for (const char* companion : {"-wal", "-shm"}) {
    std::string from = path + companion;
    if (std::filesystem::exists(from)) std::rename(from.c_str(), (moved_to + companion).c_str());
  }
  return {};
}

}  // namespace journal::sql
