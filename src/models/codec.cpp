#include "models/codec.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "utils/json.hpp"

namespace models {
namespace {

using utils::json::Kind;
using utils::json::Value;
using List = std::optional<std::vector<ProductDetail>>;

// ---- Field tables: JSON key and member, in wire order ----

// A JSON key kept as the member prefix ,"key": so that encoding appends it
// in one piece. N counts the literal's terminating NUL.
template <std::size_t N>
struct Key {
  char text[N + 3] = {};
  constexpr Key(const char (&key)[N]) {
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) text[2 + i] = key[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
  constexpr std::string_view name() const { return {text + 2, N - 1}; }
  constexpr std::string_view prefix(bool first) const {
    return first ? std::string_view(text + 1, N + 2) : std::string_view(text, N + 3);
  }
};

template <class C, class M, std::size_t N>
struct Field {
  Key<N> key;
  M C::*member;
};

template <class C, class M, std::size_t N>
constexpr Field<C, M, N> F(const char (&key)[N], M C::*member) {
  return {Key<N>(key), member};
}

template <class T>
struct Desc;

template <>
struct Desc<ResponseObject> {
  static constexpr std::string_view name = "ResponseObject";
  static constexpr auto fields =
      std::make_tuple(F("hmac", &ResponseObject::Hmac), F("status", &ResponseObject::Status),
                      F("code", &ResponseObject::Code), F("cause", &ResponseObject::Cause),
                      F("error", &ResponseObject::Error), F("errorMsg", &ResponseObject::ErrorMsg));
};

// An answer's own fields followed by the status block. The block's member
// pointers are of ResponseObject and apply to the derived answer as they are.
template <class... Fs>
constexpr auto Answer(Fs... own) {
  return std::tuple_cat(std::make_tuple(own...), Desc<ResponseObject>::fields);
}

template <>
struct Desc<BindCard> {
  static constexpr std::string_view name = "BindCard";
  static constexpr auto fields = std::make_tuple(
      F("merchantId", &BindCard::MerchantId), F("merchantUserId", &BindCard::MerchantUserId),
      F("phoneNumber", &BindCard::PhoneNumber), F("bankCardNumber", &BindCard::BankCardNumber),
      F("name", &BindCard::Name), F("idCardNum", &BindCard::IdCardNum),
      F("validTerm", &BindCard::ValidTerm), F("bankCardCvv", &BindCard::BankCardCvv),
      F("hmac", &BindCard::Hmac));
};

template <>
struct Desc<BindCardBack> {
  static constexpr std::string_view name = "BindCardBack";
  static constexpr auto fields =
      Answer(F("merchantId", &BindCardBack::MerchantId),
             F("merchantUserId", &BindCardBack::MerchantUserId),
             F("bankCardNumber", &BindCardBack::BankCardNumber), F("name", &BindCardBack::Name),
             F("bindCardId", &BindCardBack::BindCardId), F("bindStatus", &BindCardBack::BindStatus),
             F("cardType", &BindCardBack::CardType), F("bankCode", &BindCardBack::BankCode));
};

template <>
struct Desc<Kaptcha> {
  static constexpr std::string_view name = "Kaptcha";
  static constexpr auto fields =
      std::make_tuple(F("merchantId", &Kaptcha::MerchantId), F("bindCardId", &Kaptcha::BindCardId),
                      F("hmac", &Kaptcha::Hmac));
};

template <>
struct Desc<KaptchaBack> {
  static constexpr std::string_view name = "KaptchaBack";
  static constexpr auto fields =
      Answer(F("merchantId", &KaptchaBack::MerchantId), F("bindCardId", &KaptchaBack::BindCardId));
};

template <>
struct Desc<BindCardConfirm> {
  static constexpr std::string_view name = "BindCardConfirm";
  static constexpr auto fields = std::make_tuple(
      F("merchantId", &BindCardConfirm::MerchantId),
      F("merchantUserId", &BindCardConfirm::MerchantUserId),
      F("bindCardId", &BindCardConfirm::BindCardId),
      F("kaptchaCode", &BindCardConfirm::KaptchaCode), F("hmac", &BindCardConfirm::Hmac));
};

template <>
struct Desc<BindCardConfirmBack> {
  static constexpr std::string_view name = "BindCardConfirmBack";
  static constexpr auto fields = Answer(F("merchantId", &BindCardConfirmBack::MerchantId),
                                        F("merchantUserId", &BindCardConfirmBack::MerchantUserId),
                                        F("bindCardId", &BindCardConfirmBack::BindCardId),
                                        F("bindStatus", &BindCardConfirmBack::BindStatus));
};

template <>
struct Desc<BindCardQuery> {
  static constexpr std::string_view name = "BindCardQuery";
  static constexpr auto fields =
      std::make_tuple(F("merchantId", &BindCardQuery::MerchantId),
                      F("merchantUserId", &BindCardQuery::MerchantUserId),
                      F("bindCardId", &BindCardQuery::BindCardId), F("hmac", &BindCardQuery::Hmac));
};

template <>
struct Desc<BindCardQueryBack> {
  static constexpr std::string_view name = "BindCardQueryBack";
  static constexpr auto fields = Answer(
      F("merchantId", &BindCardQueryBack::MerchantId),
      F("merchantUserId", &BindCardQueryBack::MerchantUserId),
      F("bankCardNumber", &BindCardQueryBack::BankCardNumber), F("name", &BindCardQueryBack::Name),
      F("bindCardId", &BindCardQueryBack::BindCardId),
      F("bindStatus", &BindCardQueryBack::BindStatus), F("cardType", &BindCardQueryBack::CardType),
      F("bankCode", &BindCardQueryBack::BankCode));
};

template <>
struct Desc<BindCardUnbind> {
  static constexpr std::string_view name = "BindCardUnbind";
  static constexpr auto fields = std::make_tuple(
      F("merchantId", &BindCardUnbind::MerchantId),
      F("merchantUserId", &BindCardUnbind::MerchantUserId),
      F("bindCardId", &BindCardUnbind::BindCardId), F("hmac", &BindCardUnbind::Hmac));
};

template <>
struct Desc<BindCardUnbindBack> {
  static constexpr std::string_view name = "BindCardUnbindBack";
  static constexpr auto fields =
      Answer(F("merchantId", &BindCardUnbindBack::MerchantId),
             F("merchantUserId", &BindCardUnbindBack::MerchantUserId),
             F("bankCardNumber", &BindCardUnbindBack::BankCardNumber),
             F("name", &BindCardUnbindBack::Name), F("bindCardId", &BindCardUnbindBack::BindCardId),
             F("bindStatus", &BindCardUnbindBack::BindStatus));
};

template <>
struct Desc<ReceiptPayment> {
  static constexpr std::string_view name = "ReceiptPayment";
  static constexpr auto fields = std::make_tuple(
      F("merchantId", &ReceiptPayment::MerchantId), F("requestId", &ReceiptPayment::RequestId),
      F("paymentOrderId", &ReceiptPayment::PaymentOrderId),
      F("kaptchaCode", &ReceiptPayment::KaptchaCode), F("hmac", &ReceiptPayment::Hmac));
};

template <>
struct Desc<ReceiptPaymentBack> {
  static constexpr std::string_view name = "ReceiptPaymentBack";
  static constexpr auto fields = Answer(F("merchantId", &ReceiptPaymentBack::MerchantId),
                                        F("requestId", &ReceiptPaymentBack::RequestId),
                                        F("paymentOrderId", &ReceiptPaymentBack::PaymentOrderId));
};

template <>
struct Desc<ProductDetail> {
  static constexpr std::string_view name = "ProductDetail";
  static constexpr auto fields =
      std::make_tuple(F("name", &ProductDetail::Name), F("quantity", &ProductDetail::Quantity),
                      F("amount", &ProductDetail::Amount), F("receiver", &ProductDetail::Receiver),
                      F("description", &ProductDetail::Description));
};

template <>
struct Desc<Payer> {
  static constexpr std::string_view name = "Payer";
  static constexpr auto fields = std::make_tuple(
      F("name", &Payer::Name), F("idType", &Payer::IdType), F("idNum", &Payer::IdNum),
      F("bankCardNum", &Payer::BankCardNum), F("phoneNum", &Payer::PhoneNum),
      F("email", &Payer::Email), F("nationality", &Payer::Nationality));
};

template <>
struct Desc<PayOrder> {
  static constexpr std::string_view name = "PayOrder";
  static constexpr auto fields = std::make_tuple(
      F("merchantId", &PayOrder::MerchantId), F("orderAmount", &PayOrder::OrderAmount),
      F("orderCurrency", &PayOrder::OrderCurrency), F("requestId", &PayOrder::RequestId),
      F("notifyUrl", &PayOrder::NotifyUrl), F("callbackUrl", &PayOrder::CallbackUrl),
      F("remark", &PayOrder::Remark), F("paymentModeCode", &PayOrder::PaymentModeCode),
      F("productDetails", &PayOrder::ProductDetails), F("payer", &PayOrder::Payer),
      F("cashierVersion", &PayOrder::CashierVersion), F("forUse", &PayOrder::ForUse),
      F("merchantUserId", &PayOrder::MerchantUserId), F("bindCardId", &PayOrder::BindCardId),
      F("clientIp", &PayOrder::ClientIp), F("timeout", &PayOrder::Timeout),
      F("authCode", &PayOrder::AuthCode), F("openId", &PayOrder::OpenId),
      F("appId", &PayOrder::AppId), F("hmac", &PayOrder::Hmac));
};

template <>
struct Desc<PayOrderBacks> {
  static constexpr std::string_view name = "PayOrderBacks";
  static constexpr auto fields = Answer(
      F("merchantId", &PayOrderBacks::MerchantId), F("requestId", &PayOrderBacks::RequestId),
      F("redirectUrl", &PayOrderBacks::RedirectUrl), F("scanCode", &PayOrderBacks::ScanCode),
      F("appParams", &PayOrderBacks::AppParams), F("jsString", &PayOrderBacks::JsString),
      F("paymentOrderId", &PayOrderBacks::PaymentOrderId),
      F("needKaptcha", &PayOrderBacks::NeedKaptcha), F("cardType", &PayOrderBacks::CardType));
};

template <>
struct Desc<QueryOrder> {
  static constexpr std::string_view name = "QueryOrder";
  static constexpr auto fields =
      std::make_tuple(F("merchantId", &QueryOrder::MerchantId),
                      F("requestId", &QueryOrder::RequestId), F("hmac", &QueryOrder::Hmac));
};

template <>
struct Desc<QueryOrderBack> {
  static constexpr std::string_view name = "QueryOrderBack";
  static constexpr auto fields = Answer(
      F("merchantId", &QueryOrderBack::MerchantId), F("requestId", &QueryOrderBack::RequestId),
      F("serialNumber", &QueryOrderBack::SerialNumber),
      F("totalRefundCount", &QueryOrderBack::TotalRefundCount),
      F("totalRefundAmount", &QueryOrderBack::TotalRefundAmount),
      F("orderCurrency", &QueryOrderBack::OrderCurrency),
      F("orderAmount", &QueryOrderBack::OrderAmount),
      F("completeDateTime", &QueryOrderBack::CompleteDateTime),
      F("clearingOrg", &QueryOrderBack::ClearingOrg),
      F("paymentModeAlias", &QueryOrderBack::PaymentModeAlias),
      F("realBankSerialNumber", &QueryOrderBack::RealBankSerialNumber),
      F("bindCardId", &QueryOrderBack::BindCardId), F("remark", &QueryOrderBack::Remark));
};

template <>
struct Desc<RefundOrder> {
  static constexpr std::string_view name = "RefundOrder";
  static constexpr auto fields =
      std::make_tuple(F("merchantId", &RefundOrder::MerchantId),
                      F("requestId", &RefundOrder::RequestId), F("amount", &RefundOrder::Amount),
                      F("orderId", &RefundOrder::OrderId), F("notifyUrl", &RefundOrder::NotifyUrl),
                      F("remark", &RefundOrder::Remark), F("hmac", &RefundOrder::Hmac));
};

template <>
struct Desc<RefundOrderBack> {
  static constexpr std::string_view name = "RefundOrderBack";
  static constexpr auto fields = Answer(
      F("merchantId", &RefundOrderBack::MerchantId), F("requestId", &RefundOrderBack::RequestId),
      F("serialNumber", &RefundOrderBack::SerialNumber), F("amount", &RefundOrderBack::Amount),
      F("currency", &RefundOrderBack::Currency),
      F("completeDateTime", &RefundOrderBack::CompleteDateTime));
};

template <class T>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(Desc<T>::fields)>>;

template <class T>
constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key.name()...}; },
    Desc<T>::fields);

