#include "journal/journal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <type_traits>

#include "base/text.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/file.hpp"
#include "journal/entry_json.hpp"
#include "journal/mask.hpp"
#include "journal/outcome.hpp"
#include "journal/overview.hpp"
#include "journal/pg.hpp"
#include "utils/envelope.hpp"
#include "utils/json.hpp"
#include "web/http.hpp"
#include "web/settings.hpp"

namespace journal {
namespace {

// How long live streams may stay silent: each subscriber's own stream sends
// a comment frame after this long without an event.
constexpr std::chrono::seconds kPingEvery{15};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The form's value under the first of the keys that has one ("error"
// marks an absent field).
std::string FromForm(const std::vector<Pair>& form, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    for (const auto& [fk, v] : form)
      if (fk == k && !v.empty() && v != "error") return v;
  return {};
}

}  // namespace

void TakeIds(Entry& e, const utils::json::FlatTree& answer) {
  if (answer.nodes.empty() || answer.nodes[0].kind != utils::json::Kind::Object) return;
  // Top-level texts only; letter case is ignored and the later member wins,
  // as the answer decoder does.
  std::string_view request_id, payment_order_id, order_id, bind_card_id, status;
  for (std::uint32_t i = 1; i < answer.nodes[0].end; i = answer.nodes[i].end) {
    const utils::json::FlatNode& n = answer.nodes[i];
    if (n.kind != utils::json::Kind::String) continue;
    const std::string_view key = answer.Key(n);
    AddId(e, key, answer.Text(n), true);
    for (auto [name, to] : {std::pair{"requestId", &request_id},
                            {"paymentOrderId", &payment_order_id},
                            {"orderId", &order_id},
                            {"bindCardId", &bind_card_id},
                            {"status", &status}})
      if (base::EqualFoldAscii(key, name)) *to = answer.Text(n);
  }
  auto take = [](std::string& to, std::string_view v) {
    if (!v.empty()) to = v;
  };
  take(e.request_id, request_id);
  take(e.order_id, payment_order_id.empty() ? order_id : payment_order_id);
  take(e.bind_card_id, bind_card_id);
  if (e.status.empty()) e.status = status;
}

void CompleteSummary(Entry& e) {
  if (e.request_id.empty()) e.request_id = FromForm(e.form, {"requestId"});
  if (e.order_id.empty()) e.order_id = FromForm(e.form, {"paymentOrderId", "orderId"});
  if (e.bind_card_id.empty()) e.bind_card_id = FromForm(e.form, {"bindCardId"});
  if (e.duration_ms == 0) {
    std::int64_t us = 0;
    for (const Step& s : e.steps) us += s.duration_us;
    e.duration_ms = (us + 500) / 1000;
  }
  if (e.error.empty())
    for (const Step& s : e.steps)
      if (!s.error.empty()) {
        e.error = s.error;
        break;
      }
  if (e.check.empty()) e.check = "none";
  for (const auto& [k, v] : e.form) AddId(e, k, v, false);
  if (e.outcome.empty()) e.outcome = std::string(CauseCode(OutcomeOf(e).cause));
}

JournalOptions OptionsFromEnv(std::vector<std::string>& warnings) {
  JournalOptions o;
  std::string path = Env("QUICKPAY_JOURNAL");
  if (path == "off")
    o.enabled = false;
  else if (!path.empty())
    o.path = path;

  std::string mask = Env("QUICKPAY_JOURNAL_MASK");
  if (mask == "off")
    o.mask = false;
  else if (!mask.empty() && mask != "on")
    warnings.push_back("QUICKPAY_JOURNAL_MASK: \"" + mask +
                       "\" is neither on nor off; masking stays on");

  o.events.ping_every = kPingEvery;
  std::string subscribers = Env("QUICKPAY_MAX_SUBSCRIBERS");
  if (!subscribers.empty() && !web::ParseCount(subscribers.c_str(), o.events.max_subscribers))
    warnings.push_back("QUICKPAY_MAX_SUBSCRIBERS: \"" + subscribers +
                       "\" is not a positive whole number; keeping 256 live streams at most");

  // A positive whole number, or a warning naming the setting and the default kept.
  auto count = [&warnings](const char* name, const std::string& keeping, auto& to) {
    std::string text = Env(name);
    if (text.empty()) return;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n == 0 || text[0] == '-' || n > (1ull << 40))
      warnings.push_back(std::string(name) + ": \"" + text + "\" is not a positive whole number; " +
                         keeping);
    else
      to = static_cast<std::remove_reference_t<decltype(to)>>(n);
  };
  count("QUICKPAY_JOURNAL_MAX", "keeping the newest 10000 entries", o.max_entries);
  std::int64_t mb = o.max_bytes >> 20;
  count("QUICKPAY_JOURNAL_MAX_MB", "keeping at most 512 MiB", mb);
  o.max_bytes = mb << 20;
  std::size_t kb = o.artefact_cap >> 10;
  count("QUICKPAY_JOURNAL_ARTEFACT_KB", "keeping 64 KiB of each artefact", kb);
  o.artefact_cap = kb << 10;
  return o;
}

