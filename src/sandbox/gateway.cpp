#include "sandbox/gateway.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/text.hpp"
#include "sandbox/envelope.hpp"
#include "sandbox/operations.hpp"
#include "sandbox/refusals.hpp"
#include "web/console.hpp"

namespace sandbox {
namespace {

constexpr std::size_t kKeptExchanges = 100;

std::string LocalTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// callbackUrl with merchantId and requestId added to its query, in front of
// any fragment; "" unless it is an absolute http(s) URL without control bytes
// (anything else is no place to send a browser to).
std::string CallbackRedirect(const std::string& url, const std::string& merchantId,
                             const std::string& requestId) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string head = lower(url.substr(0, 8));
  bool http = head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
  bool clean = std::none_of(url.begin(), url.end(),
                            [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; });
  if (!http || !clean) return {};
  std::string base = url, fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  char sep = base.find('?') == std::string::npos
                 ? '?'
                 : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  if (sep != '\0') base.push_back(sep);
  base += "merchantId=" + base::PercentEscape(merchantId) +
          "&requestId=" + base::PercentEscape(requestId);
  return base + fragment;
}

}  // namespace

// ---- Dispatch ----

Gateway::Gateway(Options options) : opt_(std::move(options)) {
  if (!opt_.now) opt_.now = [] { return Clock::now(); };
  if (!opt_.wallTime) opt_.wallTime = LocalTime;
  if (!opt_.send) opt_.send = HttpSend;
  if (!opt_.log) opt_.log = [](std::string_view line) { web::Println({line}); };
  if (opt_.maxAttempts < 1) opt_.maxAttempts = 1;
  // Ids of one run share a tag, so that ids of an earlier run are not reused
  // by accident on a restarted sandbox.
  runTag_ = NewCode().substr(0, 4);
}

bool Gateway::IsGatewayPath(std::string_view path) {
  return models::WithOperationAt(path, [](auto) {});
}

Envelope Gateway::Handle(std::string_view path, const web::Headers& headers,
                         std::string_view body) {
  Envelope e;
  if (models::WithOperationAt(path, [&](auto op) { e = Serve(op, path, headers, body); })) return e;
  e.status = 404;
  e.headers.Set("Content-Type", "text/plain; charset=utf-8");
  e.body = "404 page not found\n";
  return e;
}

template <class Op>
Envelope Gateway::Serve(Op op, std::string_view path, const web::Headers& headers,
                        std::string_view body) {
  typename Op::Request req{};
  std::string plain;
  OpenTrace trace;
  std::string refusal =
      OpenRequest(headers, body, Keys(), req, plain, opt_.inspect ? &trace : nullptr);

  typename Op::Answer back{};
  Fault fault;
  {
    std::lock_guard lock(mu_);
    CompleteDueRefunds(opt_.now());
    if (refusal.empty()) {
      back = Perform(op, req);
      if constexpr (requires { req.Remark; }) fault = ParseRemarkMarkers(req.Remark);
    } else {
      back.MerchantId = req.MerchantId.empty() ? headers.Get("merchantId") : req.MerchantId;
      if constexpr (requires {
                      req.RequestId;
                      back.RequestId;
                    })
        back.RequestId = req.RequestId;
      back = Failed(std::move(back), refusal);
    }
    fault = Merge(fault, nextAnswer_);
    nextAnswer_ = Fault{};
  }

  std::string status = fault.status ? *fault.status : back.Status;
  std::string line = "gateway: " + std::string(path) + " " + back.MerchantId + " -> " + status;
  if (!back.ErrorMsg.empty()) line += " (" + back.ErrorMsg + ")";
  if (fault.Any()) line += " [" + fault.Describe() + "]";
  Log(line);

  Sealed s = SealRecord(back, fault, Keys(), [this](std::string_view l) { Log(l); });
  Envelope e;
  e.status = fault.http500 ? 500 : 200;
  e.headers.Set("Content-Type", s.contentType);
  if (s.keyHeader) e.headers.Set("Encryptkey", s.encryptKey);
  // Beside the answer, for a console's operator: the refusal in Chinese
  // and where the dashboard (with its verification codes) is.
  if (std::string zh = RefusalZh(back.ErrorMsg); !zh.empty())
    e.headers.Set(std::string(kRefusalZhHeader), base::PercentEscape(zh));
  if (!opt_.pagesBase.empty()) e.headers.Set(std::string(kDashboardHeader), opt_.pagesBase + "/");
  e.body = s.body;
  if (opt_.inspect)
    opt_.inspect(Inbound{path, headers, body, trace, refusal, s.record, status, back.ErrorMsg,
                         fault.Describe(), e});

  std::lock_guard lock(mu_);
  exchanges_.push_back(
      Exchange{Now(), std::string(path),
               refusal.empty() ? plain : refusal + (plain.empty() ? "" : "\n" + plain), s.record,
               fault.Describe(), e.status});
  if (exchanges_.size() > kKeptExchanges) exchanges_.erase(exchanges_.begin());
  return e;
}

