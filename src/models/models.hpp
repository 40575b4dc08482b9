#pragma once
// The message records of the gateway interface. They carry no behaviour: an
// operation fills a request record from its form, and the decrypted answer is
// decoded into a fresh answer record (codec.hpp). Members are listed in the
// order of the JSON on the wire, which the gateway signs over, each beside
// its JSON key (record.hpp); do not reorder them.
//
// Answer records derive from ResponseObject so that its fields read as the
// answer's own (back.Status, back.Hmac). On the wire its members come last,
// after the record's own, at the top level of the answer object.
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"

namespace models {

// One member to a line: the records read as the tables they are.
// clang-format off

// The status block that ends every answer.
QP_RECORD(ResponseObject,
          (Hmac, "hmac")
          (Status, "status")
          (Code, "code")
          (Cause, "cause")
          (Error, "error")
          (ErrorMsg, "errorMsg"));

// ---- Card binding and receipt ----

QP_RECORD(BindCard,
          (MerchantId, "merchantId")
          (MerchantUserId, "merchantUserId")
          (PhoneNumber, "phoneNumber")
          (BankCardNumber, "bankCardNumber")
          (Name, "name")
          (IdCardNum, "idCardNum")
          (ValidTerm, "validTerm")
          (BankCardCvv, "bankCardCvv")
          (Hmac, "hmac"));

// A binding as the answers of the binding, its query and its release show it.
#define QP_FIELDS_BINDING           \
  (MerchantId, "merchantId")         \
  (MerchantUserId, "merchantUserId") \
  (BankCardNumber, "bankCardNumber") \
  (Name, "name")                     \
  (BindCardId, "bindCardId")         \
  (BindStatus, "bindStatus")
#define QP_FIELDS_CARD_KIND         \
  (CardType, "cardType")             \
  (BankCode, "bankCode")

QP_ANSWER(BindCardBack, QP_FIELDS_BINDING QP_FIELDS_CARD_KIND);

QP_RECORD(Kaptcha,
          (MerchantId, "merchantId")
          (BindCardId, "bindCardId")
          (Hmac, "hmac"));

QP_ANSWER(KaptchaBack,
          (MerchantId, "merchantId")
          (BindCardId, "bindCardId"));

// The binding that a request names.
#define QP_FIELDS_CARD_REF          \
  (MerchantId, "merchantId")         \
  (MerchantUserId, "merchantUserId") \
  (BindCardId, "bindCardId")

QP_RECORD(BindCardConfirm, QP_FIELDS_CARD_REF (KaptchaCode, "kaptchaCode") (Hmac, "hmac"));

QP_ANSWER(BindCardConfirmBack, QP_FIELDS_CARD_REF (BindStatus, "bindStatus"));

QP_RECORD(BindCardQuery, QP_FIELDS_CARD_REF (Hmac, "hmac"));

QP_ANSWER(BindCardQueryBack, QP_FIELDS_BINDING QP_FIELDS_CARD_KIND);

QP_RECORD(BindCardUnbind, QP_FIELDS_CARD_REF (Hmac, "hmac"));

QP_ANSWER(BindCardUnbindBack, QP_FIELDS_BINDING);

QP_RECORD(ReceiptPayment,
          (MerchantId, "merchantId")
          (RequestId, "requestId")
          (PaymentOrderId, "paymentOrderId")
          (KaptchaCode, "kaptchaCode")
          (Hmac, "hmac"));

QP_ANSWER(ReceiptPaymentBack,
          (MerchantId, "merchantId")
          (RequestId, "requestId")
          (PaymentOrderId, "paymentOrderId"));

#undef QP_FIELDS_BINDING
#undef QP_FIELDS_CARD_KIND
#undef QP_FIELDS_CARD_REF

// ---- Payment order ----

// One line of goods of an order.
QP_RECORD(ProductDetail,
          (Name, "name")
          (Quantity, "quantity")
          (Amount, "amount")
          (Receiver, "receiver")
          (Description, "description"));

// The paying person of an order. Nationality is never filled from the form
// but always travels, empty.
QP_RECORD(Payer,
          (Name, "name")
          (IdType, "idType")
          (IdNum, "idNum")
          (BankCardNum, "bankCardNum")
          (PhoneNum, "phoneNum")
          (Email, "email")
          (Nationality, "nationality"));

// A list that was never filled travels as null, a filled empty one as [].
using ProductList = std::optional<std::vector<ProductDetail>>;

QP_RECORD(PayOrder,
          (MerchantId, "merchantId")
          (OrderAmount, "orderAmount")
          (OrderCurrency, "orderCurrency")
          (RequestId, "requestId")
          (NotifyUrl, "notifyUrl")
          (CallbackUrl, "callbackUrl")
          (Remark, "remark")
          (PaymentModeCode, "paymentModeCode")
          (ProductDetails, "productDetails", ProductList)
          (Payer, "payer", models::Payer)
          (CashierVersion, "cashierVersion")
          (ForUse, "forUse")
          (MerchantUserId, "merchantUserId")
          (BindCardId, "bindCardId")
          (ClientIp, "clientIp")
          (Timeout, "timeout")
          (AuthCode, "authCode")
          (OpenId, "openId")
          (AppId, "appId")
          (Hmac, "hmac"));

// Answer to PayOrder, and the content of the payment notification.
QP_ANSWER(PayOrderBacks,
          (MerchantId, "merchantId")
          (RequestId, "requestId")
          (RedirectUrl, "redirectUrl")
          (ScanCode, "scanCode")
          (AppParams, "appParams")
          (JsString, "jsString")
          (PaymentOrderId, "paymentOrderId")
          (NeedKaptcha, "needKaptcha")
          (CardType, "cardType"));

// ---- Order query and refund ----

// Request of the order query and of the refund query.
QP_RECORD(QueryOrder,
          (MerchantId, "merchantId")
          (RequestId, "requestId")
          (Hmac, "hmac"));

QP_ANSWER(QueryOrderBack,
          (MerchantId, "merchantId")
          (RequestId, "requestId")
          (SerialNumber, "serialNumber")
          (TotalRefundCount, "totalRefundCount")
          (TotalRefundAmount, "totalRefundAmount")
          (OrderCurrency, "orderCurrency")
          (OrderAmount, "orderAmount")
          (CompleteDateTime, "completeDateTime")
          (ClearingOrg, "clearingOrg")
          (PaymentModeAlias, "paymentModeAlias")
          (RealBankSerialNumber, "realBankSerialNumber")
          (BindCardId, "bindCardId")
          (Remark, "remark"));

QP_RECORD(RefundOrder,
          (MerchantId, "merchantId")
          (RequestId, "requestId")
          (Amount, "amount")
          (OrderId, "orderId")
          (NotifyUrl, "notifyUrl")
          (Remark, "remark")
          (Hmac, "hmac"));

// Answer to the refund and to the refund query, and the content of the
// refund notification.
QP_ANSWER(RefundOrderBack,
          (MerchantId, "merchantId")
          (RequestId, "requestId")
          (SerialNumber, "serialNumber")
          (Amount, "amount")
          (Currency, "currency")
          (CompleteDateTime, "completeDateTime"));

// clang-format on

}  // namespace models
