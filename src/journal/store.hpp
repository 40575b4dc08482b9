#pragma once
// Where entries are kept. The journal talks only to this interface, so a
// shared backend for a team can take the SQLite file's place.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

// One definition of failure for the filter, the badges and the overview:
// a bad signature, the gateway's FAILED, a step error, or an exchange or
// notification that came back without a checked signature.
bool IsFailure(const Entry& e);

class Store {
 public:
  virtual ~Store() = default;
  // Entries carry their ids already; one call is one transaction.
  virtual base::Error Append(const std::vector<Entry>& batch) = 0;
  // Newest first; only the summary fields are filled (and, for
  // notifications, the console's answer in reply.body).
  virtual base::Error List(const ListQuery& q, std::vector<Entry>& out) = 0;
  virtual base::Error Get(std::int64_t id, Entry& out, bool& found) = 0;
  // Every entry, oldest first.
  virtual base::Error Export(const std::function<void(const Entry&)>& each) = 0;
  // Keeps the newest keep entries.
  virtual base::Error Retain(std::size_t keep) = 0;
  // The overview of the day before now_ms, as ComputeOverview gives it for
  // the stored entries. The SQL stores compute it in the database; this one
  // reads the day's summaries.
  virtual base::Error OverviewAt(std::int64_t now_ms, Overview& out);
  // The highest id stored, 0 when empty: new ids continue after it.
  virtual std::int64_t LastId() = 0;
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
inline constexpr int kSchemaVersion = 3;

}  // namespace journal
