// Notification delivery: a queue of sealed notifications, attempted on
// each Tick until the receiver answers SUCCESS or the attempts run out,
// with doubling delays in between.
#include <algorithm>

#include "sandbox/gateway.hpp"
#include "sandbox/store_codec.hpp"
#include "web/client.hpp"

namespace sandbox {
namespace {

constexpr std::size_t kKeptReply = 4096;
constexpr std::size_t kLeasedAtOnce = 8;
constexpr int kBatchesPerTick = 16;

// A reply of 5000 bytes is kept as its first 4096 plus the dots, 4099 in all.
std::string Cut(std::string s) {
  if (s.size() > kKeptReply) {
    s.resize(kKeptReply);
    s += "...";
  }
  return s;
}

}  // namespace

SendResult HttpSend(const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body) {
  web::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.body = body;
  req.timeout_ms = 30000;  // a receiver that never answers must not stall delivery
  web::ClientResponse resp;
  web::ClientResult res = web::Do(req, resp);
  SendResult out;
  out.status = resp.status;
  out.body = resp.body;
  if (res.err) out.error = res.err.Message();
  return out;
}

Delivery Gateway::Notify(std::string merchantId, std::string kind, std::string ref, std::string url,
                         const std::function<Sealed(const Fault&)>& seal) {
  std::string next;
  Note(store_->TakeSwitch("notification", next));
  Fault fault = FaultFromText(next);
  // Sealed once: every attempt, by whichever instance, sends these bytes.
  Sealed s = seal(fault);
  Delivery d;
  std::int64_t seq = 0;
  Note(store_->NextSeq(Table::kDeliveries, seq));
  d.id = static_cast<int>(seq);
  d.seq = static_cast<std::uint64_t>(seq);
  d.merchantId = std::move(merchantId);
  d.kind = std::move(kind);
  d.ref = std::move(ref);
  d.url = std::move(url);
  d.record = s.record;
  d.fault = fault.Describe();
  d.headers.emplace_back("Content-Type", s.contentType);
  if (s.keyHeader) d.headers.emplace_back("encryptKey", s.encryptKey);
  // The receiver's way to tell an attempt it has seen from a new notification.
  d.headers.emplace_back(std::string(kDeliveryHeader), std::to_string(d.id));
  d.body = s.body;
  d.left = opt_.maxAttempts;
  d.due = opt_.now();
  Add(d);
  woken_ = true;
  wake_.notify_all();
  return d;
}

base::Error Gateway::Resend(int deliveryId) {
  Delivery d;
  Acted a = ResendDelivery(deliveryId, d);
  if (a.status == 200) return {};
  return base::Error(a.status == 404 ? "no such delivery" : a.error);
}

void Gateway::MakeAttempt(Delivery& d) {
  SendResult r = opt_.send(d.url, d.headers, d.body);
  std::lock_guard lock(mu_);
  Attempt a;
  a.at = Now();
  a.status = r.status;
  a.reply = Cut(r.body);
  a.error = r.error;
  a.delivered = r.error.empty() && r.body == "SUCCESS";
  d.attempts.push_back(a);
  d.round++;
  d.left--;
  std::string line =
      "notify: " + d.kind + " " + d.ref + " attempt " + std::to_string(d.round) + " -> ";
  line += a.error.empty() ? std::to_string(a.status) + " \"" + Cut(a.reply).substr(0, 80) + "\""
                          : a.error;
  if (a.delivered) {
    d.delivered = true;
    d.left = 0;
    line += " delivered";
  } else if (d.left > 0) {
    auto delay = opt_.retryBase * (1LL << std::min(d.round - 1, 20));
    d.due = opt_.now() + delay;
    line += " retry in " + std::to_string(delay.count()) + " ms";
  } else {
    line += " given up";
  }
  bool stored = false;
  if (base::Error err = store_->Update(Table::kDeliveries, Encode(d), opt_.instance, stored)) {
    line += " (not recorded: " + err.Message() + "; attempted again when the lease runs out)";
  } else if (!stored) {
    line += " (not recorded: the lease ran out and another instance took it over)";
  }
  Log(line);
}

Clock::time_point Gateway::Tick() {
  {
    std::lock_guard lock(mu_);
    opErr_ = {};
    base::Error err = store_->Atomically([&]() -> base::Error {
      CompleteDueRefunds();
      return opErr_;
    });
    if (err) Log("sandbox: state: refunds: " + err.Message());
  }
  // Leased, each to this instance alone until the lease runs out: one that
  // dies holding it leaves it to another. A few at a time, since they are
  // sent one after another and the last must go before its lease runs out
  // (or another instance sends it too); batches follow while they come full.
  for (int batch = 0; batch < kBatchesPerTick; ++batch) {
    std::vector<Delivery> due;
    {
      std::lock_guard lock(mu_);
      std::vector<Row> rows;
      opErr_ = {};
      Note(store_->Lease(Table::kDeliveries, NowMs(), opt_.lease.count(), opt_.instance,
                         kLeasedAtOnce, rows));
      for (const Row& r : rows) {
        Delivery d;
        if (Decode(r, d)) due.push_back(std::move(d));
      }
      if (opErr_) Log("sandbox: state: deliveries: " + opErr_.Message());
      if (rows.empty()) break;
    }
    for (Delivery& d : due) MakeAttempt(d);
    if (due.size() < kLeasedAtOnce) break;
  }

  std::lock_guard lock(mu_);
  Clock::time_point next = Clock::time_point::max();
  for (Table t : {Table::kRefunds, Table::kDeliveries}) {
    std::int64_t ms = 0;
    if (base::Error err = store_->NextDue(t, ms)) {
      // Looked at again soon: a store that went away may be back.
      next = std::min(next, opt_.now() + std::chrono::seconds(1));
    } else if (ms > 0) {
      next = std::min(next, wall_.At(ms));
    }
  }
  return next;
}
void Gateway::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Clock::time_point next = Tick();
    std::unique_lock lock(mu_);
    if (woken_) {
      woken_ = false;
      continue;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - opt_.now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    wake_.wait_for(lock, stop, wait, [this] { return woken_; });
    woken_ = false;
  }
}

}  // namespace sandbox
