// The journal on PostgreSQL: one database that several consoles write and
// read at once. Each console has a connection for its writer thread and one
// for its pages, so reading never waits for a batch being written; a batch
// goes in one round trip (pipelined inserts, one transaction).
#include <algorithm>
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

  base::Error Append(const std::vector<Entry>& batch) override { return Send(batch, nullptr); }

  base::Error AppendForWriter(const std::vector<Entry>& batch, std::size_t keep,
                              std::int64_t max_bytes, base::Error& retain_err,
                              Summaries& summaries) override {
    if (base::Error err = Send(batch, &summaries)) return err;
    retain_err = Retain(keep, max_bytes);
    return {};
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
    // In pages by id, so that neither side holds the whole journal at once,
    // and the pages' connection is free between them.
    std::int64_t after = 0;
    for (;;) {
      pg::Result r;
      std::unique_lock lock(read_mu_);
      if (base::Error err = Retry(reader_, [&] {
            return reader_.Exec(
                "SELECT id, doc FROM journal_entries WHERE id > $1 ORDER BY id LIMIT 200", {after},
                &r);
          }))
        return err;
      lock.unlock();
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

  // The space a shared server gives the journal is its operator's to
  // manage: only the count bounds it here (each entry is bounded by its caps).
  base::Error Retain(std::size_t keep, std::int64_t) override {
    // Every console's entries count: the newest keep of all of them stay.
    // Finding where they begin reads keep index entries, so it is done once
    // per tenth of keep appended here, not after every batch: the table
    // holds at most that much more per console.
    // The deletion starts above the last cutoff: below it lie only the rows
    // deleted before, which the server would visit again until vacuumed.
    // Every so often a pass starts from the bottom, for the ids another
    // console handed out late from an older block.
    std::lock_guard lock(write_mu_);
    if (appended_since_retain_ < keep / 10 && retained_once_) return {};
    appended_since_retain_ = 0;
    retained_once_ = true;
    const std::int64_t above = retains_++ % 16 == 0 ? 0 : cut_;
    pg::Result r;
    base::Error err = Retry(writer_, [&] {
      return writer_.Exec(
          "WITH cut AS (SELECT id FROM journal_entries ORDER BY id DESC OFFSET $1 LIMIT 1),"
          " gone AS (DELETE FROM journal_entries WHERE id > $2 AND id <= (SELECT id FROM cut)"
          " RETURNING 1) SELECT (SELECT id FROM cut), (SELECT count(*) FROM gone)",
          {static_cast<std::int64_t>(keep), above}, &r);
    });
    if (!err && r.Rows() > 0 && !r.IsNull(0, 0)) cut_ = std::max(cut_, r.Int(0, 0));
    return err;
  }

  base::Error ReserveIds(std::int64_t floor, std::int64_t count, std::int64_t& mark) override {
    // One statement under the row's lock: consoles sharing the database get
    // blocks that never overlap.
    pg::Result r;
    std::lock_guard lock(write_mu_);
    if (base::Error err = Retry(writer_, [&] {
          return writer_.Exec(
              "INSERT INTO journal_meta(key, value) VALUES ('id_mark',"
              " greatest($1, (SELECT coalesce(max(id), 0) FROM journal_entries)) + $2)"
              " ON CONFLICT (key) DO UPDATE SET value = greatest(journal_meta.value, $1,"
              " (SELECT coalesce(max(id), 0) FROM journal_entries)) + $2 RETURNING value",
              {floor, count}, &r);
        }))
      return err;
    if (r.Rows() != 1) return base::Error("reserve ids: no mark returned");
    mark = r.Int(0, 0);
    return {};
  }

  base::Error ReleaseIds(std::int64_t used, std::int64_t mark) override {
    // Only while no other console reserved after this one.
    std::lock_guard lock(write_mu_);
    return Retry(writer_, [&] {
      return writer_.Exec("UPDATE journal_meta SET value = $1 WHERE key = 'id_mark' AND value = $2",
                          {used, mark});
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
  // One COPY of the batch; each document's summary goes to summaries.
  base::Error Send(const std::vector<Entry>& batch, Summaries* summaries) {
    if (batch.empty()) return {};
    std::lock_guard lock(write_mu_);
    // One COPY: the server parses one statement for the batch, not one per row.
    copy_.Clear();
    for (const Entry& e : batch) {
      copy_.Row(17);
      copy_.Int64(e.id);
      copy_.Int64(e.time_ms);
      copy_.Text(e.kind);
      copy_.Text(e.route);
      copy_.Text(e.status);
      copy_.Text(e.check);
      copy_.Int64(e.duration_ms);
      copy_.TextFrom([&](std::string& out) {
        const std::size_t at = out.size();
        std::size_t summary_end = 0;
        AppendEntryJson(out, e, &summary_end);
        if (summaries)
          summaries->AddFromDocument(std::string_view(out).substr(at, summary_end - at));
      });
      copy_.Text(e.gateway_url);
      copy_.Text(e.request_id);
      copy_.Text(e.order_id);
      copy_.Text(e.bind_card_id);
      copy_.Text(e.error);
      // Only a notification's answer is short and part of its summary.
      copy_.Text(e.kind == "notification" ? std::string_view(e.reply.body) : std::string_view());
      copy_.Text(CauseCode(OutcomeOf(e).cause));
      copy_.Int32(e.answer_status);
      copy_.TextFrom([&e](std::string& out) { AppendIdsJson(out, e.ids); });
    }
    const std::string_view data = copy_.Finish();
    appended_since_retain_ += batch.size();
    return Retry(writer_, [&] {
      return writer_.CopyIn(
          "COPY journal_entries(id, time_ms, kind, route, status, check_result, duration_ms,"
          " doc, gateway_url, request_id, order_id, bind_card_id, error, reply_body, outcome,"
          " answer_status, ids) FROM STDIN (FORMAT binary)",
          data);
    });
  }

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
  pg::CopyRows copy_;  // the batch being sent, its memory kept for the next
  std::size_t appended_since_retain_ = 0;
  bool retained_once_ = false;  // a smaller keep at start trims at once
  std::int64_t cut_ = 0;        // every id at or below it was deleted here
  std::uint64_t retains_ = 0;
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
  // Documents are stored compressed: lz4 costs the server a fraction of
  // the default's time for about a tenth more space (servers from 14 on).
  writer.Prefer("SET default_toast_compression = lz4");
  if (base::Error err = Migrate(writer))
    return {nullptr, "journal: " + shown + " cannot be used (" + err.Message() + ")" + no_journal};
  if (base::Error err = reader.Open(url))
    return {nullptr,
            "journal: " + shown + " cannot be reached (" + err.Message() + ")" + no_journal};
  return {std::make_unique<PgStore>(std::move(writer), std::move(reader)), ""};
}

}  // namespace journal
