// The ten operations of the gateway, each on a verified request with the
// gateway's lock held.
#include "sandbox/operations.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "sandbox/envelope.hpp"
#include "sandbox/gateway.hpp"
#include "utils/json.hpp"

namespace sandbox {
namespace {

constexpr std::string_view kModes = "CASHIER, JSAPI, MINIAPP, SCAN, APP, BARCODE, PROTOCOL";

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A positive amount with at most two decimals ("100", "12.5", "0.01") in
// hundredths; nothing for anything else.
std::optional<long long> ParseCents(std::string_view s) {
  std::string_view whole = s, frac;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (frac.empty() || frac.size() > 2 || !AllDigits(frac)) return std::nullopt;
  }
  if (!AllDigits(whole) || whole.size() > 13) return std::nullopt;
  long long cents = std::stoll(std::string(whole)) * 100;
  if (!frac.empty()) cents += std::stoll(std::string(frac)) * (frac.size() == 1 ? 10 : 1);
  if (cents <= 0) return std::nullopt;
  return cents;
}

// The first six and the last four digits of a card number.
std::string MaskCard(const std::string& n) {
  if (n.size() < 12) return n;
  return n.substr(0, 6) + std::string(n.size() - 10, '*') + n.substr(n.size() - 4);
}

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

}  // namespace

std::string NewCode() {
  static thread_local std::random_device rd;
  std::uniform_int_distribution<int> d(0, 999999);
  std::string s = std::to_string(d(rd));
  return std::string(6 - s.size(), '0') + s;
}

std::string FormatCents(long long c) {
  std::string frac = std::to_string(c % 100);
  return std::to_string(c / 100) + "." + (frac.size() == 1 ? "0" : "") + frac;
}

// ---- Card binding ----

models::BindCardBack Gateway::Perform(models::ops::BindCard, const models::BindCard& r) {
  models::BindCardBack b;
  b.MerchantId = r.MerchantId;
  b.MerchantUserId = r.MerchantUserId;
  b.BankCardNumber = MaskCard(r.BankCardNumber);
  b.Name = r.Name;
  if (r.MerchantUserId.empty()) return Failed(b, "merchantUserId missing");
  if (!AllDigits(r.BankCardNumber) || r.BankCardNumber.size() < 12 ||
      r.BankCardNumber.size() > 19) {
    return Failed(b, "bankCardNumber must be 12 to 19 digits");
  }
  if (r.PhoneNumber.empty()) return Failed(b, "phoneNumber missing");
  if (r.Name.empty()) return Failed(b, "name missing");
  for (const auto& [id, bd] : bindings_) {
    if (bd.merchantId == r.MerchantId && bd.merchantUserId == r.MerchantUserId &&
        bd.bankCardNumber == r.BankCardNumber && bd.bindStatus == "SUCCESS") {
      b.BindCardId = id;
      b.BindStatus = bd.bindStatus;
      return Failed(b, "card already bound as " + id);
    }
  }
  Binding bd;
  bd.bindCardId = NewId("BC");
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
  Log("kaptcha: " + bd.code + " for binding " + bd.bindCardId + " (merchant " + bd.merchantId +
      ", user " + bd.merchantUserId + ")");
  b.BindCardId = bd.bindCardId;
  b.BindStatus = bd.bindStatus;
  b.CardType = bd.cardType;
  b.BankCode = "SANDBOX";
  b.Status = "SUCCESS";
  bindings_[bd.bindCardId] = std::move(bd);
  return b;
}

models::KaptchaBack Gateway::Perform(models::ops::BindCardKaptcha, const models::Kaptcha& r) {
  models::KaptchaBack b;
  b.MerchantId = r.MerchantId;
  b.BindCardId = r.BindCardId;
  Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
  if (bd == nullptr) return Failed(b, "binding not found");
  if (bd->bindStatus != "WAIT_CONFIRM") {
    return Failed(b, "binding is not waiting for confirmation (bindStatus " + bd->bindStatus + ")");
  }
  bd->code = NewCode();
  Log("kaptcha: " + bd->code + " for binding " + bd->bindCardId + " (merchant " + bd->merchantId +
      ", user " + bd->merchantUserId + ")");
  b.Status = "SUCCESS";
  return b;
}