EnvelopeKeys Gateway::Keys() const {
  return {opt_.gatewayKeyStore, opt_.password, opt_.merchantCert};
}

// ---- State ----

Binding* Gateway::FindBinding(const std::string& merchantId, const std::string& bindCardId) {
  auto it = bindings_.find(bindCardId);
  if (it == bindings_.end() || it->second.merchantId != merchantId) return nullptr;
  return &it->second;
}

Order* Gateway::FindOrderLocked(const std::string& merchantId, const std::string& ref) {
  // ref is the merchant's requestId of the order or the gateway's paymentOrderId.
  if (auto it = orderIds_.find({merchantId, ref}); it != orderIds_.end())
    return &orders_.at(it->second);
  if (auto it = orders_.find(ref); it != orders_.end() && it->second.merchantId == merchantId) {
    return &it->second;
  }
  return nullptr;
}

PayResult Gateway::Pay(const std::string& paymentOrderId) {
  PayResult res;
  std::lock_guard lock(mu_);
  auto it = orders_.find(paymentOrderId);
  if (it == orders_.end()) {
    res.err = base::Error("no such order");
    return res;
  }
  Order& o = it->second;
  if (o.paymentModeCode == "PROTOCOL") {
    res.err = base::Error("a protocol payment is completed by the receipt payment with its code");
  } else if (o.state != "INIT") {
    res.err = base::Error("order already paid");
  } else {
    MarkPaid(o);
    res.redirect = CallbackRedirect(o.callbackUrl, o.merchantId, o.requestId);
  }
  res.order = o;
  return res;
}