// ---- Encoding ----

template <class T>
std::size_t SizeHint(const T& record);

template <class M>
std::size_t ValueSizeHint(const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return v.size() + 2;
  } else if constexpr (std::is_same_v<M, List>) {
    if (!v) return 4;
    std::size_t n = 2;
    for (const auto& e : *v) n += SizeHint(e) + 1;
    return n;
  } else {
    return SizeHint(v);
  }
}

template <class T>
std::size_t SizeHint(const T& record) {
  return std::apply(
      [&](const auto&... f) {
        return (std::size_t{2} + ... + (f.key.name().size() + 4 + ValueSizeHint(record.*f.member)));
      },
      Desc<T>::fields);
}

template <class T>
void AppendRecord(std::string& out, const T& record);

template <class M>
void AppendValue(std::string& out, const M& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    utils::json::AppendString(out, v);
  } else if constexpr (std::is_same_v<M, List>) {
    if (!v) {
      out += "null";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (i) out.push_back(',');
      AppendRecord(out, (*v)[i]);
    }
    out.push_back(']');
  } else {
    AppendRecord(out, v);
  }
}

template <class T>
void AppendRecord(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        // Keys are plain ASCII identifiers and need no escaping.
        ((out.append(f.key.prefix(first)), first = false, AppendValue(out, record.*f.member)), ...);
      },
      Desc<T>::fields);
  out.push_back('}');
}