namespace {

// Ids, status words, routes: short by nature, longer only when hostile.
constexpr std::size_t kSummaryCap = 1024;
// Freeing this much at once is worth giving the memory back to the system.
constexpr std::size_t kTrimAfter = std::size_t{1} << 20;
// The writer keeps room for this many entries between batches.
constexpr std::size_t kKeepRoomFor = 64;

// Where the head of text ends: at most cap bytes, also as stored (escaped
// for JSON, or Base64), and never inside a UTF-8 sequence.
std::size_t HeadLength(std::string_view text, std::size_t cap) {
  std::size_t n = std::min(cap, text.size());
  for (int pass = 0; pass < 4; ++pass) {
    for (int back = 0; back < 3 && n > 0 && n < text.size() &&
                       (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
         ++back)
      --n;
    std::size_t escaped = StoredSize(text.substr(0, n));
    if (escaped <= cap) break;
    n = n * cap / escaped;
  }
  return n;
}

void Note(std::vector<Cut>& cuts, std::string field, std::string_view whole) {
  cuts.push_back(
      {std::move(field), static_cast<std::int64_t>(whole.size()), utils::Sha256Hex(whole)});
}

std::size_t CutText(std::string& text, std::size_t cap, std::string field, std::vector<Cut>& cuts) {
  if (text.size() <= cap && StoredSize(text) <= cap) return 0;
  Note(cuts, std::move(field), text);
  std::string head = text.substr(0, HeadLength(text, cap));
  std::size_t freed = text.size() - head.size();
  text.swap(head);  // the whole buffer goes, not only its length
  return freed;
}

std::string& ValueOf(Pair& p) { return p.second; }
std::string& ValueOf(std::string& s) { return s; }

// A list kept as one artefact: the text the entry page shows, items joined
// by newlines. Whole items are kept while they fit; the one that does not is
// cut to what is left, and the rest dropped.
template <class Item, class Text>
std::size_t CutList(std::vector<Item>& items, std::size_t cap, std::string field,
                    std::vector<Cut>& cuts, Text text_of) {
  std::size_t total = 0;
  for (const Item& it : items) total += text_of(it).size() + 1;
  if (total <= cap) return 0;
  std::string whole;
  whole.reserve(total);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) whole += '\n';
    whole += text_of(items[i]);
  }
  Note(cuts, std::move(field), whole);
  std::size_t left = cap, kept = 0, freed = 0;
  for (; kept < items.size(); ++kept) {
    std::size_t need = text_of(items[kept]).size() + 1;
    if (need > left) break;
    left -= need;
  }
  std::vector<Item> out(std::make_move_iterator(items.begin()),
                        std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(kept)));
  if (kept < items.size() && left > 1) {
    Item last = std::move(items[kept]);
    std::vector<Cut> ignored;  // the list's own note says it all
    freed += CutText(ValueOf(last), left - 1, "", ignored);
    if constexpr (std::is_same_v<Item, Pair>) freed += CutText(last.first, left - 1, "", ignored);
    out.push_back(std::move(last));
  }
  for (std::size_t i = out.size(); i < items.size(); ++i) freed += text_of(items[i]).size();
  items.swap(out);
  return freed;
}

}  // namespace