std::optional<Order> Gateway::FindOrder(const std::string& paymentOrderId) const {
  std::lock_guard lock(mu_);
  auto it = orders_.find(paymentOrderId);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

void Gateway::SetNextAnswer(Fault f) {
  std::lock_guard lock(mu_);
  nextAnswer_ = std::move(f);
}

void Gateway::SetNextNotification(Fault f) {
  std::lock_guard lock(mu_);
  nextNotification_ = std::move(f);
}

namespace {

bool Holds(std::string_view text, std::string_view q) { return text.find(q) != std::string::npos; }

bool Matches(const Binding& b, std::string_view q) {
  return Holds(b.bindCardId, q) || Holds(b.merchantId, q) || Holds(b.merchantUserId, q);
}
bool Matches(const Order& o, std::string_view q) {
  return Holds(o.paymentOrderId, q) || Holds(o.merchantId, q) || Holds(o.requestId, q) ||
         Holds(o.bankSerial, q) || Holds(o.bindCardId, q);
}
bool Matches(const Refund& f, std::string_view q) {
  return Holds(f.serialNumber, q) || Holds(f.merchantId, q) || Holds(f.requestId, q) ||
         Holds(f.paymentOrderId, q);
}
bool Matches(const Delivery& d, std::string_view q) {
  return Holds(d.ref, q) || Holds(d.merchantId, q) || std::to_string(d.id) == q;
}

// The newest limit records of m that match q, oldest first; how many there were.
template <class Map, class T>
void Newest(const Map& m, const View& v, std::vector<T>& out, Count& count) {
  std::vector<const T*> hits;
  for (const auto& [key, rec] : m)
    if (v.q.empty() || Matches(rec, v.q)) hits.push_back(&rec);
  count = {m.size(), hits.size()};
  std::sort(hits.begin(), hits.end(), [](const T* a, const T* b) { return a->seq < b->seq; });
  std::size_t from = hits.size() > v.limit ? hits.size() - v.limit : 0;
  for (std::size_t i = from; i < hits.size(); ++i) out.push_back(*hits[i]);
}

// Drops up to drop records of one merchant from m: the oldest finished ones
// first, then the oldest of the rest that may go; never the one just added.
template <class Map, class Finished, class Removable, class Forget>
std::size_t Prune(Map& m, const std::string& merchantId, std::uint64_t newSeq, std::size_t drop,
                  Finished finished, Removable removable, Forget forget) {
  using It = typename Map::iterator;
  std::vector<It> candidates;
  for (It it = m.begin(); it != m.end(); ++it) {
    const auto& rec = it->second;
    if (rec.merchantId == merchantId && rec.seq != newSeq && removable(rec))
      candidates.push_back(it);
  }
  std::sort(candidates.begin(), candidates.end(), [&](It a, It b) {
    bool fa = finished(a->second), fb = finished(b->second);
    return fa != fb ? fa : a->second.seq < b->second.seq;
  });
  std::size_t n = std::min(drop, candidates.size());
  for (std::size_t i = 0; i < n; ++i) {
    forget(candidates[i]->second);
    m.erase(candidates[i]);
  }
  return n;
}

}  // namespace

void Gateway::Added(std::size_t MerchantCount::*table, const std::string& merchantId,
                    std::uint64_t newSeq) {
  std::size_t& n = counts_[merchantId].*table;
  ++n;
  if (n <= opt_.keep) return;
  // Down to a tenth below the bound, so that the pass over the table is
  // made once per keep / 10 records, not for each.
  std::size_t drop = n - (opt_.keep - opt_.keep / 10);
  auto always = [](const auto&) { return true; };
  if (table == &MerchantCount::bindings) {
    n -= Prune(
        bindings_, merchantId, newSeq, drop,
        [](const Binding& b) { return b.bindStatus == "UNBIND"; }, always, [](const Binding&) {});
  } else if (table == &MerchantCount::orders) {
    n -= Prune(
        orders_, merchantId, newSeq, drop, [](const Order& o) { return o.state == "SUCCESS"; },
        always,
        [this](const Order& o) {
          orderIds_.erase({o.merchantId, o.requestId});
        });
  } else if (table == &MerchantCount::refunds) {
    // A refund still INIT is due to complete and notify: it stays.
    auto done = [](const Refund& f) { return f.state != "INIT"; };
    n -= Prune(refunds_, merchantId, newSeq, drop, done, done, [this](const Refund& f) {
      refundIds_.erase({f.merchantId, f.requestId});
    });
  } else {
    auto settled = [](const Delivery& d) { return d.left <= 0 && !d.inFlight; };
    n -= Prune(deliveries_, merchantId, newSeq, drop, settled, settled, [](const Delivery&) {});
  }
}

Snapshot Gateway::State() const { return State(View{.limit = SIZE_MAX, .q = {}}); }

Snapshot Gateway::State(const View& v) const {
  std::lock_guard lock(mu_);
  Snapshot s;
  Newest(bindings_, v, s.bindings, s.bindingCount);
  Newest(orders_, v, s.orders, s.orderCount);
  Newest(refunds_, v, s.refunds, s.refundCount);
  Newest(deliveries_, v, s.deliveries, s.deliveryCount);
  s.q = v.q;
  s.exchanges = exchanges_;
  s.nextAnswer = nextAnswer_;
  s.nextNotification = nextNotification_;
  s.pagesBase = opt_.pagesBase;
  s.maxAttempts = opt_.maxAttempts;
  s.retryBaseMs = opt_.retryBase.count();
  s.refundDelayMs = opt_.refundDelay.count();
  s.keep = opt_.keep;
  return s;
}

std::string Gateway::NewId(std::string_view prefix) {
  std::string n = std::to_string(++counter_);
  return std::string(prefix) + runTag_ + std::string(n.size() < 8 ? 8 - n.size() : 0, '0') + n;
}

std::string Gateway::Now() const { return opt_.wallTime(); }

// Request values end up in these lines: control bytes are blanked so that
// one event stays one line.
void Gateway::Log(std::string_view line) const {
  std::string one(line);
  for (char& c : one) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  opt_.log(one);
}

}  // namespace sandbox