// ---- Decoding ----

// Where a value sits, for the error text; built only when an error is kept.
struct Path {
  const Path* up = nullptr;
  std::string_view key;  // empty for an array element and for the root
  std::size_t index = 0;
};

std::string PathText(const Path& p) {
  std::string s = p.up ? PathText(*p.up) : std::string();
  if (!p.up) {
    s.append(p.key);
  } else if (p.key.empty()) {
    s.append("[").append(std::to_string(p.index)).append("]");
  } else {
    s.append(".").append(p.key);
  }
  return s;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

// Keeps the first error only: it names the member that went wrong first,
// and the rest of the answer is still decoded.
void TypeError(base::Error& err, Kind got, const Path& at, std::string_view type) {
  if (err) return;
  std::string msg = "json: cannot unmarshal ";
  msg.append(KindName(got));
  if (at.up) {
    msg.append(" into field ").append(PathText(at));
  } else {
    msg.append(" into value");
  }
  msg.append(" of type ").append(type);
  err = base::Error(std::move(msg));
}

template <class M>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, List>) {
    return "[]models.ProductDetail";
  } else if constexpr (std::is_same_v<M, Payer>) {
    return "models.Payer";
  } else if constexpr (std::is_same_v<M, ProductDetail>) {
    return "models.ProductDetail";
  } else {
    return "models.record";
  }
}

