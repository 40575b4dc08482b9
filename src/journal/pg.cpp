/*
 * Wraps libpq: Conn owns a connection, Result owns a query's result, and CopyRows builds rows in
 * the binary COPY format, which CopyIn can send. A connection has to be opened before statements
 * can run; without one they return an error at once. Errors reported by libpq pass through Fail,
 * which keeps the SQLSTATE and builds a one-line message with the redacted address. Conn remembers
 * its address and preferred settings, so that Reconnect can restore both.
 */
#include "journal/pg.hpp"

#include <algorithm>
#include <cstdlib>

namespace journal::pg {

bool IsUrl(std::string_view s) {
  return s.rfind("postgresql://", 0) == 0 || s.rfind("postgres://", 0) == 0;
}

std::string Redact(std::string_view url) {
  std::string out(url);
  std::size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  std::size_t start = scheme + 3;
  std::size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  // The last '@' of the authority ends the user part; a password follows its first ':'.
  std::size_t at = out.rfind('@', end);
  // Without an '@' in the authority there is no user part, and a ':' there only introduces the
  // port. With one, "u:pw@h" becomes "u:***@h".
  if (at != std::string::npos && at >= start) {
    std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // A password may also come as a query parameter.
  for (std::size_t p = out.find("password=", start); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
    // Skips the 9 characters of "password="; the value runs to the next '&' or '#', or to the end.
    std::size_t v = p + 9;
    std::size_t e = out.find_first_of("&#", v);
    out.replace(v, (e == std::string::npos ? out.size() : e) - v, "***");
  }
  return out;
}

void CopyRows::Clear() {
  // The signature, no flags, no header extension.
  static constexpr char kHeader[] = "PGCOPY\n\377\r\n";
  buf_.assign(kHeader, sizeof kHeader);  // with its closing zero byte
  Be(0, 4);
  Be(0, 4);
}

// Appends the low bytes of v with the highest first, as the COPY format wants: Be(258, 2) appends
// 1, then 2. At most 8 bytes fit the local buffer.
void CopyRows::Be(std::uint64_t v, int bytes) {
  char b[8];
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xFF);
  buf_.append(b, static_cast<std::size_t>(bytes));
}

// Overwrites four bytes already in the buffer with a length, for a field whose size is known only
// once its content has been appended. They must have been reserved at that position.
void CopyRows::Patch(std::size_t at, std::uint64_t length) {
  for (int i = 3; i >= 0; --i, length >>= 8)
    buf_[at + static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
}

// Starts a row. Exactly this many fields must follow, since nothing else marks where a row ends.
void CopyRows::Row(int fields) { Be(static_cast<std::uint64_t>(fields), 2); }

// Each field is its byte length and then its value. Binary COPY does not convert widths, so the
// column must be a bigint here and an integer for Int32.
void CopyRows::Int64(std::int64_t v) {
  Be(8, 4);
  Be(static_cast<std::uint64_t>(v), 8);
}

void CopyRows::Int32(std::int32_t v) {
  Be(4, 4);
  Be(static_cast<std::uint32_t>(v), 4);
}

// Empty text is written with length 0, which the format keeps apart from null, whose length is -1.
void CopyRows::Text(std::string_view v) {
  Be(v.size(), 4);
  buf_.append(v);
}

// Call once, after the last row. The view points into the buffer and is invalid as soon as that
// changes.
std::string_view CopyRows::Finish() {
  Be(0xFFFF, 2);  // a field count of -1
  return buf_;
}

Result& Result::operator=(Result&& o) noexcept {
  if (this != &o) {
    Clear();
    // Emptying the source leaves a single owner, so PQclear runs once per result.
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

void Result::Clear() {
  if (r_) PQclear(r_);
  r_ = nullptr;
}

// A null column comes back as empty text, as libpq gives it length 0. The row and column must lie
// within the result.
std::string Result::Text(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}

std::int64_t Result::Int(int row, int col) const {
  return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
}

// Decodes a bytea column sent in text format, the format Exec asks for. libpq allocates the
// decoded bytes, so they are copied and then released with PQfreemem.
std::string Result::Bytes(int row, int col) const {
  std::size_t n = 0;
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col)), &n);
  if (raw == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return out;
}

std::int64_t Result::Affected() const {
  // PQcmdTuples gives an empty string for commands that report no row count; that reads as 0.
  const char* n = r_ ? PQcmdTuples(r_) : "";
  return *n ? std::strtoll(n, nullptr, 10) : 0;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    c_ = o.c_;
    url_ = std::move(o.url_);
    where_ = std::move(o.where_);
    prefer_ = std::move(o.prefer_);
    o.c_ = nullptr;
  }
  return *this;
}

base::Error Conn::Open(const std::string& url) {
  Close();
  url_ = url;
  where_ = Redact(url);
  c_ = PQconnectdb(url.c_str());
  if (c_ == nullptr) return base::Error("postgresql " + where_ + ": out of memory");
  if (PQstatus(c_) != CONNECTION_OK) {
    // The message lives in the connection object, which exists even after a failed connect, so
    // Fail has to read it before Close frees it.
    base::Error err = Fail("connect");
    Close();
    return err;
  }
  // Notices (a table that exists already, ...) are not the console's output.
  PQsetNoticeProcessor(
      c_, [](void*, const char*) {}, nullptr);
  ApplyPreferred();
  return {};
}

void Conn::Prefer(std::string set) {
  prefer_ = std::move(set);
  ApplyPreferred();
}

// Session settings do not survive a new connection, so this runs after every connect as well as on
// Prefer. The result is dropped unread: a setting the server refuses does not make the connect
// fail.
void Conn::ApplyPreferred() {
  if (c_ != nullptr && !prefer_.empty()) PQclear(PQexec(c_, prefer_.c_str()));
}

// The address and the preferred settings stay, so Reconnect still works afterwards.
void Conn::Close() {
  if (c_) PQfinish(c_);
  c_ = nullptr;
}

// Opens afresh after Close or a failed Open, otherwise resets the existing connection. A failed
// reset keeps the connection object, so the call can be repeated.
base::Error Conn::Reconnect() {
  if (c_ == nullptr) return Open(url_);
  PQreset(c_);
  if (PQstatus(c_) != CONNECTION_OK) return Fail("reconnect");
  ApplyPreferred();
  return {};
}

base::Error Conn::Fail(std::string_view what, const PGresult* r) {
  // Only a server result carries an SQLSTATE; for connection failures the state becomes empty and
  // the message comes from the connection.
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  state_ = state ? state : "";
  std::string msg = r ? PQresultErrorMessage(r) : (c_ ? PQerrorMessage(c_) : "");
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  // libpq's messages can run over several lines (DETAIL, HINT): the first says what failed.
  if (std::size_t nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
  if (msg.empty()) msg = "no connection";
  return base::Error("postgresql " + where_ + ": " + std::string(what) + ": " + msg);
}

namespace {

// Lays the parameters out as the parallel arrays libpq expects. It holds pointers into params,
// which must outlive it. libpq ignores the length of a text value and reads up to its zero byte.
struct Values {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  explicit Values(const std::vector<Param>& params) {
    for (const Param& p : params) {
      values.push_back(p.null ? nullptr : p.value.data());
      lengths.push_back(static_cast<int>(p.value.size()));
      formats.push_back(p.binary ? 1 : 0);
    }
  }
  int n() const { return static_cast<int>(values.size()); }
};

// A null result counts as a failure too, since PQresultStatus reports it as a fatal error.
bool Succeeded(const PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

}  // namespace

base::Error Conn::Exec(std::string_view sql, const std::vector<Param>& params, Result* out) {
  if (c_ == nullptr) return base::Error("postgresql " + where_ + ": not connected");
  Values v(params);
  std::string text(sql);
  // Null parameter types leave it to the server to infer them, and the final 0 asks for results as
  // text.
  Result r(PQexecParams(c_, text.c_str(), v.n(), nullptr, v.values.data(), v.lengths.data(),
                        v.formats.data(), 0));
  if (!Succeeded(r.get())) return Fail("query", r.get());
  state_.clear();
  if (out) *out = std::move(r);
  return {};
}

// Unlike Exec, this accepts several statements separated by semicolons, but no parameters.
base::Error Conn::Script(const std::string& sql) {
  if (c_ == nullptr) return base::Error("postgresql " + where_ + ": not connected");
  Result r(PQexec(c_, sql.c_str()));
  if (!Succeeded(r.get())) return Fail("query", r.get());
  return {};
}

base::Error Conn::Pipeline(std::string_view sql, const std::vector<std::vector<Param>>& rows) {
  if (c_ == nullptr) return base::Error("postgresql " + where_ + ": not connected");
  if (rows.empty()) return {};
  if (PQenterPipelineMode(c_) != 1) return Fail("pipeline");
  // Up to the sync the statements form one implicit transaction: an error
  // rolls back what ran before it and skips the rest. The answers are a
  // few bytes each, so a blocking socket cannot fill up while they wait.
  std::string text(sql);
  base::Error sent;
  std::size_t queued = 0;
  for (const auto& row : rows) {
    Values v(row);
    if (PQsendQueryParams(c_, text.c_str(), v.n(), nullptr, v.values.data(), v.lengths.data(),
                          v.formats.data(), 0) != 1) {
      sent = Fail("send");
      break;
    }
    ++queued;
  }
  if (PQpipelineSync(c_) != 1 && !sent) sent = Fail("sync");
  base::Error first;
  // Each queued statement answers with a result and then a NULL. Those skipped after an error
  // count as failures too, so only the first failure is kept: it names the real cause.
  for (std::size_t i = 0; i < queued; ++i) {
    Result r(PQgetResult(c_));
    if (r.get() == nullptr) break;
    if (!Succeeded(r.get()) && !first) first = Fail("query", r.get());
    while (PGresult* more = PQgetResult(c_)) PQclear(more);  // the NULL that ends this one
  }
  // Through the sync's own result.
  while (PGresult* r = PQgetResult(c_)) {
    // Pipeline mode cannot be left while results are pending, so the sync's result has to be
    // consumed as well.
    bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  PQexitPipelineMode(c_);
  if (sent) return sent;
  return first;
}

base::Error Conn::CopyIn(std::string_view sql, std::string_view rows) {
  if (c_ == nullptr) return base::Error("postgresql " + where_ + ": not connected");
  Result start(PQexec(c_, std::string(sql).c_str()));
  if (PQresultStatus(start.get()) != PGRES_COPY_IN) {
    // A statement that ran but was no COPY FROM STDIN left no error message for Fail to report.
    if (Succeeded(start.get()))
      return base::Error("postgresql " + where_ + ": copy: the statement reads no rows");
    return Fail("copy", start.get());
  }
  base::Error sent;
  for (std::size_t at = 0; at < rows.size() && !sent;) {
    // In pieces, so that libpq's own buffer stays small.
    const std::size_t n = std::min<std::size_t>(rows.size() - at, 1 << 16);
    if (PQputCopyData(c_, rows.data() + at, static_cast<int>(n)) != 1) sent = Fail("copy data");
    at += n;
  }
  // Ending with an error message makes the server drop what it read.
  if (PQputCopyEnd(c_, sent ? "client failed" : nullptr) != 1 && !sent) sent = Fail("copy end");
  base::Error first;
  // The server's verdict on the rows arrives only now, and reading up to the NULL frees the
  // connection for the next command.
  while (PGresult* raw = PQgetResult(c_)) {
    Result r(raw);
    if (!Succeeded(r.get()) && !first) first = Fail("copy", r.get());
  }
  if (sent) return sent;
  if (!first) state_.clear();
  return first;
}

}  // namespace journal::pg
