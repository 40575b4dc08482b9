#pragma once
// The journal: entries are masked and queued by the request that made them
// and written by one thread in batches, so recording never waits for the
// disk. When the queue is full the entry is dropped and counted.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "journal/entry.hpp"
#include "journal/hub.hpp"
#include "journal/store.hpp"
#include "utils/json.hpp"

namespace journal {

struct JournalOptions {
  bool enabled = true;                         // QUICKPAY_JOURNAL=off: false
  std::string path = ".local/journal.sqlite";  // QUICKPAY_JOURNAL
  bool mask = true;                            // QUICKPAY_JOURNAL_MASK=off: false
  std::size_t max_entries = 10000;             // QUICKPAY_JOURNAL_MAX
  std::size_t queue_capacity = 4096;
  std::size_t batch_max = 256;
};

// The settings from the environment; a value that cannot be used keeps the
// default and leaves one line in warnings.
JournalOptions OptionsFromEnv(std::vector<std::string>& warnings);

// The ids and the status word of an answer known only as parsed JSON (a
// notification, a raw post's body), as TakeIds of a typed answer takes them.
void TakeIds(Entry& e, const utils::json::FlatTree& answer);

// Fills what the list and the search need and the records left empty: the
// request, order and binding ids from the form; the duration as the sum of
// the steps; the error as the first step's; the ids a panel offers to copy;
// the failure's cause (journal/outcome.hpp). Nothing is parsed here: the ids
// of the records come with the entry (TakeIds).
void CompleteSummary(Entry& e);

class Journal {
 public:
  // Opens the configured store. A store that cannot be used leaves a
  // journal that records nothing; the reason goes to warn as one line.
  static std::shared_ptr<Journal> Open(const JournalOptions& options, std::FILE* warn = stderr);
  // OptionsFromEnv, its warnings to warn, then Open: what the console calls at start.
  static std::shared_ptr<Journal> OpenFromEnv(std::FILE* warn = stderr);

  // store may be null (no journal); a failed write is reported once to warn.
  Journal(std::unique_ptr<Store> store, const JournalOptions& options, std::FILE* warn = stderr);
  // Writes what is queued, then stops the writer.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Completes the summary, masks (unless masking is off), numbers and queues
  // the entry; returns its id, or 0 when there is no journal or the queue is
  // full.
  std::int64_t Record(Entry e);
  // Waits until everything queued so far is written.
  void Flush();
  // For a stop: writes what is queued, stops the writer and closes the store
  // (see Store::Close); later entries are dropped and reads find nothing.
  base::Error Close();

  bool Enabled() const { return store_ != nullptr; }
  bool Masking() const { return options_.mask; }
  std::uint64_t Dropped() const { return dropped_.load(); }
  // Batches the store refused, and the last reason.
  std::uint64_t WriteErrors() const { return write_errors_.load(); }

  base::Error List(const ListQuery& q, std::vector<Entry>& out);
  // Also finds an entry still waiting to be written.
  base::Error Get(std::int64_t id, Entry& out, bool& found);
  base::Error Export(const std::function<void(const Entry&)>& each);
  // The overview of the day before now_ms (empty without a journal).
  base::Error OverviewAt(std::int64_t now_ms, Overview& out);

  EventHub& Events() { return hub_; }

 private:
  void WriterLoop();
  void StopWriter();

  std::unique_ptr<Store> store_;
  JournalOptions options_;
  EventHub hub_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Entry> queue_;
  std::vector<Entry> inflight_;
  std::int64_t next_id_ = 1;
  bool stop_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> write_errors_{0};
  std::FILE* warn_;
  std::mutex stop_mu_;  // one joins the writer
  std::thread writer_;
};

}  // namespace journal
