#include "journal/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "journal/entry_json.hpp"
#include "journal/mask.hpp"
#include "journal/outcome.hpp"
#include "journal/overview.hpp"
#include "journal/pg.hpp"
#include "utils/json.hpp"
#include "web/http.hpp"

namespace journal {
namespace {

// How long live streams may stay silent.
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

  std::string max = Env("QUICKPAY_JOURNAL_MAX");
  if (!max.empty()) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(max.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n == 0 || max[0] == '-')
      warnings.push_back("QUICKPAY_JOURNAL_MAX: \"" + max +
                         "\" is not a positive whole number; keeping the newest 10000 entries");
    else
      o.max_entries = static_cast<std::size_t>(n);
  }
  return o;
}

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
    : store_(std::move(store)), options_(options), warn_(warn) {
  if (!store_) return;
  next_id_ = store_->LastId() + 1;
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

std::int64_t Journal::Record(Entry e) {
  if (!store_) return 0;
  if (e.time_ms == 0) e.time_ms = NowMs();
  CompleteSummary(e);
  // Masked here, before the entry is queued: an unmasked card number never
  // reaches the writer, let alone the file.
  if (options_.mask) MaskEntry(e);
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (stop_ || queue_.size() >= options_.queue_capacity) {
      dropped_.fetch_add(1);
      return 0;
    }
    id = next_id_++;
    e.id = id;
    queue_.push_back(std::move(e));
  }
  wake_.notify_one();
  return id;
}

void Journal::Flush() {
  if (!store_) return;
  std::unique_lock lock(mu_);
  written_.wait(lock, [this] { return queue_.empty() && inflight_.empty(); });
}

void Journal::WriterLoop() {
  bool warned = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait_for(lock, kPingEvery, [this] { return stop_ || !queue_.empty(); })) {
        lock.unlock();
        hub_.Ping();
        continue;
      }
      if (queue_.empty()) return;  // stopping, and everything is written
      std::size_t n = std::min(queue_.size(), options_.batch_max);
      for (std::size_t i = 0; i < n; ++i) {
        inflight_.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    base::Error err = store_->Append(inflight_);
    if (!err) err = store_->Retain(options_.max_entries);
    if (err) {
      write_errors_.fetch_add(1);
      // One line, not one per batch: a full disk would flood the terminal.
      if (!warned && warn_)
        std::fprintf(warn_, "journal: write failed: %s\n", err.Message().c_str());
      warned = true;
    }
    std::vector<Entry> done;
    {
      std::lock_guard lock(mu_);
      done.swap(inflight_);
    }
    written_.notify_all();
    if (!err)
      for (const Entry& e : done) hub_.Publish(SummaryJson(e));
  }
}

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
          out = e;
          return found = true;
        }
      return false;
    };
    if (pending(inflight_) || pending(queue_)) return {};
  }
  return store_->Get(id, out, found);
}

base::Error Journal::Export(const std::function<void(const Entry&)>& each) {
  if (!store_) return {};
  return store_->Export(each);
}

}  // namespace journal