std::size_t CutEntry(Entry& e, std::size_t cap) {
  std::size_t freed = 0;
  auto text = [&](std::string& t, const char* field) { freed += CutText(t, cap, field, e.cuts); };
  auto word = [&](std::string& t, const char* field) {
    freed += CutText(t, std::min(cap, kSummaryCap), field, e.cuts);
  };
  for (auto [t, field] : {std::pair{&e.route, "route"},
                          {&e.gateway_url, "gateway_url"},
                          {&e.request_id, "request_id"},
                          {&e.order_id, "order_id"},
                          {&e.bind_card_id, "bind_card_id"},
                          {&e.status, "status"},
                          {&e.error, "error"},
                          {&e.reply.content_type, "reply.content_type"}})
    word(*t, field);
  for (std::size_t i = 0; i < e.steps.size(); ++i)
    word(e.steps[i].error, ("steps." + std::to_string(i) + ".error").c_str());
  for (auto [t, field] : {std::pair{&e.record_json, "record_json"},
                          {&e.signing_text, "signing_text"},
                          {&e.hmac, "hmac"},
                          {&e.encrypt_key, "encrypt_key"},
                          {&e.answer, "answer"},
                          {&e.answer_signing_text, "answer_signing_text"},
                          {&e.reply.body, "reply.body"},
                          {&e.notify_body, "notify_body"},
                          {&e.notify_encrypt_key, "notify_encrypt_key"}})
    text(*t, field);
  auto pair_text = [](const char* sep) {
    return [sep](const Pair& p) { return p.first + sep + p.second; };
  };
  freed += CutList(e.form, cap, "form", e.cuts, pair_text("="));
  freed += CutList(e.answer_headers, cap, "answer_headers", e.cuts, pair_text(": "));
  freed += CutList(e.console_lines, cap, "console_lines", e.cuts,
                   [](const std::string& l) -> const std::string& { return l; });
  return freed;
}

namespace {

std::size_t EntryBytes(const Entry& e) {
  std::size_t n = sizeof(Entry);
  for (const std::string* t : {&e.kind,
                               &e.route,
                               &e.gateway_url,
                               &e.record_json,
                               &e.signing_text,
                               &e.signing_sha1,
                               &e.hmac,
                               &e.encrypt_key,
                               &e.request_cipher_sha256,
                               &e.answer_cipher_sha256,
                               &e.answer,
                               &e.answer_signing_text,
                               &e.check,
                               &e.reply.content_type,
                               &e.reply.body,
                               &e.notify_body,
                               &e.notify_encrypt_key,
                               &e.request_id,
                               &e.order_id,
                               &e.bind_card_id,
                               &e.status,
                               &e.error,
                               &e.detail})
    n += t->size();
  for (const auto* pairs : {&e.form, &e.answer_headers})
    for (const auto& [k, v] : *pairs) n += k.size() + v.size() + sizeof(Pair);
  for (const std::string& l : e.console_lines) n += l.size() + sizeof(std::string);
  for (const Step& s : e.steps) n += s.name.size() + s.error.size() + sizeof(Step);
  return n;
}

void GiveBackMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

std::shared_ptr<Journal> Journal::Open(const JournalOptions& options, std::FILE* warn) {
  std::unique_ptr<Store> store;
  if (options.enabled) {
    OpenResult r =
        pg::IsUrl(options.path) ? OpenPgStore(options.path) : OpenSqliteStore(options.path);
    if (!r.warning.empty() && warn) std::fprintf(warn, "%s\n", r.warning.c_str());
    store = std::move(r.store);
  }
  return std::make_shared<Journal>(std::move(store), options, warn);
}

std::shared_ptr<Journal> Journal::OpenFromEnv(std::FILE* warn) {
  std::vector<std::string> warnings;
  JournalOptions options = OptionsFromEnv(warnings);
  if (warn)
    for (const std::string& w : warnings) std::fprintf(warn, "%s\n", w.c_str());
  return Open(options, warn);
}

Journal::Journal(std::unique_ptr<Store> store, const JournalOptions& options, std::FILE* warn)
    : store_(std::move(store)), options_(options), hub_(options.events), warn_(warn) {
  if (!store_) return;
  const std::int64_t last = store_->LastId();
  if (base::Error err = ReserveAhead()) {
    // Nothing is numbered until a reservation works (the writer retries).
    if (warn_) std::fprintf(warn_, "journal: cannot reserve ids: %s\n", err.Message().c_str());
    next_id_ = last + 1;
    id_mark_ = last;
    outage_ = true;
  } else {
    // Above the mark the previous run left: what it handed out and never
    // wrote (a crash) is not handed out again.
    next_id_ = id_mark_ - BlockFor() + 1;
  }
  if (next_id_ > last + 1)
    NoteNotStored(last + 1, next_id_ - 1, "the previous run did not write it");
  writer_ = std::thread([this] { WriterLoop(); });
}

Journal::~Journal() {
  StopWriter();
  hub_.CloseAll();
}

void Journal::StopWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  std::lock_guard lock(stop_mu_);
  if (writer_.joinable()) writer_.join();
}

