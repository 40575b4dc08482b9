// The journal on PostgreSQL: one database that several consoles write and
// read at once. Each console has a connection for its writer thread and one
// for its pages, so reading never waits for a batch being written; a batch
// goes in one round trip (pipelined inserts, one transaction).
#include <mutex>

#include "journal/entry_json.hpp"
#include "journal/outcome.hpp"
#include "journal/overview_sql.hpp"
#include "journal/pg.hpp"
#include "journal/store.hpp"
#include "journal/store_sql.hpp"

namespace journal {
namespace {

// Applied in order under an advisory lock, so that consoles starting at
// once migrate the schema one at a time.
constexpr const char* kPgMigrations[] = {
    // to 1
    "CREATE TABLE journal_entries("
    " id bigint PRIMARY KEY,"
    " time_ms bigint NOT NULL,"
    " kind text NOT NULL,"
    " route text NOT NULL,"
    " status text NOT NULL,"
    " check_result text NOT NULL,"
    " duration_ms bigint NOT NULL,"
    " doc text NOT NULL,"
    " gateway_url text NOT NULL DEFAULT '',"
    " request_id text NOT NULL DEFAULT '',"
    " order_id text NOT NULL DEFAULT '',"
    " bind_card_id text NOT NULL DEFAULT '',"
    " error text NOT NULL DEFAULT '',"
    " reply_body text NOT NULL DEFAULT '',"
    " outcome text NOT NULL DEFAULT '',"
    " answer_status integer NOT NULL DEFAULT 0,"
    " ids json NOT NULL DEFAULT '{}');"
    "CREATE INDEX journal_entries_time ON journal_entries(time_ms)",
};
constexpr int kPgSchemaVersion = static_cast<int>(std::size(kPgMigrations));

// Any number that names this journal's lock among the database's others.
constexpr std::int64_t kMigrationLock = 0x71706a6f75726e;  // "qpjourn"

class PgStore final : public Store {
 public:
  PgStore(pg::Conn writer, pg::Conn reader)
      : writer_(std::move(writer)), reader_(std::move(reader)) {}

  base::Error Append(const std::vector<Entry>& batch) override {
    std::vector<std::vector<pg::Param>> rows;
    rows.reserve(batch.size());
    for (const Entry& e : batch) {
      rows.push_back({e.id, e.time_ms, e.kind, e.route, e.status, e.check, e.duration_ms,
                      EntryJson(e), e.gateway_url, e.request_id, e.order_id, e.bind_card_id,
                      e.error,
                      // Only a notification's answer is short and part of its summary.
                      e.kind == "notification" ? e.reply.body : std::string(),
                      CauseCode(OutcomeOf(e).cause), e.answer_status, IdsJson(e.ids)});
    }
    std::lock_guard lock(write_mu_);
    appended_since_retain_ += batch.size();
    return Retry(writer_, [&] {
      return writer_.Pipeline(
          "INSERT INTO journal_entries(id, time_ms, kind, route, status, check_result,"
          " duration_ms, doc, gateway_url, request_id, order_id, bind_card_id, error,"
          " reply_body, outcome, answer_status, ids) VALUES ($1, $2, $3, $4, $5, $6, $7, $8,"
          " $9, $10, $11, $12, $13, $14, $15, $16, $17::json)",
          rows);
    });
  }

