#pragma once
// A thin owner of SQLite's C handles: a connection and a prepared statement
// that close themselves, and errors as values that keep SQLite's code.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace journal::sql {

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating when asked) the file; on failure code() tells why.
  base::Error Open(const std::string& path, bool create);
  void Close();
  base::Error Exec(const std::string& sql);
  // The extended result code of the last failure (SQLITE_BUSY, SQLITE_NOTADB, ...).
  int code() const { return code_; }
  sqlite3* get() const { return db_; }
  base::Error Fail(std::string_view what);

 private:
  sqlite3* db_ = nullptr;
  int code_ = SQLITE_OK;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  base::Error Prepare(Db& db, std::string_view sql);
  void Bind(int index, std::int64_t value);
  // The text is copied: the caller's buffer may go away before Step.
  void Bind(int index, std::string_view value);
  // Not copied: the text must stay as it is until Reset.
  void BindView(int index, std::string_view value);
  // SQLITE_ROW, SQLITE_DONE or an error code (then db.Fail() tells more).
  int Step();
  void Reset();
  std::int64_t Int(int col) const;
  std::string Text(int col) const;
  int Columns() const { return sqlite3_column_count(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Renames a damaged file and its WAL companions aside (PATH.damaged-TIME,
// with a number when that exists); nothing is removed.
base::Error MoveAside(const std::string& path, std::string& moved_to);

}  // namespace journal::sql
