// The ten operations of the gateway, each on a verified request with the
// gateway's lock held, inside the store's transaction: a record is read
// (locked against other instances), changed, and saved.
#include "sandbox/operations.hpp"

#include <algorithm>
#include <cctype>
#include <random>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "sandbox/envelope.hpp"
#include "sandbox/gateway.hpp"
#include "sandbox/store_codec.hpp"
#include "utils/json.hpp"

namespace sandbox {

namespace ops = models::ops;

namespace {

// This list only feeds the refusal text in Perform(ops::Order); the modes themselves are the
// branches of its if chain, so a mode added there has to be named here too.
constexpr std::string_view kModes = "CASHIER, JSAPI, MINIAPP, SCAN, APP, BARCODE, PROTOCOL";

// Empty text is not a number here, which makes ParseCents refuse ".5" for its missing whole part.
// Taking unsigned char keeps std::isdigit defined for bytes above 127.
bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A positive amount with at most two decimals ("100", "12.5", "0.01") in
// hundredths; nothing for anything else.
std::optional<long long> ParseCents(std::string_view s) {
  // Without a dot, frac stays empty and the whole text is read as units.
  std::string_view whole = s, frac;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    // Refuses "12." and "1.234". A second dot ends up in frac, so "1.2.3" fails on length and
    // "1.2." on the digit test.
    if (frac.empty() || frac.size() > 2 || !AllDigits(frac)) return std::nullopt;
  }
  // Thirteen digits keep std::stoll from throwing and the product in range: 9999999999999.99
  // becomes 999999999999999 hundredths.
  if (!AllDigits(whole) || whole.size() > 13) return std::nullopt;
  long long cents = std::stoll(std::string(whole)) * 100;
  // A single decimal counts tenths: "12.5" gives 1200 + 5 * 10 = 1250, while "0.01" gives 0 + 1 *
  // 1 = 1.
  if (!frac.empty()) cents += std::stoll(std::string(frac)) * (frac.size() == 1 ? 10 : 1);
  // "0" and "0.00" parse well but are no amount to pay or refund.
  if (cents <= 0) return std::nullopt;
  return cents;
}

// The first six and the last four digits of a card number.
std::string MaskCard(const std::string& n) {
  // Text under 12 characters comes back unchanged. The test also keeps n.size() - 10 from wrapping
  // below zero; a 16-digit number gets 6 digits, 6 stars and 4 digits.
  if (n.size() < 12) return n;
  return n.substr(0, 6) + std::string(n.size() - 10, '*') + n.substr(n.size() - 4);
}

// Writes the members in the order given, every value as a JSON string. A length above 1 means that
// something follows the opening brace, so a comma is due.
std::string JsonObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out.push_back(',');
    utils::json::AppendString(out, k);
    out.push_back(':');
    utils::json::AppendString(out, v);
  }
  out.push_back('}');
  return out;
}

// Lets the two field walks below drop members that are not std::string at compile time; without
// it, assigning or pointing at such a member would not compile.
template <class M>
constexpr bool kIsText = std::is_same_v<M, std::string>;

// The text field of r under key, if r has one.
template <class Req>
const std::string* TextAt(const Req& r, std::string_view key) {
  // The fold visits every field descriptor of Req and keeps the first text match. The result
  // points into r, so it is valid only as long as r is; null means that there is no such text
  // field.
  const std::string* found = nullptr;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (kIsText<typename std::decay_t<decltype(f)>::Member>) {
                if (found == nullptr && f.key() == key) found = &(r.*f.member);
              }
            }(),
            ...);
      },
      models::FieldsOf<Req>());
  return found;
}

// An answer that echoes the request: every text field but hmac that the two
// records share by JSON key (the merchant, and the user, binding, order or
// request numbers that the request names).
template <class Back, class Req>
Back Echo(const Req& r) {
  Back b;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (kIsText<typename std::decay_t<decltype(f)>::Member>) {
                // The request's hmac must not travel into the answer. Fields that the request
                // lacks keep the value a new Back gives them, and the operations fill in the rest.
                const std::string* v = f.key() == "hmac" ? nullptr : TextAt(r, f.key());
                if (v != nullptr) b.*f.member = *v;
              }
            }(),
            ...);
      },
      models::FieldsOf<Back>());
  return b;
}

// A binding exists for a request only for the user it was made for.
bool OfUser(const std::optional<Binding>& bd, const std::string& merchantUserId) {
  return bd && bd->merchantUserId == merchantUserId;
}