models::BindCardConfirmBack Gateway::Perform(models::ops::BindCardConfirm,
                                             const models::BindCardConfirm& r) {
  models::BindCardConfirmBack b;
  b.MerchantId = r.MerchantId;
  b.MerchantUserId = r.MerchantUserId;
  b.BindCardId = r.BindCardId;
  Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
  if (bd == nullptr || bd->merchantUserId != r.MerchantUserId)
    return Failed(b, "binding not found");
  b.BindStatus = bd->bindStatus;
  if (bd->bindStatus != "WAIT_CONFIRM") {
    return Failed(b, "binding is not waiting for confirmation");
  }
  if (r.KaptchaCode != bd->code) return Failed(b, "wrong verification code");
  bd->bindStatus = "SUCCESS";
  bd->code.clear();
  b.BindStatus = bd->bindStatus;
  b.Status = "SUCCESS";
  return b;
}

models::BindCardQueryBack Gateway::Perform(models::ops::BindCardQuery,
                                           const models::BindCardQuery& r) {
  models::BindCardQueryBack b;
  b.MerchantId = r.MerchantId;
  b.MerchantUserId = r.MerchantUserId;
  b.BindCardId = r.BindCardId;
  Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
  if (bd == nullptr || bd->merchantUserId != r.MerchantUserId)
    return Failed(b, "binding not found");
  b.BankCardNumber = MaskCard(bd->bankCardNumber);
  b.Name = bd->name;
  b.BindStatus = bd->bindStatus;
  b.CardType = bd->cardType;
  b.BankCode = "SANDBOX";
  b.Status = "SUCCESS";
  return b;
}

models::BindCardUnbindBack Gateway::Perform(models::ops::UnbindCard,
                                            const models::BindCardUnbind& r) {
  models::BindCardUnbindBack b;
  b.MerchantId = r.MerchantId;
  b.MerchantUserId = r.MerchantUserId;
  b.BindCardId = r.BindCardId;
  Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
  if (bd == nullptr || bd->merchantUserId != r.MerchantUserId)
    return Failed(b, "binding not found");
  b.BankCardNumber = MaskCard(bd->bankCardNumber);
  b.Name = bd->name;
  b.BindStatus = bd->bindStatus;
  if (bd->bindStatus == "UNBIND") return Failed(b, "binding already released");
  bd->bindStatus = "UNBIND";
  bd->code.clear();
  b.BindStatus = bd->bindStatus;
  b.Status = "SUCCESS";
  return b;
}

// ---- Orders ----

