// The gateway's side of the control API: lists with a cursor, lookups by
// id, and the actions the dashboard offers (and a few it does not), each
// telling why it could not be done.
#include <algorithm>

#include "models/codec.hpp"
#include "sandbox/envelope.hpp"
#include "sandbox/gateway.hpp"
#include "sandbox/operations.hpp"

namespace sandbox {
namespace {

// Newest first from a table given oldest first: those made before the
// cursor, at most limit of them.
template <class T>
Gateway::Listed<T> PageOf(std::vector<T> all, const Count& count, const Gateway::Page& p) {
  Gateway::Listed<T> out;
  out.total = count.matching;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (p.before != 0 && it->seq >= p.before) continue;
    if (out.items.size() == p.limit) {
      out.next = out.items.back().seq;
      break;
    }
    out.items.push_back(std::move(*it));
  }
  return out;
}

View AllOf(const Gateway::Page& p) { return View{.limit = SIZE_MAX, .q = p.q}; }

Gateway::Acted Refused(int status, std::string why) { return {status, std::move(why)}; }

// Sets the record's text members named in fields; the first name the record
// does not have, or "" when all were set.
template <class Back>
std::string SetFields(Back& b, const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    bool set = false;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!set && f.key() == name) {
                  b.*f.member = value;
                  set = true;
                }
              }(),
              ...);
        },
        models::FieldsOf<Back>());
    if (!set || name == "hmac") return name;
  }
  return {};
}

template <class Back>
std::string MemberList() {
  std::string out;
  std::apply(
      [&](const auto&... f) {
        ((f.key() == "hmac" ? void()
                            : void(out += (out.empty() ? "" : ", ") + std::string(f.key()))),
         ...);
      },
      models::FieldsOf<Back>());
  return out;
}

}  // namespace

Gateway::Listed<Binding> Gateway::ListBindings(const Page& p) const {
  Snapshot s = State(AllOf(p));
  return PageOf(std::move(s.bindings), s.bindingCount, p);
}

Gateway::Listed<Order> Gateway::ListOrders(const Page& p) const {
  Snapshot s = State(AllOf(p));
  return PageOf(std::move(s.orders), s.orderCount, p);
}

Gateway::Listed<Refund> Gateway::ListRefunds(const Page& p) const {
  Snapshot s = State(AllOf(p));
  return PageOf(std::move(s.refunds), s.refundCount, p);
}

Gateway::Listed<Delivery> Gateway::ListDeliveries(const Page& p) const {
  Snapshot s = State(AllOf(p));
  return PageOf(std::move(s.deliveries), s.deliveryCount, p);
}