// The card as an answer shows it.
template <class Back>
void ShowCard(const Binding& bd, Back& b) {
  b.BankCardNumber = MaskCard(bd.bankCardNumber);
  b.Name = bd.name;
  b.BindStatus = bd.bindStatus;
}

// A binding moved to its next state, which the answer shows; the code that
// was valid for it is used up.
template <class Back>
Back Settle(Binding& bd, std::string bindStatus, Back b) {
  bd.bindStatus = std::move(bindStatus);
  // From here on the stored code is empty and would equal an empty KaptchaCode, so callers must
  // check bindStatus before they compare codes.
  bd.code.clear();
  b.BindStatus = bd.bindStatus;
  b.Status = "SUCCESS";
  return b;
}

// The new code is logged: the sandbox has no phone to send it to.
std::string CodeLine(const Binding& bd) {
  return "kaptcha: " + bd.code + " for binding " + bd.bindCardId + " (merchant " + bd.merchantId +
         ", user " + bd.merchantUserId + ")";
}

// Why a new order or refund cannot have this request number: the record
// that holds it.
std::string RequestIdTaken(std::string_view kind, const std::string& id) {
  return "requestId already used (" + std::string(kind) + " " + id + ")";
}

// "Pen x2, Ink x1"
std::string ProductSummary(const models::ProductList& details) {
  std::string out;
  if (!details) return out;
  for (const auto& p : *details) {
    if (!out.empty()) out += ", ";
    out += p.Name + " x" + p.Quantity;
  }
  return out;
}

}  // namespace

// A refund as its query and its notification tell it.
models::RefundOrderBack RefundRecord(const Refund& f) {
  // While the refund is INIT, CompleteDateTime is empty, since completed is filled by
  // CompleteRefund.
  models::RefundOrderBack b;
  b.MerchantId = f.merchantId;
  b.RequestId = f.requestId;
  b.SerialNumber = f.serialNumber;
  b.Amount = f.amount;
  b.Currency = f.currency;
  b.CompleteDateTime = f.completed;
  b.Status = f.state;
  return b;
}

// Each thread has its own std::random_device, so callers on different threads share no state.
// Leading zeros are put back: 42 becomes "000042".
std::string NewCode() {
  static thread_local std::random_device rd;
  std::uniform_int_distribution<int> d(0, 999999);
  std::string s = std::to_string(d(rd));
  return std::string(6 - s.size(), '0') + s;
}

// Takes amounts of zero or more: 1205 gives "12.05" and 1250 gives "12.50". The padding is needed
// because 1205 % 100 prints as "5".
std::string FormatCents(long long c) {
  std::string frac = std::to_string(c % 100);
  return std::to_string(c / 100) + "." + (frac.size() == 1 ? "0" : "") + frac;
}

// ---- Card binding ----

models::BindCardBack Gateway::Perform(ops::BindCard, const models::BindCard& r) {
  auto b = Echo<models::BindCardBack>(r);
  b.BankCardNumber = MaskCard(r.BankCardNumber);
  if (r.MerchantUserId.empty()) return Failed(b, "merchantUserId missing");
  if (!AllDigits(r.BankCardNumber) || r.BankCardNumber.size() < 12 ||
      r.BankCardNumber.size() > 19) {
    return Failed(b, "bankCardNumber must be 12 to 19 digits");
  }
  if (r.PhoneNumber.empty()) return Failed(b, "phoneNumber missing");
  if (r.Name.empty()) return Failed(b, "name missing");
  if (auto bound = LoadByKey<Binding>(r.MerchantId, r.MerchantUserId + "\n" + r.BankCardNumber,
                                      "SUCCESS", false)) {
    b.BindCardId = bound->bindCardId;
    b.BindStatus = bound->bindStatus;
    return Failed(b, "card already bound as " + bound->bindCardId);
  }
  Binding bd;
  bd.bindCardId = NewId("BC", Table::kBindings, &bd.seq);
  bd.merchantId = r.MerchantId;
  bd.merchantUserId = r.MerchantUserId;
  bd.bankCardNumber = r.BankCardNumber;
  bd.name = r.Name;
  bd.phoneNumber = r.PhoneNumber;
  bool credit = !r.ValidTerm.empty() && !r.BankCardCvv.empty() && r.ValidTerm != "error" &&
                r.BankCardCvv != "error";
  bd.cardType = credit ? "CREDIT" : "DEBIT";
  bd.bindStatus = "WAIT_CONFIRM";
  bd.code = NewCode();
  bd.created = Now();
  Log(CodeLine(bd));
  b.BindCardId = bd.bindCardId;
  b.BindStatus = bd.bindStatus;
  b.CardType = bd.cardType;
  b.BankCode = "SANDBOX";
  b.Status = "SUCCESS";
  Add(bd);
  return b;
}

