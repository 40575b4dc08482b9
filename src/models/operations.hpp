#pragma once
// Every operation of the console, each stated once, in one row: the
// console's route, the gateway's path, the page it shows, the name the
// journal gives it, whether a request from another site must be refused,
// whether any host may reach it, where it may answer, whether the
// "requestId" header carries the record's number, and the form keys that
// differ from the record's JSON keys. The console's route table, its request
// guard, the journal's names, the sandbox's dispatch and the tests all read
// these rows.
//
// The ten signed operations are also types (ops::BindCard, ...), which pair
// a row with its request and answer records, so that code can be chosen by
// operation at compile time; Operations lists them. The two queries share a
// request record and the refund and its query an answer record, so an
// operation is named by its type, not by its records. The console's other
// routes (the index, the raw post tool, the notifications and the payer's
// return) are rows without a gateway path (routes::).
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.hpp"
#include "models/codec.hpp"
#include "models/models.hpp"

namespace models {

// A form key other than the field's JSON key. field is the path of JSON
// keys to a text field ("payer.name"); an empty form means that the field is
// read from no form key and stays empty.
struct FormKey {
  std::string_view field;
  std::string_view form;
};

// Which requests may be answered on the connection's own thread: those that
// wait on no network.
enum class Inline {
  kNever,   // every request goes to a worker
  kGet,     // the exact method "GET" (the page; the operation does not)
  kAlways,  // every request (a page without an operation)
};

struct Operation {
  std::string_view route;      // the console's route
  std::string_view path = {};  // appended to the gateway's origin; "" for no signed exchange
  // The template shown (on "GET" when the route runs an operation, else for
  // every method), relative to the working directory; "" for none.
  std::string_view page = {};
  std::string_view name = {};  // what the journal calls it; "" for never journaled
  // Requests other than GET and HEAD change something at the gateway: they
  // must come from the console's own pages (the Origin rule).
  bool changesState = false;
  // Reached under the merchant's public name, by the gateway or the payer's
  // browser: any Host is taken and no Origin is asked for.
  bool anyHost = false;
  Inline answers = Inline::kNever;
  // The "requestId" header carries the record's RequestId; else it goes out empty.
  bool requestIdHeader = false;
  std::span<const FormKey> formKeys = {};
};

// One signed operation as a type: its row and its records.
template <Record Req, Record Back, const Operation& row>
struct Op {
  using Request = Req;
  using Answer = Back;
  static constexpr const Operation& info = row;
};

// The payer's name has a form key of its own; its nationality none.
inline constexpr std::array kOrderFormKeys{FormKey{"payer.name", "payerName"},
                                           FormKey{"payer.nationality", ""}};

namespace ops {

// Card binding, the verification code for it, its confirmation, its query
// and its release; the receipt payment completes a protocol payment with
// its code (its record's requestId travels only inside the record).
inline constexpr Operation kBindCard{
    .route = "/bindCard",
    .path = "/cashier/bindcard/submit",
    .page = "src/velmora_onlinequickpay/view/qonlinepay/bindCard.html",
    .name = "绑定银行卡",
    .changesState = true,
    .answers = Inline::kGet};
using BindCard = Op<models::BindCard, BindCardBack, kBindCard>;

inline constexpr Operation kBindCardKaptcha{
    .route = "/bindCardKaptcha",
    .path = "/cashier/bindcard/getKaptcha",
    .page = "src/velmora_onlinequickpay/view/qonlinepay/bindCardKaptcha.html",
    .name = "获取绑卡验证码",
    .changesState = true,
    .answers = Inline::kGet};
using BindCardKaptcha = Op<Kaptcha, KaptchaBack, kBindCardKaptcha>;

inline constexpr Operation kBindCardConfirm{
    .route = "/bindCardConfirm",
    .path = "/cashier/bindcard/confirm",
    .page = "src/velmora_onlinequickpay/view/qonlinepay/bindCardConfirm.html",
    .name = "确认绑卡",
    .changesState = true,
    .answers = Inline::kGet};
using BindCardConfirm = Op<models::BindCardConfirm, BindCardConfirmBack, kBindCardConfirm>;

inline constexpr Operation kBindCardQuery{
    .route = "/bindCardQuery",
    .path = "/cashier/bindcard/query",
    .page = "src/velmora_onlinequickpay/view/qonlinepay/bindCardQuery.html",
    .name = "绑卡查询",
    .changesState = true,
    .answers = Inline::kGet};
using BindCardQuery = Op<models::BindCardQuery, BindCardQueryBack, kBindCardQuery>;

inline constexpr Operation kUnbindCard{
    .route = "/unbindCard",
    .path = "/cashier/bindcard/unbind",
    .page = "src/velmora_onlinequickpay/view/qonlinepay/unbindCard.html",
    .name = "解除绑卡",
    .changesState = true,
    .answers = Inline::kGet};
using UnbindCard = Op<BindCardUnbind, BindCardUnbindBack, kUnbindCard>;

inline constexpr Operation kReceiptPayment{
    .route = "/receiptPayment",
    .path = "/cashier/receipt/payment",
    .page = "src/velmora_onlinequickpay/view/qonlinepay/receiptPayment.html",
    .name = "确认收款",
    .changesState = true,
    .answers = Inline::kGet};
using ReceiptPayment = Op<models::ReceiptPayment, ReceiptPaymentBack, kReceiptPayment>;

// The payment order, the order query, the refund and the refund query.
inline constexpr Operation kOrder{.route = "/order",
                                  .path = "/onlinePay/order",
                                  .page = "src/velmora_onlinequickpay/view/onlinepay/order.html",
                                  .name = "支付下单",
                                  .changesState = true,
                                  .answers = Inline::kGet,
                                  .requestIdHeader = true,
                                  .formKeys = kOrderFormKeys};
using Order = Op<PayOrder, PayOrderBacks, kOrder>;

inline constexpr Operation kQuery{.route = "/query",
                                  .path = "/onlinePay/query",
                                  .page = "src/velmora_onlinequickpay/view/onlinepay/query.html",
                                  .name = "订单查询",
                                  .changesState = true,
                                  .answers = Inline::kGet,
                                  .requestIdHeader = true};
using Query = Op<QueryOrder, QueryOrderBack, kQuery>;

inline constexpr Operation kRefund{.route = "/refund",
                                   .path = "/onlinePay/refund",
                                   .page = "src/velmora_onlinequickpay/view/onlinepay/refund.html",
                                   .name = "退款",
                                   .changesState = true,
                                   .answers = Inline::kGet,
                                   .requestIdHeader = true};
using Refund = Op<RefundOrder, RefundOrderBack, kRefund>;

inline constexpr Operation kRefundQuery{
    .route = "/refundQuery",
    .path = "/onlinePay/refundQuery",
    .page = "src/velmora_onlinequickpay/view/onlinepay/refundQuery.html",
    .name = "退款查询",
    .changesState = true,
    .answers = Inline::kGet,
    .requestIdHeader = true};
using RefundQuery = Op<QueryOrder, RefundOrderBack, kRefundQuery>;

}  // namespace ops

using Operations = std::tuple<ops::BindCard, ops::BindCardKaptcha, ops::BindCardConfirm,
                              ops::BindCardQuery, ops::UnbindCard, ops::ReceiptPayment, ops::Order,
                              ops::Query, ops::Refund, ops::RefundQuery>;

// The console's routes that run no signed exchange.
namespace routes {

// The index shows its page for every method and never runs an operation.
inline constexpr Operation kIndex{
    .route = "/", .page = "src/velmora_onlinequickpay/view/index.html", .answers = Inline::kAlways};
// The raw post tool: its page on GET, otherwise one unsigned POST anywhere.
inline constexpr Operation kPost{.route = "/post",
                                 .page = "src/velmora/view/post.html",
                                 .name = "原始报文发送",
                                 .changesState = true,
                                 .answers = Inline::kGet};
// Every method on these goes to its handler.
inline constexpr Operation kNotify{.route = "/notify", .name = "支付通知", .anyHost = true};
inline constexpr Operation kRefundNotify{
    .route = "/refundNotify", .name = "退款通知", .anyHost = true};
inline constexpr Operation kCallback{.route = "/callback", .name = "支付回跳", .anyHost = true};

}  // namespace routes

// Every row: the signed operations in table order, then the other routes.
inline constexpr auto kRoutes = []<class... Op>(std::tuple<Op...>*) {
  constexpr std::array others{routes::kIndex, routes::kPost, routes::kNotify, routes::kRefundNotify,
                              routes::kCallback};
  std::array<Operation, sizeof...(Op) + others.size()> all{Op::info...};
  std::copy(others.begin(), others.end(), all.begin() + sizeof...(Op));
  return all;
}(static_cast<Operations*>(nullptr));

// A route is one row's: the table, the guard and the journal key on it.
static_assert([] {
  for (std::size_t i = 0; i < kRoutes.size(); ++i)
    for (std::size_t j = i + 1; j < kRoutes.size(); ++j)
      if (kRoutes[i].route == kRoutes[j].route) return false;
  return true;
}());

// The row of a console route; nullptr when no row has it.
constexpr const Operation* RouteAt(std::string_view route) {
  for (const Operation& o : kRoutes)
    if (o.route == route) return &o;
  return nullptr;
}

// Calls f(Op{}) for every signed operation, in table order.
template <class F>
constexpr void ForEachOperation(F&& f) {
  std::apply([&](auto... op) { (f(op), ...); }, Operations{});
}

// Calls f(Op{}) for the operation with this gateway path; false when there
// is none.
template <class F>
bool WithOperationAt(std::string_view path, F&& f) {
  bool found = false;
  ForEachOperation([&](auto op) {
    if (!found && decltype(op)::info.path == path) {
      found = true;
      f(op);
    }
  });
  return found;
}

// A header can carry only a number the record has; a signed operation has a
// gateway path and a form page to post from.
template <class Op>
constexpr bool kRowFits = (!Op::info.requestIdHeader ||
                           requires(typename Op::Request r) { r.RequestId; }) &&
                          !Op::info.path.empty() && !Op::info.page.empty();
static_assert(std::apply([](auto... op) { return (kRowFits<decltype(op)> && ...); }, Operations{}));

// ---- Filling a request record from a form ----

namespace fill {

// The form key of the text field at path: the override's, else the last
// JSON key of the path. Empty: the field is read from no key.
std::string_view FormKeyOf(std::string_view path, std::string_view key,
                           std::span<const FormKey> formKeys);

template <Record T, class Lookup>
void Fill(T& record, const Lookup& lookup, std::span<const FormKey> formKeys,
          const std::string& prefix, base::Error& err) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::Member;
              if constexpr (std::is_same_v<M, std::string>) {
                // The signature is the exchange's to fill.
                if (prefix.empty() && f.key() == "hmac") return;
                const std::string path = prefix + std::string(f.key());
                std::string_view key = FormKeyOf(path, f.key(), formKeys);
                if (!key.empty()) record.*f.member = lookup(key);
              } else if constexpr (codec::IsList<M>::value) {
                // A list arrives as JSON text; what decodes is kept.
                base::Error e = DecodeProductDetails(lookup(f.key()), record.*f.member);
                if (e && !err) err = std::move(e);
              } else {
                Fill(record.*f.member, lookup, formKeys, prefix + std::string(f.key()) + ".", err);
              }
            }(),
            ...);
      },
      FieldsOf<T>());
}

}  // namespace fill

// Gives every field of record but hmac, in field order, the value
// lookup(form key) (the form's IsNull value): the form key is the field's
// JSON key unless formKeys says otherwise; a nested record's fields are
// looked up by their own keys; the product list is decoded from its key's
// JSON text. Returns the list's decoding error, if any; the rest is filled
// regardless.
template <Record T, class Lookup>
base::Error FillFromForm(T& record, const Lookup& lookup, std::span<const FormKey> formKeys = {}) {
  base::Error err;
  fill::Fill(record, lookup, formKeys, std::string(), err);
  return err;
}

}  // namespace models
