#pragma once
// The journal: entries are masked, cut to their caps and queued by the
// request that made them and written by one thread in batches, so recording
// never waits for the disk. An entry that cannot be queued (the queue full,
// in entries or in bytes) or written (the disk full) is dropped and counted,
// and the id of one that was handed out answers "not stored".
#include <atomic>
#include <chrono>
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
  bool enabled = true;                               // QUICKPAY_JOURNAL=off: false
  std::string path = ".local/journal.sqlite";        // QUICKPAY_JOURNAL
  bool mask = true;                                  // QUICKPAY_JOURNAL_MASK=off: false
  std::size_t max_entries = 10000;                   // QUICKPAY_JOURNAL_MAX
  std::int64_t max_bytes = std::int64_t{512} << 20;  // QUICKPAY_JOURNAL_MAX_MB; 0: no limit
  std::size_t artefact_cap = 64 << 10;               // QUICKPAY_JOURNAL_ARTEFACT_KB
  std::size_t queue_capacity = 4096;
  std::size_t queue_bytes = 64 << 20;
  std::size_t batch_max = 256;
  // Once an entry is queued the writer waits up to this long for more before
  // its transaction, so that at high rates one commit carries many entries
  // rather than each writing its pages to the log again: a transaction costs
  // the writer about as much as ten entries, and at 1,300 entries/s 5 ms
  // gathers six. The list and the live events show an entry at most this
  // much later. A flush, a stop or a queue half full (in entries or bytes)
  // ends the wait at once; 0: no wait.
  std::chrono::microseconds gather{5000};
  // Ids are reserved in the store in blocks ahead of their use, so that a
  // crash never hands the same id out twice.
  std::int64_t id_block = 1000;
  // How often the writer checks that the file is still the one it opened,
  // and folds the write-ahead log back into it (also after this many bytes).
  std::chrono::milliseconds identity_every{1000};
  std::chrono::milliseconds checkpoint_every{30'000};
  std::size_t checkpoint_bytes = 64 << 20;
  // A store that fails again within this time after recovering warns no more.
  std::chrono::milliseconds outage_warn_every{60'000};
  EventOptions events;  // live updates; max_subscribers: QUICKPAY_MAX_SUBSCRIBERS
};

// Cuts every artefact of the entry longer than cap (the collections, the form,
// the answer's headers and the console lines, each as a whole) to its head,
// at a character boundary, and notes its full size and SHA-256 in e.cuts;
// the summary's ids and words keep at most 1 KiB. Returns the bytes released.
std::size_t CutEntry(Entry& e, std::size_t cap);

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

  // Completes the summary, masks (unless masking is off), cuts, numbers and
  // queues the entry; returns its id, or 0 when there is no journal or it was
  // dropped (the queue full, no id reserved).
  std::int64_t Record(Entry e);
  // Waits until everything queued so far is written.
  void Flush();
  // For a stop: writes what is queued, stops the writer and closes the store
  // (see Store::Close); later entries are dropped and reads find nothing.
  base::Error Close();

  bool Enabled() const { return store_ != nullptr; }
  bool Masking() const { return options_.mask; }
  // Entries lost: not queued, or queued and then not written.
  std::uint64_t Dropped() const { return dropped_.load(); }
  // Batches the store refused, and the last reason.
  std::uint64_t WriteErrors() const { return write_errors_.load(); }

  base::Error List(const ListQuery& q, std::vector<Entry>& out);
  // Also finds an entry still waiting to be written.
  base::Error Get(std::int64_t id, Entry& out, bool& found);
  // Whether id was handed out and then not stored (a write failed, or the
  // previous run ended before writing it), and why.
  bool NotStored(std::int64_t id, std::string& why);
  base::Error Export(const std::function<void(const Entry&)>& each);
  // The overview of the day before now_ms (empty without a journal).
  base::Error OverviewAt(std::int64_t now_ms, Overview& out);
  // Every entry as JSON Lines, written to an unlinked file beside the journal
  // (so that memory stays flat and the reply goes at the reader's pace): fd
  // is that file (-1 with no journal) and size its length.
  base::Error ExportFile(int& fd, std::int64_t& size);

  EventHub& Events() { return hub_; }

 private:
  void WriterLoop();
  // Under mu_: the writer should take its batch now, not gather more.
  bool BatchReady() const;
  void StopWriter();
  // Keeps enough ids reserved that the queue can never run out of them;
  // now: reserves a block even so.
  base::Error ReserveAhead(bool now = false);
  std::int64_t BlockFor() const;
  void Outage(const base::Error& err, std::size_t lost);
  void NoteNotStored(std::int64_t lo, std::int64_t hi, const std::string& why);
  void WriteFailed(const std::vector<Entry>& batch, const base::Error& err);

  std::unique_ptr<Store> store_;
  JournalOptions options_;
  EventHub hub_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Entry> queue_;
  std::vector<Entry> inflight_;
  std::size_t queued_bytes_ = 0;  // of queue_ and inflight_
  std::int64_t next_id_ = 1;
  std::int64_t id_mark_ = 0;  // the highest id reserved in the store
  bool stop_ = false;
  // The writer waits for more entries (Record wakes it only once a batch is
  // ready); since when the oldest queued entry waits.
  bool gathering_ = false;
  std::chrono::steady_clock::time_point gather_from_{};
  int flushing_ = 0;  // callers waiting in Flush
  struct Gap {
    std::int64_t lo, hi;
    std::string why;
  };
  std::deque<Gap> not_stored_;  // the newest ranges, merged where they touch
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> write_errors_{0};
  std::atomic<bool> trim_{false};  // large blocks were freed: give them back
  // Writer thread only.
  std::vector<Entry> done_;  // the batch just written, emptied again at once
  Summaries summaries_;      // its summaries, from the store
  bool outage_ = false;
  std::uint64_t dropped_at_outage_ = 0;
  std::chrono::steady_clock::time_point outage_warned_{};
  std::FILE* warn_;
  std::mutex stop_mu_;  // one joins the writer
  std::thread writer_;
};

}  // namespace journal