models::PayOrderBacks Gateway::Perform(models::ops::Order, const models::PayOrder& r) {
  models::PayOrderBacks b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  if (r.RequestId.empty()) return Failed(b, "requestId missing");
  if (auto it = orderIds_.find({r.MerchantId, r.RequestId}); it != orderIds_.end()) {
    return Failed(b, "requestId already used (order " + it->second + ")");
  }
  std::optional<long long> cents = ParseCents(r.OrderAmount);
  if (!cents) return Failed(b, "orderAmount must be a positive amount with at most two decimals");

  Order o;
  o.paymentOrderId = NewId("PO");
  o.merchantId = r.MerchantId;
  o.requestId = r.RequestId;
  o.orderAmount = r.OrderAmount;
  o.orderCurrency = r.OrderCurrency;
  o.amountCents = *cents;
  o.paymentModeCode = r.PaymentModeCode;
  o.notifyUrl = r.NotifyUrl;
  o.callbackUrl = r.CallbackUrl;
  o.remark = r.Remark;
  o.merchantUserId = r.MerchantUserId;
  o.bindCardId = r.BindCardId;
  o.payerName = r.Payer.Name;
  if (r.ProductDetails) {
    for (const auto& p : *r.ProductDetails) {
      if (!o.productSummary.empty()) o.productSummary += ", ";
      o.productSummary += p.Name + " x" + p.Quantity;
    }
  }
  o.state = "INIT";
  o.created = Now();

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
    Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
    if (bd == nullptr || bd->merchantUserId != r.MerchantUserId || bd->bindStatus != "SUCCESS") {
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

  std::string id = o.paymentOrderId;
  orderIds_[{o.merchantId, o.requestId}] = id;
  Order& stored = orders_[id] = std::move(o);
  if (paidNow) MarkPaid(stored);
  return b;
}

void Gateway::MarkPaid(Order& o) {
  o.state = "SUCCESS";
  o.code.clear();
  o.completed = Now();
  o.bankSerial = NewId("BK");
  models::PayOrderBacks n;
  n.MerchantId = o.merchantId;
  n.RequestId = o.requestId;
  n.PaymentOrderId = o.paymentOrderId;
  if (const Binding* bd = FindBinding(o.merchantId, o.bindCardId);
      bd && o.paymentModeCode == "PROTOCOL") {
    n.CardType = bd->cardType;
  }
  n.Status = "SUCCESS";
  Log("paid: " + o.paymentOrderId + " (merchant " + o.merchantId + ", requestId " + o.requestId +
      ")");
  Notify("payment", o.paymentOrderId, o.notifyUrl, [&](const Fault& fault) {
    return SealRecord(n, fault, Keys(), [this](std::string_view l) { Log(l); });
  });
}

models::ReceiptPaymentBack Gateway::Perform(models::ops::ReceiptPayment,
                                            const models::ReceiptPayment& r) {
  models::ReceiptPaymentBack b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  b.PaymentOrderId = r.PaymentOrderId;
  auto it = orders_.find(r.PaymentOrderId);
  if (it == orders_.end() || it->second.merchantId != r.MerchantId)
    return Failed(b, "order not found");
  Order& o = it->second;
  if (o.requestId != r.RequestId) return Failed(b, "requestId does not match the order");
  if (o.paymentModeCode != "PROTOCOL") return Failed(b, "not a protocol payment");
  if (o.state != "INIT") return Failed(b, "order already paid");
  if (r.KaptchaCode != o.code) return Failed(b, "wrong verification code");
  MarkPaid(o);
  b.Status = "SUCCESS";
  return b;
}

models::QueryOrderBack Gateway::Perform(models::ops::Query, const models::QueryOrder& r) {
  models::QueryOrderBack b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  auto it = orderIds_.find({r.MerchantId, r.RequestId});
  if (it == orderIds_.end()) return Failed(b, "order not found");
  const Order& o = orders_.at(it->second);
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

models::RefundOrderBack Gateway::Perform(models::ops::Refund, const models::RefundOrder& r) {
  models::RefundOrderBack b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  b.Amount = r.Amount;
  if (r.RequestId.empty()) return Failed(b, "requestId missing");
  if (auto it = refundIds_.find({r.MerchantId, r.RequestId}); it != refundIds_.end()) {
    return Failed(b, "requestId already used (refund " + it->second + ")");
  }
  Order* o = FindOrderLocked(r.MerchantId, r.OrderId);
  if (o == nullptr) return Failed(b, "order not found");
  b.Currency = o->orderCurrency;
  if (o->state != "SUCCESS") return Failed(b, "order is not paid");
  std::optional<long long> cents = ParseCents(r.Amount);
  if (!cents) return Failed(b, "amount must be a positive amount with at most two decimals");
  long long left = o->amountCents - o->refundedCents;
  if (*cents > left)
    return Failed(b, "amount exceeds what is left to refund (" + FormatCents(left) + ")");

  Refund f;
  f.serialNumber = NewId("RF");
  f.merchantId = r.MerchantId;
  f.requestId = r.RequestId;
  f.paymentOrderId = o->paymentOrderId;
  f.amount = r.Amount;
  f.currency = o->orderCurrency;
  f.amountCents = *cents;
  f.notifyUrl = r.NotifyUrl;
  f.remark = r.Remark;
  f.state = "INIT";
  f.created = Now();
  f.due = opt_.now() + opt_.refundDelay;
  o->refundedCents += *cents;
  o->refundCount++;
  b.SerialNumber = f.serialNumber;
  b.Status = "INIT";
  refundIds_[{f.merchantId, f.requestId}] = f.serialNumber;
  refunds_[f.serialNumber] = std::move(f);
  woken_ = true;
  wake_.notify_all();
  return b;
}

models::RefundOrderBack Gateway::Perform(models::ops::RefundQuery, const models::QueryOrder& r) {
  models::RefundOrderBack b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  auto it = refundIds_.find({r.MerchantId, r.RequestId});
  if (it == refundIds_.end()) return Failed(b, "refund not found");
  const Refund& f = refunds_.at(it->second);
  b.SerialNumber = f.serialNumber;
  b.Amount = f.amount;
  b.Currency = f.currency;
  b.CompleteDateTime = f.completed;
  b.Status = f.state;
  return b;
}

void Gateway::CompleteDueRefunds(Clock::time_point now) {
  for (auto& [serial, f] : refunds_) {
    if (f.state == "INIT" && f.due <= now) CompleteRefund(f);
  }
}

void Gateway::CompleteRefund(Refund& f) {
  f.state = "SUCCESS";
  f.completed = Now();
  models::RefundOrderBack n;
  n.MerchantId = f.merchantId;
  n.RequestId = f.requestId;
  n.SerialNumber = f.serialNumber;
  n.Amount = f.amount;
  n.Currency = f.currency;
  n.CompleteDateTime = f.completed;
  n.Status = "SUCCESS";
  Log("refunded: " + f.serialNumber + " (merchant " + f.merchantId + ", requestId " + f.requestId +
      ")");
  Notify("refund", f.serialNumber, f.notifyUrl, [&](const Fault& fault) {
    return SealRecord(n, fault, Keys(), [this](std::string_view l) { Log(l); });
  });
}

}  // namespace sandbox
