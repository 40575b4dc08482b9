#pragma once
// Where entries are kept. The journal talks only to this interface, so a
// shared backend for a team can take the SQLite file's place.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "journal/entry.hpp"

namespace journal {

struct Overview;

struct ListQuery {
  std::size_t limit = 100;
  std::int64_t before = 0;    // only ids below this; 0: from the newest
  std::string q;              // an id (request, order, binding or entry id), or a part of one
  std::string kind;           // "" or one kind
  std::string outcome;        // "", "ok" or "failed" (see IsFailure)
  std::string status;         // "" or the gateway's status word, exactly
  std::int64_t since_ms = 0;  // only entries at or after this time
};

// The summaries (SummaryJson) of a batch's entries, one after another in
// one buffer that the writer keeps from batch to batch.
class Summaries {
 public:
  void Clear() {
    text_.clear();
    ends_.clear();
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  // head: a document's text up to where its summary's members end
  // (AppendEntryJson's summary_end); the summary is head and "}".
  void AddFromDocument(std::string_view head) {
    text_ += head;
    text_ += '}';
    ends_.push_back(text_.size());
  }
  // After a batch of large entries, the memory goes back.
  void Trim(std::size_t keep_at_most) {
    if (text_.capacity() > keep_at_most) std::string().swap(text_);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// One definition of failure for the filter, the badges and the overview:
// a bad signature, the gateway's FAILED, a step error, or an exchange or
// notification that came back without a checked signature.
bool IsFailure(const Entry& e);

class Store {
 public:
  virtual ~Store() = default;
  // Entries carry their ids already; one call is one transaction.
  virtual base::Error Append(const std::vector<Entry>& batch) = 0;
  // Append, then Retain(keep, max_bytes) once it worked (its failure in
  // retain_err: the batch is stored). A store may do both in fewer steps.
  virtual base::Error AppendRetaining(const std::vector<Entry>& batch, std::size_t keep,
                                      std::int64_t max_bytes, base::Error& retain_err) {
    if (base::Error err = Append(batch)) return err;
    retain_err = Retain(keep, max_bytes);
    return {};
  }
  // AppendRetaining for the journal's writer: a store that makes each
  // entry's document adds its summary to summaries (in the batch's order),
  // taken from the document's head, so that the live events need not make it
  // again; one that does not leaves summaries empty.
  virtual base::Error AppendForWriter(const std::vector<Entry>& batch, std::size_t keep,
                                      std::int64_t max_bytes, base::Error& retain_err,
                                      Summaries& summaries) {
    (void)summaries;
    return AppendRetaining(batch, keep, max_bytes, retain_err);
  }
  // Newest first; only the summary fields are filled (and, for
  // notifications, the console's answer in reply.body).
  virtual base::Error List(const ListQuery& q, std::vector<Entry>& out) = 0;
  virtual base::Error Get(std::int64_t id, Entry& out, bool& found) = 0;
  // Every entry, oldest first, read apart from the pages (the SQLite file:
  // on a connection of its own), so that a long export never holds them up.
  virtual base::Error Export(const std::function<void(const Entry&)>& each) = 0;
  // Keeps the newest keep entries, and (max_bytes > 0) no more than fits in
  // max_bytes: the oldest go first.
  virtual base::Error Retain(std::size_t keep, std::int64_t max_bytes) = 0;
  // The overview of the day before now_ms, as ComputeOverview gives it for
  // the stored entries. The SQL stores compute it in the database; this one
  // reads the day's summaries.
  virtual base::Error OverviewAt(std::int64_t now_ms, Overview& out);
  // The highest id stored, 0 when empty.
  virtual std::int64_t LastId() = 0;
  // Reserves count ids in one step and persists the new high-water mark
  // before any of them is handed out: mark becomes count above the highest
  // of the stored mark, the stored ids and floor. Ids up to mark may then be
  // used; after a crash the next run continues above it, so no id is ever
  // handed out twice (a shared store reserves its blocks the same way).
  virtual base::Error ReserveIds(std::int64_t floor, std::int64_t count, std::int64_t& mark) {
    mark = std::max(floor, LastId()) + count;
    return {};
  }
  // After a clean stop: the ids above used, up to this run's mark, were
  // never handed out; unless another writer reserved since, the next run
  // starts right after used.
  virtual base::Error ReleaseIds(std::int64_t used, std::int64_t mark) {
    (void)used;
    (void)mark;
    return {};
  }
  // Folds the write-ahead log back into the file and truncates it.
  virtual base::Error Checkpoint() { return {}; }
  // True once the file written is no longer the one at the path (deleted or
  // replaced under the running console): a new one has been started there
  // and warning says so in one line.
  virtual bool Renewed(std::string& warning) {
    (void)warning;
    return false;
  }
  // Leaves the store whole on disk for whoever opens it next (the SQLite
  // file: its WAL folded in, the lock file removed); afterwards every call
  // fails. A store with nothing to leave behind has nothing to do.
  virtual base::Error Close() { return {}; }
};

struct OpenResult {
  std::unique_ptr<Store> store;  // null: run without a journal
  std::string warning;           // one line for standard error, "" when all went well
};

// The SQLite file at path (its folder is made when missing). A damaged file
// is renamed aside (path + ".damaged-TIME") and a fresh one started; a
// locked or unreadable one, or one written by a newer schema, gives no store.
OpenResult OpenSqliteStore(const std::string& path);

// The PostgreSQL database at url (a postgresql:// URL; the password from
// the URL, PGPASSWORD or the password file, never shown). Its schema is
// made or brought up to date; several consoles may share it. One that
// cannot be reached, or holds a newer schema, gives no store.
OpenResult OpenPgStore(const std::string& url);

// The schema version this build writes.
inline constexpr int kSchemaVersion = 4;

}  // namespace journal