models::KaptchaBack Gateway::Perform(ops::BindCardKaptcha, const models::Kaptcha& r) {
  auto b = Echo<models::KaptchaBack>(r);
  std::optional<Binding> bd = FindBinding(r.MerchantId, r.BindCardId);
  if (!bd) return Failed(b, "binding not found");
  if (bd->bindStatus != "WAIT_CONFIRM") {
    return Failed(b, "binding is not waiting for confirmation (bindStatus " + bd->bindStatus + ")");
  }
  bd->code = NewCode();
  Save(*bd);
  Log(CodeLine(*bd));
  b.Status = "SUCCESS";
  return b;
}

models::BindCardConfirmBack Gateway::Perform(ops::BindCardConfirm,
                                             const models::BindCardConfirm& r) {
  auto b = Echo<models::BindCardConfirmBack>(r);
  std::optional<Binding> bd = FindBinding(r.MerchantId, r.BindCardId);
  if (!OfUser(bd, r.MerchantUserId)) return Failed(b, "binding not found");
  b.BindStatus = bd->bindStatus;
  if (bd->bindStatus != "WAIT_CONFIRM") {
    return Failed(b, "binding is not waiting for confirmation");
  }
  if (r.KaptchaCode != bd->code) return Failed(b, "wrong verification code");
  b = Settle(*bd, "SUCCESS", std::move(b));
  Save(*bd);
  return b;
}

models::BindCardQueryBack Gateway::Perform(ops::BindCardQuery, const models::BindCardQuery& r) {
  auto b = Echo<models::BindCardQueryBack>(r);
  std::optional<Binding> bd = FindBinding(r.MerchantId, r.BindCardId, false);
  if (!OfUser(bd, r.MerchantUserId)) return Failed(b, "binding not found");
  ShowCard(*bd, b);
  b.CardType = bd->cardType;
  b.BankCode = "SANDBOX";
  b.Status = "SUCCESS";
  return b;
}

models::BindCardUnbindBack Gateway::Perform(ops::UnbindCard, const models::BindCardUnbind& r) {
  auto b = Echo<models::BindCardUnbindBack>(r);
  std::optional<Binding> bd = FindBinding(r.MerchantId, r.BindCardId);
  if (!OfUser(bd, r.MerchantUserId)) return Failed(b, "binding not found");
  ShowCard(*bd, b);
  if (bd->bindStatus == "UNBIND") return Failed(b, "binding already released");
  b = Settle(*bd, "UNBIND", std::move(b));
  Save(*bd);
  return b;
}

// ---- Orders ----