// Equal but for letter case: ASCII letters fold, and so do U+017F (long s)
// and U+212A (Kelvin sign), which simple case folding maps to 's' and 'k'.
// want is one of our ASCII keys.
bool FoldEqual(std::string_view got, std::string_view want) {
  auto lower = [](unsigned char c) -> unsigned char {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
  };
  std::size_t i = 0, j = 0;
  while (i < got.size() && j < want.size()) {
    const unsigned char c = static_cast<unsigned char>(got[i]);
    const unsigned char w = lower(static_cast<unsigned char>(want[j]));
    if (c < 0x80) {
      if (lower(c) != w) return false;
      ++i;
    } else if (w == 's' && got.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && got.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == got.size() && j == want.size();
}

template <class T>
std::size_t FieldIndex(std::string_view key) {
  const auto& keys = kKeys<T>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (FoldEqual(key, keys[i])) return i;
  }
  return keys.size();
}

template <class T>
void DecodeObject(Value& obj, T& out, const Path& at, base::Error& err);

template <class M>
void DecodeValue(Value& v, M& field, const Path& at, base::Error& err) {
  if constexpr (std::is_same_v<M, List>) {
    // null clears the list; any other non-array is refused.
    if (v.kind == Kind::Null) {
      field.reset();
      return;
    }
    if (v.kind != Kind::Array) {
      TypeError(err, v.kind, at, TypeName<M>());
      return;
    }
    if (!field) field.emplace();
    // Elements already present are decoded into, like the fields of a
    // record; the list ends up as long as the array.
    field->resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      DecodeValue(v.items[i], (*field)[i], Path{&at, {}, i}, err);
    }
  } else {
    if (v.kind == Kind::Null) return;
    if constexpr (std::is_same_v<M, std::string>) {
      if (v.kind == Kind::String) {
        field = std::move(v.text);
        return;
      }
    } else {
      if (v.kind == Kind::Object) {
        DecodeObject(v, field, at, err);
        return;
      }
    }
    TypeError(err, v.kind, at, TypeName<M>());
  }
}