  base::Error List(const ListQuery& q, std::vector<Entry>& out) override {
    out.clear();
    std::string text =
        "SELECT id, time_ms, kind, route, gateway_url, request_id, order_id, bind_card_id,"
        " status, check_result, duration_ms, error, reply_body, outcome, answer_status, ids"
        " FROM journal_entries"
        " WHERE ($1::bigint = 0 OR id < $1::bigint) AND ($2::text = '' OR kind = $2::text)"
        " AND time_ms >= $3::bigint AND ($4::text = '' OR id::text = $4::text"
        " OR request_id LIKE $5 OR order_id LIKE $5 OR bind_card_id LIKE $5"
        " OR EXISTS(SELECT 1 FROM json_each_text(ids) WHERE value LIKE $5))"
        " AND ($7::text = '' OR status = $7::text)";
    if (q.outcome == "failed") text += std::string(" AND ") + kFailedSql;
    if (q.outcome == "ok") text += std::string(" AND NOT ") + kFailedSql;
    text += " ORDER BY id DESC LIMIT $6::bigint";
    pg::Result r;
    std::lock_guard lock(read_mu_);
    if (base::Error err = Retry(reader_, [&] {
          return reader_.Exec(text,
                              {q.before, q.kind, q.since_ms, q.q, LikePattern(q.q),
                               static_cast<std::int64_t>(q.limit), q.status},
                              &r);
        }))
      return err;
    for (int i = 0; i < r.Rows(); ++i) {
      Entry e;
      e.id = r.Int(i, 0);
      e.time_ms = r.Int(i, 1);
      e.kind = r.Text(i, 2);
      e.route = r.Text(i, 3);
      e.gateway_url = r.Text(i, 4);
      e.request_id = r.Text(i, 5);
      e.order_id = r.Text(i, 6);
      e.bind_card_id = r.Text(i, 7);
      e.status = r.Text(i, 8);
      e.check = r.Text(i, 9);
      e.duration_ms = r.Int(i, 10);
      e.error = r.Text(i, 11);
      e.reply.body = r.Text(i, 12);
      e.outcome = r.Text(i, 13);
      e.answer_status = static_cast<int>(r.Int(i, 14));
      e.ids = IdsFromJson(r.Text(i, 15));
      out.push_back(std::move(e));
    }
    return {};
  }

  base::Error Get(std::int64_t id, Entry& out, bool& found) override {
    found = false;
    pg::Result r;
    std::lock_guard lock(read_mu_);
    if (base::Error err = Retry(reader_, [&] {
          return reader_.Exec("SELECT doc FROM journal_entries WHERE id = $1", {id}, &r);
        }))
      return err;
    if (r.Rows() == 0) return {};
    if (base::Error err = ParseEntry(r.Text(0, 0), out)) return err;
    out.id = id;
    found = true;
    return {};
  }

  base::Error Export(const std::function<void(const Entry&)>& each) override {
    // In pages by id, so that neither side holds the whole journal at once.
    std::int64_t after = 0;
    std::lock_guard lock(read_mu_);
    for (;;) {
      pg::Result r;
      if (base::Error err = Retry(reader_, [&] {
            return reader_.Exec(
                "SELECT id, doc FROM journal_entries WHERE id > $1 ORDER BY id LIMIT 200", {after},
                &r);
          }))
        return err;
      if (r.Rows() == 0) return {};
      for (int i = 0; i < r.Rows(); ++i) {
        Entry e;
        after = r.Int(i, 0);
        if (ParseEntry(r.Text(i, 1), e)) continue;  // a row we cannot read is left out
        e.id = after;
        each(e);
      }
    }
  }

  base::Error Retain(std::size_t keep) override {
    // Every console's entries count: the newest keep of all of them stay.
    // Finding where they begin reads keep index entries, so it is done once
    // per tenth of keep appended here, not after every batch: the table
    // holds at most that much more per console.
    std::lock_guard lock(write_mu_);
    if (appended_since_retain_ < keep / 10 && retained_once_) return {};
    appended_since_retain_ = 0;
    retained_once_ = true;
    return Retry(writer_, [&] {
      return writer_.Exec(
          "DELETE FROM journal_entries WHERE id <= (SELECT id FROM journal_entries"
          " ORDER BY id DESC OFFSET $1 LIMIT 1)",
          {static_cast<std::int64_t>(keep)});
    });
  }

