#pragma once
// Where the sandbox keeps its state: bindings, orders, refunds, the
// notification queue and the two one-shot switches, as rows of four tables
// in SQLite (a file, or memory) or PostgreSQL. Each row carries the columns
// the gateway looks rows up, lists, retains and schedules by, and the record
// itself as a document (store_codec.hpp turns records into rows and back).
//
// Several sandboxes may share one PostgreSQL: a request number is unique per
// merchant by an index, rows an operation changes are locked for it, and due
// work (refunds to complete, deliveries to attempt) is leased, so that each
// is done by one instance and taken over when a lease runs out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace sandbox {

enum class Table { kBindings, kOrders, kRefunds, kDeliveries };

// The schema this sandbox writes; a store of a newer one is refused.
inline constexpr int kStoreSchemaVersion = 2;
// The statements that bring a SQLite schema from version - 1 to version
// (tests build old files with them).
std::string_view StoreMigration(int version);

// Between the gateway's clock and the wall clock: fixed when the gateway
// starts, with its start on a whole millisecond, so that whole milliseconds
// from there (a test's fake clock) go to the wall clock and back unchanged.
struct WallClock {
  static WallClock Starting(std::chrono::steady_clock::time_point start);
  std::int64_t offsetNs = 0;  // wall-clock ns minus the gateway clock's ns
  std::int64_t Ms(std::chrono::steady_clock::time_point t) const;
  std::chrono::steady_clock::time_point At(std::int64_t wallMs) const;
};

struct Row {
  std::string id;  // the record's own id; a delivery's number as text
  std::int64_t seq = 0;
  std::string merchantId;
  // Orders and refunds: the merchant's requestId, unique per merchant.
  // Bindings: the user and card, to find a bound card again.
  std::string key;
  std::string state;              // the record's state word, for filters
  bool finished = false;          // retention drops finished rows first
  bool removable = true;          // retention never drops a row still due
  std::int64_t dueMs = 0;         // wall-clock ms when work on it is due; 0: nothing due
  std::int64_t leaseUntilMs = 0;  // while in the future, an instance works on it
  std::string leaseOwner;
  std::string search;  // the ids a search finds it by, one per line
  std::string doc;     // the record
};

// A bounded read of one table, newest first.
struct RowQuery {
  std::string q;               // the rows whose search texts hold q; "" all
  std::string merchantId;      // "" any
  std::string state;           // "" any
  std::int64_t beforeSeq = 0;  // rows older than this one (paging); 0 from the newest
  std::size_t limit = 50;
};

struct RowPage {
  std::vector<Row> rows;     // newest first
  std::size_t total = 0;     // rows in the table
  std::size_t matching = 0;  // rows that match the query, whatever the page
};

class Store {
 public:
  virtual ~Store() = default;

  // "memory", the file, or the URL without its password.
  virtual const std::string& Where() const = 0;

  // Runs fn as one transaction: everything it stored, or nothing when fn or
  // the commit fails. Calls nest into the outer transaction.
  virtual base::Error Atomically(const std::function<base::Error()>& fn) = 0;

  // A number of the table never handed out before by this store, to any
  // instance: the rows' order, and their ids.
  virtual base::Error NextSeq(Table t, std::int64_t& out) = 0;

  // Adds a row. When another row of the table already holds its merchant
  // and key (orders, refunds), nothing is added and takenBy names that row.
  virtual base::Error Insert(Table t, const Row& r, std::string& takenBy) = 0;
  // By id; lock holds the row for the transaction (across instances).
  virtual base::Error Get(Table t, const std::string& id, Row& out, bool& found,
                          bool lock = false) = 0;
  // The oldest row of the merchant with this key (and state, unless "").
  virtual base::Error FindByKey(Table t, const std::string& merchantId, const std::string& key,
                                const std::string& state, Row& out, bool& found,
                                bool lock = false) = 0;
  // Replaces the row with r.id and releases its lease; with leaseOwner,
  // only while that instance still holds the lease (stored tells).
  virtual base::Error Update(Table t, const Row& r, const std::string& leaseOwner,
                             bool& stored) = 0;
  base::Error Update(Table t, const Row& r) {
    bool stored = false;
    return Update(t, r, {}, stored);
  }
  virtual base::Error List(Table t, const RowQuery& q, RowPage& out) = 0;

  // Keeps at most keep rows of the merchant: beyond it, down to a tenth
  // below, the oldest finished first, then the oldest of the rest that may
  // go; never keepSeq (the row just added) nor a row still due or leased.
  virtual base::Error Retain(Table t, const std::string& merchantId, std::int64_t keepSeq,
                             std::size_t keep, std::int64_t nowMs) = 0;

  // Leases up to max rows due by nowMs and not leased by anyone until
  // nowMs + leaseMs; on PostgreSQL rows another instance is leasing are
  // skipped, not waited for.
  virtual base::Error Lease(Table t, std::int64_t nowMs, std::int64_t leaseMs,
                            const std::string& owner, std::size_t max, std::vector<Row>& out) = 0;
  // When the next row falls due or its lease runs out; 0 when none is due.
  virtual base::Error NextDue(Table t, std::int64_t& dueMs) = 0;

  // The one-shot switches, by name: Take reads and clears in one step.
  virtual base::Error SetSwitch(std::string_view name, const std::string& value) = 0;
  virtual base::Error GetSwitch(std::string_view name, std::string& value) = 0;
  virtual base::Error TakeSwitch(std::string_view name, std::string& value) = 0;
};

struct OpenedStore {
  std::unique_ptr<Store> store;  // null when it cannot be used: error says why
  std::string error;             // one line
  std::string note;              // one line to show even on success ("" for none)
};

// "memory" (nothing kept after the process), a postgresql:// URL, or a
// SQLite file (created with its folder). A damaged file is moved aside and
// a new one started (note says so); a file or database of a newer schema,
// or one that cannot be reached, is refused.
OpenedStore OpenStore(const std::string& target);

}  // namespace sandbox
