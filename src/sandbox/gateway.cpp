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
  std::string refusal = OpenRequest(headers, body, Keys(), req, plain);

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

Snapshot Gateway::State() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  for (const auto& [id, b] : bindings_) s.bindings.push_back(b);
  for (const auto& [id, o] : orders_) s.orders.push_back(o);
  for (const auto& [id, f] : refunds_) s.refunds.push_back(f);
  s.deliveries = deliveries_;
  s.exchanges = exchanges_;
  s.nextAnswer = nextAnswer_;
  s.nextNotification = nextNotification_;
  s.pagesBase = opt_.pagesBase;
  s.maxAttempts = opt_.maxAttempts;
  s.retryBaseMs = opt_.retryBase.count();
  s.refundDelayMs = opt_.refundDelay.count();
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