models::PayOrderBacks Gateway::Perform(ops::Order, const models::PayOrder& r) {
  auto b = Echo<models::PayOrderBacks>(r);
  if (r.RequestId.empty()) return Failed(b, "requestId missing");
  if (auto held = LoadByKey<Order>(r.MerchantId, r.RequestId, {}, false))
    return Failed(b, RequestIdTaken("order", held->paymentOrderId));
  std::optional<long long> cents = ParseCents(r.OrderAmount);
  if (!cents) return Failed(b, "orderAmount must be a positive amount with at most two decimals");

  std::uint64_t seq = 0;
  std::string paymentOrderId = NewId("PO", Table::kOrders, &seq);
  Order o{.seq = seq,
          .paymentOrderId = std::move(paymentOrderId),
          .merchantId = r.MerchantId,
          .requestId = r.RequestId,
          .orderAmount = r.OrderAmount,
          .orderCurrency = r.OrderCurrency,
          .amountCents = *cents,
          .paymentModeCode = r.PaymentModeCode,
          .notifyUrl = r.NotifyUrl,
          .callbackUrl = r.CallbackUrl,
          .remark = r.Remark,
          .merchantUserId = r.MerchantUserId,
          .bindCardId = r.BindCardId,
          .productSummary = ProductSummary(r.ProductDetails),
          .payerName = r.Payer.Name,
          .state = "INIT",
          .code = {},
          .created = Now(),
          .completed = {},
          .bankSerial = {}};

  const std::string payUrl = opt_.pagesBase + "/pay/" + o.paymentOrderId;
  const std::string& mode = r.PaymentModeCode;
  bool paidNow = false;
  if (mode == "CASHIER") {
    b.Status = "REDIRECT";
    b.RedirectUrl = payUrl;
  } else if (mode == "JSAPI" || mode == "MINIAPP") {
    // The string a payer's wallet page would run; here it names the order
    // and the page that completes it.
    b.Status = mode == "JSAPI" ? "REDIRECT" : "SUCCESS";
    b.JsString = JsonObject({{"paymentOrderId", o.paymentOrderId},
                             {"appId", r.AppId},
                             {"openId", r.OpenId},
                             {"payUrl", payUrl}});
    if (mode == "JSAPI") b.RedirectUrl = payUrl;
  } else if (mode == "SCAN") {
    b.Status = "SUCCESS";
    b.ScanCode = payUrl;
  } else if (mode == "APP") {
    b.Status = "SUCCESS";
    b.AppParams =
        JsonObject({{"paymentOrderId", o.paymentOrderId}, {"appId", r.AppId}, {"payUrl", payUrl}});
  } else if (mode == "BARCODE") {
    if (r.AuthCode.empty()) return Failed(b, "BARCODE needs the payer's authCode");
    b.Status = "SUCCESS";
    paidNow = true;
  } else if (mode == "PROTOCOL") {
    std::optional<Binding> bd = FindBinding(r.MerchantId, r.BindCardId, false);
    if (!bd || bd->merchantUserId != r.MerchantUserId || bd->bindStatus != "SUCCESS") {
      return Failed(b, "PROTOCOL needs the merchantUserId and bindCardId of a bound card");
    }
    o.code = NewCode();
    b.Status = "SUCCESS";
    b.NeedKaptcha = "true";
    b.CardType = bd->cardType;
    Log("kaptcha: " + o.code + " for payment " + o.paymentOrderId + " (merchant " + o.merchantId +
        ", requestId " + o.requestId + ")");
  } else {
    return Failed(
        b, "unknown paymentModeCode \"" + mode + "\" (sandbox modes: " + std::string(kModes) + ")");
  }
  b.PaymentOrderId = o.paymentOrderId;

  // The index decides between two identical requests at once, whichever
  // instances they came to: the second is told whose number it is.
  std::string takenBy;
  if (!Add(o, &takenBy))
    return Failed(Echo<models::PayOrderBacks>(r), RequestIdTaken("order", takenBy));
  if (paidNow) {
    MarkPaid(o);
    Save(o);
  }
  return b;
}

models::PayOrderBacks Gateway::PaymentRecord(const Order& o) {
  models::PayOrderBacks n;
  n.MerchantId = o.merchantId;
  n.RequestId = o.requestId;
  n.PaymentOrderId = o.paymentOrderId;
  if (std::optional<Binding> bd = FindBinding(o.merchantId, o.bindCardId, false);
      bd && o.paymentModeCode == "PROTOCOL") {
    n.CardType = bd->cardType;
  }
  n.Status = o.state;
  return n;
}

void Gateway::MarkPaid(Order& o, bool paid) {
  o.state = paid ? "SUCCESS" : "FAILED";
  o.code.clear();
  o.completed = Now();
  if (paid) o.bankSerial = NewId("BK", Table::kOrders);
  models::PayOrderBacks n = PaymentRecord(o);
  Log(std::string(paid ? "paid: " : "payment failed: ") + o.paymentOrderId + " (merchant " +
      o.merchantId + ", requestId " + o.requestId + ")");
  Notify(o.merchantId, "payment", o.paymentOrderId, o.notifyUrl, [&](const Fault& fault) {
    return SealRecord(n, fault, Keys(), [this](std::string_view l) { Log(l); });
  });
}

models::ReceiptPaymentBack Gateway::Perform(ops::ReceiptPayment, const models::ReceiptPayment& r) {
  auto b = Echo<models::ReceiptPaymentBack>(r);
  b.PaymentOrderId = r.PaymentOrderId;
  std::optional<Order> found = Load<Order>(r.PaymentOrderId);
  if (!found || found->merchantId != r.MerchantId) return Failed(b, "order not found");
  Order& o = *found;
  if (o.requestId != r.RequestId) return Failed(b, "requestId does not match the order");
  if (o.paymentModeCode != "PROTOCOL") return Failed(b, "not a protocol payment");
  if (o.state != "INIT") return Failed(b, "order already paid");
  if (r.KaptchaCode != o.code) return Failed(b, "wrong verification code");
  MarkPaid(o);
  Save(o);
  b.Status = "SUCCESS";
  return b;
}