template <class T, std::size_t... I>
void DecodeField(std::size_t index, Value& v, T& out, const Path& at, base::Error& err,
                 std::index_sequence<I...>) {
  (void)((index == I ? (DecodeValue(v, out.*std::get<I>(Desc<T>::fields).member,
                                    Path{&at, std::get<I>(Desc<T>::fields).key.name(), 0}, err),
                        true)
                     : false) ||
         ...);
}

template <class T>
void DecodeObject(Value& obj, T& out, const Path& at, base::Error& err) {
  for (auto& [key, value] : obj.members) {
    const std::size_t index = FieldIndex<T>(key);
    if (index < kFieldCount<T>) {
      DecodeField(index, value, out, at, err, std::make_index_sequence<kFieldCount<T>>{});
    }
  }
}

}  // namespace

template <Record T>
std::string Encode(const T& record) {
  std::string out;
  out.reserve(SizeHint(record) + 16);
  AppendRecord(out, record);
  return out;
}

template <Record T>
base::Error Decode(std::string_view text, T& out) {
  Value root;
  if (base::Error e = utils::json::Parse(text, root)) return e;
  base::Error err;
  const Path at{nullptr, Desc<T>::name, 0};
  if (root.kind == Kind::Object) {
    DecodeObject(root, out, at, err);
  } else if (root.kind != Kind::Null) {
    std::string type = "models.";
    type.append(Desc<T>::name);
    TypeError(err, root.kind, at, type);
  }
  return err;
}

base::Error DecodeProductDetails(std::string_view text, List& out) {
  Value root;
  if (base::Error e = utils::json::Parse(text, root)) return e;
  base::Error err;
  DecodeValue(root, out, Path{nullptr, "productDetails", 0}, err);
  return err;
}

#define QP_MODELS_INSTANTIATE(T)            \
  template std::string Encode<T>(const T&); \
  template base::Error Decode<T>(std::string_view, T&);

QP_MODELS_INSTANTIATE(ResponseObject)
QP_MODELS_INSTANTIATE(BindCard)
QP_MODELS_INSTANTIATE(BindCardBack)
QP_MODELS_INSTANTIATE(Kaptcha)
QP_MODELS_INSTANTIATE(KaptchaBack)
QP_MODELS_INSTANTIATE(BindCardConfirm)
QP_MODELS_INSTANTIATE(BindCardConfirmBack)
QP_MODELS_INSTANTIATE(BindCardQuery)
QP_MODELS_INSTANTIATE(BindCardQueryBack)
QP_MODELS_INSTANTIATE(BindCardUnbind)
QP_MODELS_INSTANTIATE(BindCardUnbindBack)
QP_MODELS_INSTANTIATE(ReceiptPayment)
QP_MODELS_INSTANTIATE(ReceiptPaymentBack)
QP_MODELS_INSTANTIATE(PayOrder)
QP_MODELS_INSTANTIATE(ProductDetail)
QP_MODELS_INSTANTIATE(Payer)
QP_MODELS_INSTANTIATE(PayOrderBacks)
QP_MODELS_INSTANTIATE(QueryOrder)
QP_MODELS_INSTANTIATE(QueryOrderBack)
QP_MODELS_INSTANTIATE(RefundOrder)
QP_MODELS_INSTANTIATE(RefundOrderBack)

#undef QP_MODELS_INSTANTIATE

}  // namespace models
