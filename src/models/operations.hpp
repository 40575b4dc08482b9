#pragma once
// The ten signed operations of the gateway, each stated once: the console's
// route, the gateway's path, the request and answer records, whether the
// "requestId" header carries the record's number, and the form keys that
// differ from the record's JSON keys. The console's handlers, the sandbox's
// dispatch and the tests all read this table.
//
// Operations are types (ops::BindCard, ...) so that code can be chosen by
// operation at compile time; Operations lists them, kOperations gives their
// descriptors as data. The two queries share a request record and the
// refund and its query an answer record, so an operation is named by its
// type, not by its records.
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

struct Operation {
  std::string_view route;  // the console's form route
  std::string_view path;   // appended to the gateway's origin
  bool requestIdHeader;    // the header carries the record's RequestId; else it goes out empty
  std::span<const FormKey> formKeys = {};
};

// A string literal as a template argument.
template <std::size_t N>
struct Text {
  char chars[N];
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

inline constexpr std::array<FormKey, 0> kJsonKeys{};

// One operation as a type, its descriptor in info.
template <Record Req, Record Back, Text route, Text path, bool requestIdHeader,
          const auto& formKeys = kJsonKeys>
struct Op {
  using Request = Req;
  using Answer = Back;
  static constexpr Operation info{route.view(), path.view(), requestIdHeader, formKeys};
};

// The payer's name has a form key of its own; its nationality none.
inline constexpr std::array kOrderFormKeys{FormKey{"payer.name", "payerName"},
                                           FormKey{"payer.nationality", ""}};

namespace ops {

// Card binding, the verification code for it, its confirmation, its query
// and its release; the receipt payment completes a protocol payment with
// its code (its record's requestId travels only inside the record).
using BindCard = Op<models::BindCard, BindCardBack, "/bindCard", "/cashier/bindcard/submit", false>;
using BindCardKaptcha =
    Op<Kaptcha, KaptchaBack, "/bindCardKaptcha", "/cashier/bindcard/getKaptcha", false>;
using BindCardConfirm = Op<models::BindCardConfirm, BindCardConfirmBack, "/bindCardConfirm",
                           "/cashier/bindcard/confirm", false>;
using BindCardQuery = Op<models::BindCardQuery, BindCardQueryBack, "/bindCardQuery",
                         "/cashier/bindcard/query", false>;
using UnbindCard =
    Op<BindCardUnbind, BindCardUnbindBack, "/unbindCard", "/cashier/bindcard/unbind", false>;
using ReceiptPayment = Op<models::ReceiptPayment, ReceiptPaymentBack, "/receiptPayment",
                          "/cashier/receipt/payment", false>;
// The payment order, the order query, the refund and the refund query.
using Order = Op<PayOrder, PayOrderBacks, "/order", "/onlinePay/order", true, kOrderFormKeys>;
using Query = Op<QueryOrder, QueryOrderBack, "/query", "/onlinePay/query", true>;
using Refund = Op<RefundOrder, RefundOrderBack, "/refund", "/onlinePay/refund", true>;
using RefundQuery = Op<QueryOrder, RefundOrderBack, "/refundQuery", "/onlinePay/refundQuery", true>;

}  // namespace ops

using Operations = std::tuple<ops::BindCard, ops::BindCardKaptcha, ops::BindCardConfirm,
                              ops::BindCardQuery, ops::UnbindCard, ops::ReceiptPayment, ops::Order,
                              ops::Query, ops::Refund, ops::RefundQuery>;

inline constexpr auto kOperations = []<class... Op>(std::tuple<Op...>*) {
  return std::array<Operation, sizeof...(Op)>{Op::info...};
}(static_cast<Operations*>(nullptr));

// Calls f(Op{}) for every operation, in table order.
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

// A header can carry only a number the record has.
template <class Op>
constexpr bool kHeaderFits = !Op::info.requestIdHeader || requires(typename Op::Request r) {
  r.RequestId;
};
static_assert(std::apply([](auto... op) { return (kHeaderFits<decltype(op)> && ...); },
                         Operations{}));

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