std::optional<Binding> Gateway::FindBindingById(const std::string& bindCardId) const {
  std::lock_guard lock(mu_);
  auto it = bindings_.find(bindCardId);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

std::optional<Refund> Gateway::FindRefund(const std::string& serialNumber) const {
  std::lock_guard lock(mu_);
  auto it = refunds_.find(serialNumber);
  if (it == refunds_.end()) return std::nullopt;
  return it->second;
}

std::optional<Delivery> Gateway::FindDelivery(int id) const {
  std::lock_guard lock(mu_);
  auto it = deliveries_.find(id);
  if (it == deliveries_.end()) return std::nullopt;
  return it->second;
}

Gateway::Acted Gateway::BindingCode(const std::string& bindCardId, std::string& code) const {
  std::optional<Binding> b = FindBindingById(bindCardId);
  if (!b) return Refused(404, "no binding " + bindCardId);
  if (b->bindStatus != "WAIT_CONFIRM" || b->code.empty())
    return Refused(
        409, "binding " + bindCardId + " waits for no code (bindStatus " + b->bindStatus + ")");
  code = b->code;
  return {};
}

Gateway::Acted Gateway::OrderCode(const std::string& paymentOrderId, std::string& code) const {
  std::optional<Order> o = FindOrder(paymentOrderId);
  if (!o) return Refused(404, "no order " + paymentOrderId);
  if (o->paymentModeCode != "PROTOCOL")
    return Refused(409, "order " + paymentOrderId + " is no protocol payment (paymentModeCode " +
                            o->paymentModeCode + "): it has no receipt code");
  if (o->state != "INIT" || o->code.empty())
    return Refused(409, "order " + paymentOrderId + " waits for no code (state " + o->state + ")");
  code = o->code;
  return {};
}

Gateway::Acted Gateway::PayOrder(const std::string& paymentOrderId, bool paid, Order& out) {
  if (paid) {
    PayResult r = Pay(paymentOrderId);
    if (r.err && r.order.paymentOrderId.empty()) return Refused(404, "no order " + paymentOrderId);
    out = r.order;
    if (r.err) return Refused(409, r.err.Message());
    return {};
  }
  std::lock_guard lock(mu_);
  auto it = orders_.find(paymentOrderId);
  if (it == orders_.end()) return Refused(404, "no order " + paymentOrderId);
  Order& o = it->second;
  out = o;
  if (o.paymentModeCode == "PROTOCOL")
    return Refused(409, "a protocol payment is completed by the receipt payment with its code");
  if (o.state != "INIT") return Refused(409, "order is " + o.state + ", not waiting for payment");
  MarkPaid(o, false);
  out = o;
  return {};
}

Gateway::Acted Gateway::CompleteRefundNow(const std::string& serialNumber, Refund& out) {
  std::lock_guard lock(mu_);
  auto it = refunds_.find(serialNumber);
  if (it == refunds_.end()) return Refused(404, "no refund " + serialNumber);
  Refund& f = it->second;
  out = f;
  if (f.state != "INIT") return Refused(409, "refund is " + f.state + " already");
  CompleteRefund(f);
  out = f;
  return {};
}

Gateway::Acted Gateway::ResendDelivery(int id, Delivery& out) {
  if (base::Error err = Resend(id)) {
    if (!FindDelivery(id)) return Refused(404, "no delivery " + std::to_string(id));
    return Refused(409, err.Message());
  }
  std::optional<Delivery> d = FindDelivery(id);
  if (!d) return Refused(404, "no delivery " + std::to_string(id));
  out = *d;
  return {};
}

Fault Gateway::NextAnswer() const {
  std::lock_guard lock(mu_);
  return nextAnswer_;
}

Fault Gateway::NextNotification() const {
  std::lock_guard lock(mu_);
  return nextNotification_;
}

Gateway::Acted Gateway::Notification(const Trigger& t, Delivery& out) {
  if (t.kind != "payment" && t.kind != "refund")
    return Refused(400, "kind must be \"payment\" or \"refund\"");
  const bool payment = t.kind == "payment";
  if (payment ? !t.refund.empty() : !t.order.empty())
    return Refused(400, payment ? "a payment notification names an order, not a refund"
                                : "a refund notification names a refund, not an order");
  std::lock_guard lock(mu_);
  std::string merchantId, ref, url = t.url;
  std::function<Sealed(const Fault&)> seal;
  auto sealer = [this](auto record) {
    return [this, record](const Fault& fault) {
      return SealRecord(record, fault, Keys(), [this](std::string_view l) { Log(l); });
    };
  };
  std::string unknown;
  if (payment) {
    models::PayOrderBacks n;
    if (!t.order.empty()) {
      auto it = orders_.find(t.order);
      if (it == orders_.end()) return Refused(404, "no order " + t.order);
      n = PaymentRecord(it->second);
      if (url.empty()) url = it->second.notifyUrl;
    } else {
      n.PaymentOrderId = NewId("PO");
    }
    n.Status = t.status;
    unknown = SetFields(n, t.fields);
    if (!unknown.empty())
      return Refused(400, "a payment notification has no member \"" + unknown +
                              "\" (it has: " + MemberList<models::PayOrderBacks>() + ")");
    merchantId = n.MerchantId;
    ref = n.PaymentOrderId;
    seal = sealer(n);
  } else {
    models::RefundOrderBack n;
    if (!t.refund.empty()) {
      auto it = refunds_.find(t.refund);
      if (it == refunds_.end()) return Refused(404, "no refund " + t.refund);
      n = RefundRecord(it->second);
      if (url.empty()) url = it->second.notifyUrl;
    } else {
      n.SerialNumber = NewId("RF");
    }
    n.Status = t.status;
    unknown = SetFields(n, t.fields);
    if (!unknown.empty())
      return Refused(400, "a refund notification has no member \"" + unknown +
                              "\" (it has: " + MemberList<models::RefundOrderBack>() + ")");
    merchantId = n.MerchantId;
    ref = n.SerialNumber;
    seal = sealer(n);
  }
  if (url.empty()) return Refused(400, "url missing (a synthetic notification has no notifyUrl)");
  Log("triggered: " + t.kind + " notification " + ref + " (status " + t.status + ") to " + url);
  Notify(merchantId, t.kind, ref, url, seal);
  out = deliveries_.at(lastDeliveryId_);
  return {};
}

}  // namespace sandbox
