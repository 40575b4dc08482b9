#pragma once
// A thin owner of libpq's handles: a connection and a result that free
// themselves, statements always sent with their values apart from the SQL
// text, and errors as values that never carry the connection's password.
#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace journal::pg {

// True for a "postgresql://" or "postgres://" URL: the settings that name a
// store take either a file or such a URL.
bool IsUrl(std::string_view s);

// The URL as it may be shown: a password in it becomes "***".
std::string Redact(std::string_view url);

// One statement value: text (or bytes sent as binary), or SQL NULL.
struct Param {
  Param() : null(true) {}
  Param(std::string_view v) : value(v) {}  // NOLINT: values read as what they are
  Param(const std::string& v) : value(v) {}
  Param(const char* v) : value(v) {}
  Param(std::int64_t v) : value(std::to_string(v)) {}
  Param(int v) : value(std::to_string(v)) {}
  static Param Bytes(std::string_view v) {
    Param p(v);
    p.binary = true;
    return p;
  }
  std::string value;
  bool null = false;
  bool binary = false;
};

// Rows in COPY's binary form, for Conn::CopyIn: each value goes as its bytes
// and their length, so nothing is escaped on the way or parsed by the server
// as SQL. The values must come in the table's column order and types.
class CopyRows {
 public:
  CopyRows() { Clear(); }
  // No rows again; the memory stays for the next batch.
  void Clear();
  void Row(int fields);
  void Int64(std::int64_t v);     // bigint
  void Int32(std::int32_t v);     // integer
  void Text(std::string_view v);  // text, and json in its text form
  // A text value that write adds to the buffer it is given.
  template <class F>
  void TextFrom(F&& write) {
    const std::size_t at = buf_.size();
    Be(0, 4);
    write(buf_);
    Patch(at, buf_.size() - at - 4);
  }
  // The rows with the trailer that ends them; nothing may be added after.
  std::string_view Finish();
  std::size_t size() const { return buf_.size(); }

 private:
  void Be(std::uint64_t v, int bytes);
  void Patch(std::size_t at, std::uint64_t length);
  std::string buf_;
};

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { Clear(); }
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  int Rows() const { return r_ ? PQntuples(r_) : 0; }
  bool IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string Text(int row, int col) const;
  std::int64_t Int(int row, int col) const;
  // A bytea column as its bytes (the server sends it escaped in text form).
  std::string Bytes(int row, int col) const;
  // The number of rows an INSERT, UPDATE or DELETE touched.
  std::int64_t Affected() const;
  PGresult* get() const { return r_; }
  void Clear();

 private:
  PGresult* r_ = nullptr;
};

class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept
      : c_(o.c_),
        url_(std::move(o.url_)),
        where_(std::move(o.where_)),
        prefer_(std::move(o.prefer_)) {
    o.c_ = nullptr;
  }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to url (libpq's own URL, with PGPASSWORD, PGSERVICE and the
  // password file applying as they do for every client of the server).
  base::Error Open(const std::string& url);
  void Close();
  // Connects again after the server went away.
  base::Error Reconnect();
  bool Ok() const { return c_ && PQstatus(c_) == CONNECTION_OK; }
  // A SET for this session, made now and again after every reconnection; a
  // server that refuses it goes on without (it is only ever a speed-up).
  void Prefer(std::string set);

  // One statement with its values as $1, $2, ...; the rows in out.
  base::Error Exec(std::string_view sql, const std::vector<Param>& params = {},
                   Result* out = nullptr);
  // Several statements in one text, without values (schema set-up only).
  base::Error Script(const std::string& sql);

  // Statements sent one after another without waiting for each answer, in
  // one transaction: the batch costs one round trip, not one per statement.
  // false from any statement rolls the whole batch back.
  base::Error Pipeline(std::string_view sql, const std::vector<std::vector<Param>>& rows);

  // sql is a "COPY ... FROM STDIN (FORMAT binary)" and rows what it reads:
  // one statement, so the rows go in at once or not at all.
  base::Error CopyIn(std::string_view sql, std::string_view rows);

  // The SQLSTATE of the last failure ("23505" for a unique violation, ""
  // when the connection itself failed).
  const std::string& State() const { return state_; }
  PGconn* get() const { return c_; }

 private:
  base::Error Fail(std::string_view what, const PGresult* r = nullptr);
  void ApplyPreferred();

  PGconn* c_ = nullptr;
  std::string url_;
  std::string where_;  // the redacted URL, for messages
  std::string prefer_;
  std::string state_;
};

}  // namespace journal::pg