models::QueryOrderBack Gateway::Perform(ops::Query, const models::QueryOrder& r) {
  auto b = Echo<models::QueryOrderBack>(r);
  std::optional<Order> found = LoadByKey<Order>(r.MerchantId, r.RequestId, {}, false);
  if (!found) return Failed(b, "order not found");
  const Order& o = *found;
  b.SerialNumber = o.paymentOrderId;
  b.TotalRefundCount = std::to_string(o.refundCount);
  b.TotalRefundAmount = FormatCents(o.refundedCents);
  b.OrderCurrency = o.orderCurrency;
  b.OrderAmount = o.orderAmount;
  b.CompleteDateTime = o.completed;
  b.ClearingOrg = "SANDBOX";
  b.PaymentModeAlias = o.paymentModeCode;
  b.RealBankSerialNumber = o.bankSerial;
  b.BindCardId = o.paymentModeCode == "PROTOCOL" ? o.bindCardId : std::string();
  b.Remark = o.remark;
  b.Status = o.state;
  return b;
}

// ---- Refunds ----

models::RefundOrderBack Gateway::Perform(ops::Refund, const models::RefundOrder& r) {
  auto b = Echo<models::RefundOrderBack>(r);
  if (r.RequestId.empty()) return Failed(b, "requestId missing");
  if (auto held = LoadByKey<Refund>(r.MerchantId, r.RequestId, {}, false))
    return Failed(b, RequestIdTaken("refund", held->serialNumber));
  // Locked: refunds of one order at once, on any instances, see each
  // other's amounts.
  std::optional<Order> o = FindOrderLocked(r.MerchantId, r.OrderId);
  if (!o) return Failed(b, "order not found");
  b.Currency = o->orderCurrency;
  if (o->state != "SUCCESS") return Failed(b, "order is not paid");
  std::optional<long long> cents = ParseCents(r.Amount);
  if (!cents) return Failed(b, "amount must be a positive amount with at most two decimals");
  long long left = o->amountCents - o->refundedCents;
  if (*cents > left)
    return Failed(b, "amount exceeds what is left to refund (" + FormatCents(left) + ")");

  std::uint64_t seq = 0;
  std::string serialNumber = NewId("RF", Table::kRefunds, &seq);
  Refund f{.seq = seq,
           .serialNumber = std::move(serialNumber),
           .merchantId = r.MerchantId,
           .requestId = r.RequestId,
           .paymentOrderId = o->paymentOrderId,
           .amount = r.Amount,
           .currency = o->orderCurrency,
           .amountCents = *cents,
           .notifyUrl = r.NotifyUrl,
           .remark = r.Remark,
           .state = "INIT",
           .created = Now(),
           .completed = {},
           .due = opt_.now() + opt_.refundDelay};
  std::string takenBy;
  if (!Add(f, &takenBy))
    return Failed(Echo<models::RefundOrderBack>(r), RequestIdTaken("refund", takenBy));
  o->refundedCents += *cents;
  o->refundCount++;
  Save(*o);
  b.SerialNumber = f.serialNumber;
  b.Status = "INIT";
  woken_ = true;
  wake_.notify_all();
  return b;
}

models::RefundOrderBack Gateway::Perform(ops::RefundQuery, const models::QueryOrder& r) {
  if (auto f = LoadByKey<Refund>(r.MerchantId, r.RequestId, {}, false)) return RefundRecord(*f);
  auto b = Echo<models::RefundOrderBack>(r);
  return Failed(b, "refund not found");
}

// Takes the refunds that fell due (each by one instance, on a lease), and
// completes them.
void Gateway::CompleteDueRefunds() {
  std::vector<Row> due;
  Note(store_->Lease(Table::kRefunds, NowMs(), opt_.lease.count(), opt_.instance, 64, due));
  for (const Row& r : due) {
    Refund f;
    if (Decode(r, f) && f.state == "INIT") CompleteRefund(f);
  }
}

void Gateway::CompleteRefund(Refund& f) {
  f.state = "SUCCESS";
  f.completed = Now();
  Save(f);
  models::RefundOrderBack n = RefundRecord(f);
  Log("refunded: " + f.serialNumber + " (merchant " + f.merchantId + ", requestId " + f.requestId +
      ")");
  Notify(f.merchantId, "refund", f.serialNumber, f.notifyUrl, [&](const Fault& fault) {
    return SealRecord(n, fault, Keys(), [this](std::string_view l) { Log(l); });
  });
}

}  // namespace sandbox