base::Error Journal::Close() {
  if (!store_) return {};
  StopWriter();  // the writer writes what is queued before it ends
  return store_->Close();
}

std::int64_t Journal::BlockFor() const {
  // Enough that a full queue never waits for the next reservation.
  std::int64_t need = static_cast<std::int64_t>(options_.queue_capacity) + options_.id_block;
  std::int64_t block = std::max<std::int64_t>(options_.id_block, 1);
  return (need + block - 1) / block * block;
}

base::Error Journal::ReserveAhead(bool now) {
  std::int64_t block = BlockFor();
  std::int64_t floor;
  {
    std::lock_guard lock(mu_);
    std::int64_t left = id_mark_ - next_id_ + 1;
    if (!now && id_mark_ != 0 && left >= block - options_.id_block) return {};
    floor = id_mark_;
  }
  std::int64_t mark = 0;
  if (base::Error err = store_->ReserveIds(floor, block, mark)) return err;
  std::lock_guard lock(mu_);
  id_mark_ = std::max(id_mark_, mark);
  return {};
}

void Journal::NoteNotStored(std::int64_t lo, std::int64_t hi, const std::string& why) {
  // Bounded: a long outage keeps its ranges merged, and only the newest.
  constexpr std::size_t kKeep = 1024;
  std::lock_guard lock(mu_);
  if (!not_stored_.empty() && not_stored_.back().hi + 1 == lo && not_stored_.back().why == why) {
    not_stored_.back().hi = hi;
    return;
  }
  not_stored_.push_back({lo, hi, why});
  if (not_stored_.size() > kKeep) not_stored_.pop_front();
}

bool Journal::NotStored(std::int64_t id, std::string& why) {
  std::lock_guard lock(mu_);
  for (const Gap& g : not_stored_)
    if (id >= g.lo && id <= g.hi) {
      why = g.why;
      return true;
    }
  return false;
}

std::int64_t Journal::Record(Entry e) {
  if (!store_) return 0;
  if (e.time_ms == 0) e.time_ms = NowMs();
  CompleteSummary(e);
  // Masked here, before the entry is queued: an unmasked card number never
  // reaches the writer, let alone the file. Cut after masking, so that a
  // number on the edge of the cut is masked whole.
  if (options_.mask) MaskEntry(e);
  if (CutEntry(e, options_.artefact_cap) >= kTrimAfter) trim_ = true;
  const std::size_t bytes = EntryBytes(e);
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (stop_ || queue_.size() >= options_.queue_capacity ||
        queued_bytes_ + bytes > options_.queue_bytes || next_id_ > id_mark_) {
      dropped_.fetch_add(1);
      return 0;
    }
    id = next_id_++;
    e.id = id;
    queued_bytes_ += bytes;
    if (queue_.empty()) gather_from_ = std::chrono::steady_clock::now();
    queue_.push_back(std::move(e));
    // A gathering writer is woken once, when its batch is ready, not for
    // every entry.
    if (gathering_ && !BatchReady()) return id;
  }
  wake_.notify_one();
  return id;
}

bool Journal::BatchReady() const {
  return stop_ || flushing_ > 0 || queue_.size() >= options_.batch_max ||
         queue_.size() * 2 >= options_.queue_capacity || queued_bytes_ * 2 >= options_.queue_bytes;
}

void Journal::Flush() {
  if (!store_) return;
  std::unique_lock lock(mu_);
  ++flushing_;
  wake_.notify_one();  // ends a gather
  written_.wait(lock, [this] { return queue_.empty() && inflight_.empty(); });
  --flushing_;
}

