// Notification delivery: a queue of sealed notifications, attempted on
// each Tick until the receiver answers SUCCESS or the attempts run out,
// with doubling delays in between.
#include <algorithm>

#include "sandbox/gateway.hpp"
#include "web/client.hpp"

namespace sandbox {
namespace {

constexpr std::size_t kKeptReply = 4096;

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

void Gateway::Notify(std::string merchantId, std::string kind, std::string ref, std::string url,
                     const std::function<Sealed(const Fault&)>& seal) {
  Fault fault = nextNotification_;
  nextNotification_ = Fault{};
  Sealed s = seal(fault);
  Delivery d;
  d.id = ++lastDeliveryId_;
  d.seq = ++created_;
  d.merchantId = std::move(merchantId);
  d.kind = std::move(kind);
  d.ref = std::move(ref);
  d.url = std::move(url);
  d.record = s.record;
  d.fault = fault.Describe();
  d.headers.emplace_back("Content-Type", s.contentType);
  if (s.keyHeader) d.headers.emplace_back("encryptKey", s.encryptKey);
  d.body = s.body;
  d.left = opt_.maxAttempts;
  d.due = opt_.now();
  const int id = d.id;
  const std::uint64_t seq = d.seq;
  const std::string merchant = d.merchantId;
  deliveries_.emplace(id, std::move(d));
  Added(&MerchantCount::deliveries, merchant, seq);
  woken_ = true;
  wake_.notify_all();
}

base::Error Gateway::Resend(int deliveryId) {
  std::lock_guard lock(mu_);
  auto it = deliveries_.find(deliveryId);
  if (it == deliveries_.end()) return base::Error("no such delivery");
  Delivery& d = it->second;
  if (d.inFlight) return base::Error("an attempt is under way");
  d.delivered = false;
  d.left = opt_.maxAttempts;
  d.round = 0;
  d.due = opt_.now();
  woken_ = true;
  wake_.notify_all();
  return {};
}

Clock::time_point Gateway::Tick() {
  struct Due {
    int id;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = opt_.now();
    CompleteDueRefunds(now);
    for (auto& [id, d] : deliveries_) {
      if (d.left > 0 && !d.inFlight && d.due <= now) {
        d.inFlight = true;
        due.push_back({d.id, d.url, d.headers, d.body});
      }
    }
  }
  for (const Due& x : due) {
    SendResult r = opt_.send(x.url, x.headers, x.body);
    std::lock_guard lock(mu_);
    // In flight, so retention left it where it was.
    Delivery& d = deliveries_.at(x.id);
    Attempt a;
    a.at = Now();
    a.status = r.status;
    a.reply = Cut(r.body);
    a.error = r.error;
    a.delivered = r.error.empty() && r.body == "SUCCESS";
    d.attempts.push_back(a);
    d.inFlight = false;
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
    Log(line);
  }

  std::lock_guard lock(mu_);
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [serial, f] : refunds_) {
    if (f.state == "INIT") next = std::min(next, f.due);
  }
  for (const auto& [id, d] : deliveries_) {
    if (d.left > 0 && !d.inFlight) next = std::min(next, d.due);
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
