#pragma once
// JSON of the message records: one encoder and one decoder for all of them,
// both driven by the field tables in codec.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "models/models.hpp"

namespace models {

template <class T>
concept Record = std::is_same_v<T, ResponseObject> || std::is_same_v<T, BindCard> ||
    std::is_same_v<T, BindCardBack> || std::is_same_v<T, Kaptcha> ||
    std::is_same_v<T, KaptchaBack> || std::is_same_v<T, BindCardConfirm> ||
    std::is_same_v<T, BindCardConfirmBack> || std::is_same_v<T, BindCardQuery> ||
    std::is_same_v<T, BindCardQueryBack> || std::is_same_v<T, BindCardUnbind> ||
    std::is_same_v<T, BindCardUnbindBack> || std::is_same_v<T, ReceiptPayment> ||
    std::is_same_v<T, ReceiptPaymentBack> || std::is_same_v<T, PayOrder> ||
    std::is_same_v<T, ProductDetail> || std::is_same_v<T, Payer> ||
    std::is_same_v<T, PayOrderBacks> || std::is_same_v<T, QueryOrder> ||
    std::is_same_v<T, QueryOrderBack> || std::is_same_v<T, RefundOrder> ||
    std::is_same_v<T, RefundOrderBack>;

// Compact JSON object with every field in declaration order under its key,
// empty texts included; an answer's ResponseObject members come after its
// own. Payer nests as an object; ProductDetails is null when never filled
// and [] when filled with nothing. Texts use the wire escapes of
// utils::json::AppendString. Cannot fail.
template <Record T>
std::string Encode(const T& record);

// Decodes one JSON object into out. Members are applied in text order, so
// a later duplicate wins; a key matches the field with exactly that key,
// else one equal to it ignoring letter case. ResponseObject members match
// at the top level. Unknown members are ignored; null leaves a field as it
// was. A value of the wrong kind leaves its field as it was and is reported
// (the first such error is returned) while the other members are still
// decoded. Text that is not JSON, or JSON that is not an object, leaves out
// untouched and is an error; a top-level null is a no-op.
// out is filled, not cleared: pass a fresh record.
template <Record T>
base::Error Decode(std::string_view text, T& out);

// The order's "productDetails" form text as a list: "[]" gives an empty
// list, "null" no list; an array gives its elements, members of the wrong
// kind left empty and reported. Text that is not JSON (such as "error" for
// an absent form key) or is not an array leaves out untouched and is an
// error.
base::Error DecodeProductDetails(std::string_view text,
                                 std::optional<std::vector<ProductDetail>>& out);

}  // namespace models