void Journal::WriteFailed(const std::vector<Entry>& batch, const base::Error& err) {
  write_errors_.fetch_add(1);
  dropped_.fetch_add(batch.size());
  const std::string why = "writing it failed: " + err.Message();
  for (std::size_t i = 0; i < batch.size();) {
    std::size_t j = i;
    while (j + 1 < batch.size() && batch[j + 1].id == batch[j].id + 1) ++j;
    NoteNotStored(batch[i].id, batch[j].id, why);
    i = j + 1;
  }
  Outage(err, batch.size());
}

void Journal::Outage(const base::Error& err, std::size_t lost) {
  if (outage_) return;
  outage_ = true;
  dropped_at_outage_ = dropped_.load() - lost;
  // One line per outage, and none for a store that keeps failing and
  // recovering: a full disk would flood the terminal.
  auto now = std::chrono::steady_clock::now();
  if (outage_warned_ != std::chrono::steady_clock::time_point{} &&
      now - outage_warned_ < options_.outage_warn_every)
    return;
  outage_warned_ = now;
  if (warn_)
    std::fprintf(warn_,
                 "journal: write failed: %s; entries are dropped until writing works again\n",
                 err.Message().c_str());
}

void Journal::WriterLoop() {
  pthread_setname_np(pthread_self(), "journal-writer");  // for top -H and profiles
  using Clock = std::chrono::steady_clock;
  Clock::time_point checked = Clock::now(), checkpointed = checked;
  std::size_t unfolded = 0;  // bytes written since the last checkpoint
  for (;;) {
    bool woken;
    {
      std::unique_lock lock(mu_);
      // A pending trim or checkpoint shortens the nap.
      std::chrono::milliseconds nap = std::chrono::seconds(15);
      if (trim_ || unfolded > 0)
        nap = std::clamp<std::chrono::milliseconds>(
            options_.checkpoint_every, std::chrono::milliseconds(10), std::chrono::seconds(1));
      woken = wake_.wait_for(lock, nap, [this] { return stop_ || !queue_.empty(); });
      if (woken && queue_.empty()) break;  // stopping, and everything is written
      if (woken && options_.gather.count() > 0 && !BatchReady()) {
        gathering_ = true;
        wake_.wait_until(lock, gather_from_ + options_.gather, [this] { return BatchReady(); });
        gathering_ = false;
      }
      if (woken) {
        std::size_t n = std::min(queue_.size(), options_.batch_max);
        for (std::size_t i = 0; i < n; ++i) {
          inflight_.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
    }
    Clock::time_point now = Clock::now();
    if (!woken) (void)ReserveAhead();  // after a failed reservation, nothing else retries
    if (!woken && unfolded > 0 && now - checkpointed >= options_.checkpoint_every) {
      (void)store_->Checkpoint();
      unfolded = 0;
      checkpointed = now;
    }
    if (woken) {
      bool renewed = false;
      if (now - checked >= options_.identity_every) {
        checked = now;
        std::string warning;
        renewed = store_->Renewed(warning);
        if (renewed && warn_) std::fprintf(warn_, "%s\n", warning.c_str());
      }
      // A new file learns the mark at once: a crash must not reuse the ids
      // already handed out.
      if (base::Error err = ReserveAhead(renewed)) Outage(err, 0);
      std::size_t bytes = 0;
      for (const Entry& e : inflight_) bytes += EntryBytes(e);
      base::Error retain;
      summaries_.Clear();
      base::Error err = store_->AppendForWriter(inflight_, options_.max_entries, options_.max_bytes,
                                                retain, summaries_);
      if (err) {
        WriteFailed(inflight_, err);
      } else if (retain) {
        // Written, but the file may outgrow its limits until this works again.
        write_errors_.fetch_add(1);
        Outage(retain, 0);
      } else {
        unfolded += bytes;
        if (outage_ && warn_)
          std::fprintf(warn_, "journal: writing again; %llu entries were not stored\n",
                       static_cast<unsigned long long>(dropped_.load() - dropped_at_outage_));
        outage_ = false;
      }
      // Before the batch counts as written, so that a flush also sees the
      // log folded in.
      if (unfolded > 0 && (unfolded >= options_.checkpoint_bytes ||
                           now - checkpointed >= options_.checkpoint_every)) {
        (void)store_->Checkpoint();  // a failure leaves the log longer, nothing worse
        unfolded = 0;
        checkpointed = now;
      }
      // The two vectors trade places, so that neither is grown again for
      // every small batch (a large one's room goes back below).
      {
        std::lock_guard lock(mu_);
        done_.swap(inflight_);
        queued_bytes_ -= std::min(queued_bytes_, bytes);
      }
      // Into the ring only: subscribers pull from it on their own threads.
      // Before the batch counts as written, so that a flush sees its events.
      if (!err && summaries_.size() == done_.size())
        for (std::size_t i = 0; i < done_.size(); ++i) hub_.Publish(summaries_[i]);
      else if (!err)
        for (const Entry& e : done_) hub_.Publish(SummaryJson(e));
      done_.clear();
      if (done_.capacity() > kKeepRoomFor) std::vector<Entry>().swap(done_);
      summaries_.Trim(kTrimAfter);
      written_.notify_all();
      if (bytes >= kTrimAfter) trim_ = true;
    }
    if (trim_.exchange(false)) GiveBackMemory();
  }
  // Stopping: nothing more is numbered, so the unused reservation goes back
  // and the next run continues right after the last id handed out.
  std::int64_t used, mark;
  {
    std::lock_guard lock(mu_);
    used = next_id_ - 1;
    mark = id_mark_;
  }
  (void)store_->ReleaseIds(used, mark);
  if (unfolded > 0) (void)store_->Checkpoint();
}

// Reads the store alone, so entries still queued are missing until Flush; without a store the list
// is empty and no error is returned.
base::Error Journal::List(const ListQuery& q, std::vector<Entry>& out) {
  out.clear();
  if (!store_) return {};
  return store_->List(q, out);
}

base::Error Journal::OverviewAt(std::int64_t now_ms, Overview& out) {
  if (!store_) {
    out = ComputeOverview({}, now_ms);
    return {};
  }
  return store_->OverviewAt(now_ms, out);
}

base::Error Journal::Get(std::int64_t id, Entry& out, bool& found) {
  found = false;
  if (!store_) return {};
  {
    std::lock_guard lock(mu_);
    auto pending = [&](const auto& list) {
      for (const Entry& e : list)
        if (e.id == id) {
          // Copied while the lock is held, since the writer may move the entry as soon as it is
          // released.
          out = e;
          return found = true;
        }
      return false;
    };
    if (pending(inflight_) || pending(queue_)) return {};
  }
  return store_->Get(id, out, found);
}

// Like List, covers only what is already stored.
base::Error Journal::Export(const std::function<void(const Entry&)>& each) {
  if (!store_) return {};
  return store_->Export(each);
}

base::Error Journal::ExportFile(int& fd, std::int64_t& size) {
  fd = -1;
  size = 0;
  if (!store_) return {};
  // Beside the file; for a shared store, in the system's temporary folder.
  std::error_code ec;
  std::string folder = pg::IsUrl(options_.path)
                           ? std::filesystem::temp_directory_path(ec).string()
                           : std::filesystem::path(options_.path).parent_path().string();
  if (folder.empty()) folder = ".";
  fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = folder + "/.export-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0)
    return base::Error("export: a temporary file in " + folder + ": " + base::ErrnoText(errno));
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string buf;
  base::Error write_err;
  auto spill = [&] {
    for (std::size_t off = 0; off < buf.size() && !write_err;) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        write_err = base::Error("export: write: " + base::ErrnoText(errno));
      else
        off += static_cast<std::size_t>(n);
    }
    size += static_cast<std::int64_t>(buf.size());
    buf.clear();
  };
  base::Error err = store_->Export([&](const Entry& e) {
    if (write_err) return;
    buf += EntryJson(e);
    buf += '\n';
    if (buf.size() >= kChunk) spill();
  });
  spill();
  std::string().swap(buf);
  GiveBackMemory();
  if (!err) err = write_err;
  if (err) {
    ::close(fd);
    fd = -1;
    size = 0;
  }
  return err;
}

}  // namespace journal
