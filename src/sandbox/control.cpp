// The gateway's side of the control API: lists with a cursor, lookups by
// id, and the actions the dashboard offers (and a few it does not), each
// telling why it could not be done. Each reads or acts in one transaction
// of the store, as an operation does, so that on a shared store it sees and
// changes what every instance made, and says 200 only after its commit.
#include <algorithm>

#include "models/codec.hpp"
#include "sandbox/envelope.hpp"
#include "sandbox/gateway.hpp"
#include "sandbox/operations.hpp"
#include "sandbox/store_codec.hpp"

namespace sandbox {
namespace {

Gateway::Acted Refused(int status, std::string why) { return {status, std::move(why)}; }

// Sets the record's text members named in fields; the first name the record
// does not have, or "" when all were set.
template <class Back>
std::string SetFields(Back& b, const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [name, value] : fields) {
    bool set = false;
    // The fold visits every field of the record, and set keeps the first one whose key matches.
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
    // "hmac" is refused although the record may have it, and by now it has been written, as have
    // the names before it. The caller must therefore drop the record when a name comes back, as
    // Notification does by answering 400.
    if (!set || name == "hmac") return name;
  }
  return {};
}

template <class Back>
std::string MemberList() {
  // Joins the keys with ", " for the 400 messages, leaving out "hmac" because SetFields refuses
  // it.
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

// One page, newest first, read in one transaction: a row more than asked
// tells whether a next page exists (its cursor is the last item's seq).
template <class T>
Gateway::Listed<T> Gateway::ListOf(const Page& p) const {
  Listed<T> out;
  std::lock_guard lock(mu_);
  // opErr_ gathers the store failures that helpers note along the way. It is shared under mu_ and
  // must be cleared first, or an earlier operation's failure would fail this one.
  opErr_ = {};
  base::Error err = store_->Atomically([&]() -> base::Error {
    out = Listed<T>{};
    RowPage page;
    // With limit 2 and rows of seq 9, 7 and 4, three rows are asked for; 9 and 7 are kept, and the
    // third sets next to 7, to be passed as before for the following page. SIZE_MAX stays as it
    // is, since adding one would wrap to 0.
    RowQuery q{.q = p.q,
               .merchantId = {},
               .state = {},
               .beforeSeq = static_cast<std::int64_t>(p.before),
               .limit = p.limit == SIZE_MAX ? p.limit : p.limit + 1};
    if (base::Error e = store_->List(kTableOf<T>, q, page)) return e;
    out.total = page.matching;
    for (const Row& r : page.rows) {
      if (out.items.size() == p.limit) {
        out.next = out.items.back().seq;
        break;
      }
      T rec;
      if (Decode(r, rec)) out.items.push_back(std::move(rec));
    }
    return opErr_;
  });
  if (err) {
    Log("sandbox: state: " + err.Message());
    // A page read in part is thrown away, so the caller gets the error and no items.
    out = Listed<T>{};
    out.error = "sandbox state not read, try again (" + err.Message() + ")";
  }
  return out;
}

Gateway::Listed<Binding> Gateway::ListBindings(const Page& p) const { return ListOf<Binding>(p); }
Gateway::Listed<Order> Gateway::ListOrders(const Page& p) const { return ListOf<Order>(p); }
Gateway::Listed<Refund> Gateway::ListRefunds(const Page& p) const { return ListOf<Refund>(p); }
Gateway::Listed<Delivery> Gateway::ListDeliveries(const Page& p) const {
  return ListOf<Delivery>(p);
}

template <class T>
std::optional<T> Gateway::Lookup(const std::string& id, std::string* unavailable) const {
  std::lock_guard lock(mu_);
  opErr_ = {};
  // The false asks for no row lock, as nothing is changed here. An empty result means either no
  // such record or a failed read, and just *unavailable tells them apart, so a caller that must
  // answer 404 or 503 has to pass it.
  std::optional<T> rec = Load<T>(id, false);
  if (opErr_) {
    Log("sandbox: state: " + opErr_.Message());
    if (unavailable) *unavailable = "sandbox state not read, try again (" + opErr_.Message() + ")";
  }
  return rec;
}
// The template's body is in this file, so Lookup<Order> is instantiated here for other files to
// link against; the wrappers below instantiate the remaining types.
template std::optional<Order> Gateway::Lookup(const std::string&, std::string*) const;

std::optional<Binding> Gateway::FindBindingById(const std::string& bindCardId,
                                                std::string* unavailable) const {
  return Lookup<Binding>(bindCardId, unavailable);
}

std::optional<Refund> Gateway::FindRefund(const std::string& serialNumber,
                                          std::string* unavailable) const {
  return Lookup<Refund>(serialNumber, unavailable);
}

std::optional<Delivery> Gateway::FindDelivery(int id, std::string* unavailable) const {
  return Lookup<Delivery>(std::to_string(id), unavailable);
}

// Runs fn as one transaction on the store; a store failure undoes what fn
// did and answers 503, so that no action reports what was not kept.
Gateway::Acted Gateway::Transact(const std::function<Acted()>& fn) const {
  std::lock_guard lock(mu_);
  opErr_ = {};
  Acted acted;
  base::Error err = store_->Atomically([&]() -> base::Error {
    // fn runs with mu_ held, so it must not call methods that lock it again, such as Lookup. A
    // refusal from fn is no store error: the transaction still commits, so fn has to refuse before
    // it changes anything.
    acted = fn();
    return opErr_;
  });
  if (err) {
    Log("sandbox: state: " + err.Message());
    return Refused(503, "sandbox state not stored, try again (" + err.Message() + ")");
  }
  return acted;
}

Gateway::Acted Gateway::BindingCode(const std::string& bindCardId, std::string& code) const {
  std::string found;
  Acted a = Transact([&]() -> Acted {
    std::optional<Binding> b = Load<Binding>(bindCardId, false);
    if (!b) return Refused(404, "no binding " + bindCardId);
    // A binding in WAIT_CONFIRM whose code is empty gets the same 409 as one in another state.
    if (b->bindStatus != "WAIT_CONFIRM" || b->code.empty())
      return Refused(
          409, "binding " + bindCardId + " waits for no code (bindStatus " + b->bindStatus + ")");
    found = b->code;
    return {};
  });
  // The code is handed over after the commit; on a refusal or a 503 the caller's string is left as
  // it was.
  if (a.status == 200) code = found;
  return a;
}

Gateway::Acted Gateway::OrderCode(const std::string& paymentOrderId, std::string& code) const {
  std::string found;
  Acted a = Transact([&]() -> Acted {
    std::optional<Order> o = Load<Order>(paymentOrderId, false);
    if (!o) return Refused(404, "no order " + paymentOrderId);
    // The payment mode is tested before the state, so an order that can have no code is told so
    // whatever its state.
    if (o->paymentModeCode != "PROTOCOL")
      return Refused(409, "order " + paymentOrderId + " is no protocol payment (paymentModeCode " +
                              o->paymentModeCode + "): it has no receipt code");
    if (o->state != "INIT" || o->code.empty())
      return Refused(409,
                     "order " + paymentOrderId + " waits for no code (state " + o->state + ")");
    found = o->code;
    return {};
  });
  if (a.status == 200) code = found;
  return a;
}

Gateway::Acted Gateway::PayOrder(const std::string& paymentOrderId, bool paid, Order& out) {
  if (paid) {
    PayResult r = Pay(paymentOrderId);
    // The order of these tests matters: an unavailable store comes first, so that it is not
    // reported as a missing order. An error with an empty order means 404; an error with an order
    // means 409, and out then shows that order as it stands.
    if (r.unavailable) return Refused(503, r.err.Message());
    if (r.err && r.order.paymentOrderId.empty()) return Refused(404, "no order " + paymentOrderId);
    out = r.order;
    if (r.err) return Refused(409, r.err.Message());
    return {};
  }
  Order result;
  Acted a = Transact([&]() -> Acted {
    std::optional<Order> o = Load<Order>(paymentOrderId);
    if (!o) return Refused(404, "no order " + paymentOrderId);
    // Copied before the checks so that a 409 still shows the caller the order that was refused,
    // and again after Save to show the change.
    result = *o;
    if (o->paymentModeCode == "PROTOCOL")
      return Refused(409, "a protocol payment is completed by the receipt payment with its code");
    if (o->state != "INIT")
      return Refused(409, "order is " + o->state + ", not waiting for payment");
    MarkPaid(*o, false);
    Save(*o);
    result = *o;
    return {};
  });
  // After a 503 the change was undone, so result may show a state the store does not hold and out
  // is left alone. After a 404 out becomes an empty Order.
  if (a.status != 503) out = result;
  return a;
}

Gateway::Acted Gateway::CompleteRefundNow(const std::string& serialNumber, Refund& out) {
  Refund result;
  // The row lock keeps an instance completing it as due from doing it too
  // (its lease skips a locked row); after that one's commit it is SUCCESS.
  Acted a = Transact([&]() -> Acted {
    std::optional<Refund> f = Load<Refund>(serialNumber);
    if (!f) return Refused(404, "no refund " + serialNumber);
    result = *f;
    // Asking twice completes the refund once: the second call finds it no longer INIT and answers
    // 409, with the refund still in out.
    if (f->state != "INIT") return Refused(409, "refund is " + f->state + " already");
    CompleteRefund(*f);
    result = *f;
    return {};
  });
  if (a.status != 503) out = result;
  return a;
}

Gateway::Acted Gateway::ResendDelivery(int id, Delivery& out) {
  Delivery result;
  Acted a = Transact([&]() -> Acted {
    std::optional<Delivery> d = Load<Delivery>(std::to_string(id));
    if (!d) return Refused(404, "no delivery " + std::to_string(id));
    result = *d;
    // Leased by an instance sending it now: its outcome is still to come.
    if (d->inFlight) return Refused(409, "an attempt is under way");
    // Puts the delivery back as if newly queued, even one already delivered, while its earlier
    // attempts stay listed. With round at 0 the delays start over: a first failure makes round 1
    // and waits retryBase, the second twice that.
    d->delivered = false;
    d->left = opt_.maxAttempts;
    d->round = 0;
    d->due = opt_.now();
    Save(*d);
    result = *d;
    return {};
  });
  if (a.status == 200) {
    // Transact has released mu_ by now, so it is taken again for woken_. Waking after the commit
    // lets the delivery loop find the new due time, and the flag keeps a wake that comes while
    // Tick is running from being lost.
    std::lock_guard lock(mu_);
    woken_ = true;
    wake_.notify_all();
  }
  if (a.status != 503) out = result;
  return a;
}

Fault Gateway::Switch(std::string_view name, std::string* unavailable) const {
  std::lock_guard lock(mu_);
  std::string text;
  // Reads the switch with GetSwitch, where Notify uses TakeSwitch, so asking does not use up the
  // fault set for the next notification. A Fault is returned after a failed read too; *unavailable
  // is what marks it.
  if (base::Error err = store_->GetSwitch(name, text)) {
    Log("sandbox: state: " + err.Message());
    if (unavailable) *unavailable = "sandbox state not read, try again (" + err.Message() + ")";
  }
  return FaultFromText(text);
}

Fault Gateway::NextAnswer(std::string* unavailable) const { return Switch("answer", unavailable); }

Fault Gateway::NextNotification(std::string* unavailable) const {
  return Switch("notification", unavailable);
}

Gateway::Acted Gateway::Notification(const Trigger& t, Delivery& out) {
  if (t.kind != "payment" && t.kind != "refund")
    return Refused(400, "kind must be \"payment\" or \"refund\"");
  const bool payment = t.kind == "payment";
  // Naming the other kind's record is refused before the store is touched: a "payment" trigger
  // with refund set gets 400, as does a "refund" trigger with order set.
  if (payment ? !t.refund.empty() : !t.order.empty())
    return Refused(400, payment ? "a payment notification names an order, not a refund"
                                : "a refund notification names a refund, not an order");
  // The record is captured by value because seal is called inside Notify, once the fault is known,
  // when the n it came from is out of scope. It also brings both record types under the one
  // std::function.
  auto sealer = [this](auto record) {
    return [this, record](const Fault& fault) {
      return SealRecord(record, fault, Keys(), [this](std::string_view l) { Log(l); });
    };
  };
  Delivery made;
  Acted a = Transact([&]() -> Acted {
    std::string merchantId, ref, url = t.url;
    std::function<Sealed(const Fault&)> seal;
    std::string unknown;
    if (payment) {
      models::PayOrderBacks n;
      if (!t.order.empty()) {
        // The order is read without a lock and not saved: the status and fields below change the
        // notification, not the stored order.
        std::optional<Order> o = Load<Order>(t.order, false);
        if (!o) return Refused(404, "no order " + t.order);
        n = PaymentRecord(*o);
        // A url in the trigger wins over the order's own notifyUrl.
        if (url.empty()) url = o->notifyUrl;
      } else {
        n.PaymentOrderId = NewId("PO", Table::kOrders);
      }
      n.Status = t.status;
      // Applied last, so a member named in fields wins over both the order's value and t.status.
      unknown = SetFields(n, t.fields);
      if (!unknown.empty())
        return Refused(400, "a payment notification has no member \"" + unknown +
                                "\" (it has: " + MemberList<models::PayOrderBacks>() + ")");
      // Taken after SetFields, so an overridden merchant or order id is also the one the delivery
      // is filed under.
      merchantId = n.MerchantId;
      ref = n.PaymentOrderId;
      seal = sealer(n);
    } else {
      models::RefundOrderBack n;
      if (!t.refund.empty()) {
        std::optional<Refund> f = Load<Refund>(t.refund, false);
        if (!f) return Refused(404, "no refund " + t.refund);
        n = RefundRecord(*f);
        if (url.empty()) url = f->notifyUrl;
      } else {
        n.SerialNumber = NewId("RF", Table::kRefunds);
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
    // This also catches a stored order or refund whose notifyUrl is empty. Every refusal comes
    // before Notify, so a refused trigger queues nothing and leaves the notification switch
    // untaken.
    if (url.empty()) return Refused(400, "url missing (a synthetic notification has no notifyUrl)");
    Log("triggered: " + t.kind + " notification " + ref + " (status " + t.status + ") to " + url);
    // Notify sets woken_ itself, under the mu_ that Transact holds, so the delivery loop cannot
    // act on it before the transaction has ended.
    made = Notify(merchantId, t.kind, ref, url, seal);
    return {};
  });
  if (a.status == 200) out = made;
  return a;
}

}  // namespace sandbox