  base::Error OverviewAt(std::int64_t now_ms, Overview& out) override {
    std::lock_guard lock(read_mu_);
    return OverviewBySql(
        "journal_entries", now_ms,
        [this](const std::string& text, const std::vector<std::int64_t>& values,
               const SqlRow& each) -> base::Error {
          std::vector<pg::Param> params(values.begin(), values.end());
          pg::Result r;
          if (base::Error err = Retry(reader_, [&] { return reader_.Exec(text, params, &r); }))
            return err;
          std::vector<std::string> row;
          for (int i = 0; i < r.Rows(); ++i) {
            row.clear();
            for (int c = 0; c < PQnfields(r.get()); ++c)
              row.push_back(r.IsNull(i, c) ? "" : r.Text(i, c));
            each(row);
          }
          return {};
        },
        out);
  }

  std::int64_t LastId() override {
    pg::Result r;
    std::lock_guard lock(read_mu_);
    if (Retry(reader_, [&] {
          return reader_.Exec("SELECT coalesce(max(id), 0) FROM journal_entries", {}, &r);
        }))
      return 0;
    return r.Rows() ? r.Int(0, 0) : 0;
  }

 private:
  // A statement that failed because the server went away is tried once more
  // on a new connection; any other failure is the answer.
  template <class F>
  static base::Error Retry(pg::Conn& c, F&& run) {
    base::Error err = run();
    if (!err || c.Ok()) return err;
    if (c.Reconnect()) return err;
    return run();
  }

  std::mutex write_mu_;
  pg::Conn writer_;
  std::size_t appended_since_retain_ = 0;
  bool retained_once_ = false;  // a smaller keep at start trims at once
  std::mutex read_mu_;
  pg::Conn reader_;
};

base::Error Migrate(pg::Conn& c) {
  if (base::Error err = c.Script("BEGIN")) return err;
  auto fail = [&](base::Error err) {
    (void)c.Script("ROLLBACK");
    return err;
  };
  if (base::Error err = c.Exec("SELECT pg_advisory_xact_lock($1)", {kMigrationLock}))
    return fail(err);
  if (base::Error err = c.Script(
          "CREATE TABLE IF NOT EXISTS journal_meta(key text PRIMARY KEY, value bigint NOT NULL)"))
    return fail(err);
  pg::Result r;
  if (base::Error err = c.Exec("SELECT value FROM journal_meta WHERE key = 'schema'", {}, &r))
    return fail(err);
  int version = r.Rows() ? static_cast<int>(r.Int(0, 0)) : 0;
  if (version > kPgSchemaVersion) {
    return fail(base::Error("schema version " + std::to_string(version) +
                            " is newer than this console's " + std::to_string(kPgSchemaVersion)));
  }
  for (int v = version; v < kPgSchemaVersion; ++v) {
    if (base::Error err = c.Script(kPgMigrations[v]))
      return fail(
          base::Error("migrate to version " + std::to_string(v + 1) + ": " + err.Message()));
  }
  if (base::Error err = c.Exec("INSERT INTO journal_meta VALUES ('schema', $1)"
                               " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                               {kPgSchemaVersion}))
    return fail(err);
  return c.Script("COMMIT");
}

}  // namespace

OpenResult OpenPgStore(const std::string& url) {
  const std::string no_journal = "; the console runs without a journal";
  const std::string shown = pg::Redact(url);
  pg::Conn writer, reader;
  if (base::Error err = writer.Open(url))
    return {nullptr,
            "journal: " + shown + " cannot be reached (" + err.Message() + ")" + no_journal};
  if (base::Error err = Migrate(writer))
    return {nullptr, "journal: " + shown + " cannot be used (" + err.Message() + ")" + no_journal};
  if (base::Error err = reader.Open(url))
    return {nullptr,
            "journal: " + shown + " cannot be reached (" + err.Message() + ")" + no_journal};
  return {std::make_unique<PgStore>(std::move(writer), std::move(reader)), ""};
}

}  // namespace journal
