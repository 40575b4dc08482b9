#pragma once
// The message records of the gateway interface. They carry no behaviour: an
// operation fills a request record from its form, and the decrypted answer is
// decoded into a fresh answer record (codec.hpp). Field order is the member
// order of the JSON on the wire, which the gateway signs over, so do not
// reorder fields; the JSON keys live in the field tables of codec.cpp.
//
// Answer records derive from ResponseObject so that its fields read as the
// answer's own (back.Status, back.Hmac). On the wire its members come last,
// after the record's own, at the top level of the answer object.
#include <optional>
#include <string>
#include <vector>

namespace models {

// The status block that ends every answer.
struct ResponseObject {
  std::string Hmac;      // "hmac"
  std::string Status;    // "status"
  std::string Code;      // "code"
  std::string Cause;     // "cause"
  std::string Error;     // "error"
  std::string ErrorMsg;  // "errorMsg"
};

// ---- Card binding and receipt ----

struct BindCard {
  std::string MerchantId;      // "merchantId"
  std::string MerchantUserId;  // "merchantUserId"
  std::string PhoneNumber;     // "phoneNumber"
  std::string BankCardNumber;  // "bankCardNumber"
  std::string Name;            // "name"
  std::string IdCardNum;       // "idCardNum"
  std::string ValidTerm;       // "validTerm"
  std::string BankCardCvv;     // "bankCardCvv"
  std::string Hmac;            // "hmac"
};

struct BindCardBack : ResponseObject {
  std::string MerchantId;      // "merchantId"
  std::string MerchantUserId;  // "merchantUserId"
  std::string BankCardNumber;  // "bankCardNumber"
  std::string Name;            // "name"
  std::string BindCardId;      // "bindCardId"
  std::string BindStatus;      // "bindStatus"
  std::string CardType;        // "cardType"
  std::string BankCode;        // "bankCode"
};

struct Kaptcha {
  std::string MerchantId;  // "merchantId"
  std::string BindCardId;  // "bindCardId"
  std::string Hmac;        // "hmac"
};

struct KaptchaBack : ResponseObject {
  std::string MerchantId;  // "merchantId"
  std::string BindCardId;  // "bindCardId"
};

struct BindCardConfirm {
  std::string MerchantId;      // "merchantId"
  std::string MerchantUserId;  // "merchantUserId"
  std::string BindCardId;      // "bindCardId"
  std::string KaptchaCode;     // "kaptchaCode"
  std::string Hmac;            // "hmac"
};

struct BindCardConfirmBack : ResponseObject {
  std::string MerchantId;      // "merchantId"
  std::string MerchantUserId;  // "merchantUserId"
  std::string BindCardId;      // "bindCardId"
  std::string BindStatus;      // "bindStatus"
};

struct BindCardQuery {
  std::string MerchantId;      // "merchantId"
  std::string MerchantUserId;  // "merchantUserId"
  std::string BindCardId;      // "bindCardId"
  std::string Hmac;            // "hmac"
};

struct BindCardQueryBack : ResponseObject {
  std::string MerchantId;      // "merchantId"
  std::string MerchantUserId;  // "merchantUserId"
  std::string BankCardNumber;  // "bankCardNumber"
  std::string Name;            // "name"
  std::string BindCardId;      // "bindCardId"
  std::string BindStatus;      // "bindStatus"
  std::string CardType;        // "cardType"
  std::string BankCode;        // "bankCode"
};

struct BindCardUnbind {
  std::string MerchantId;      // "merchantId"
  std::string MerchantUserId;  // "merchantUserId"
  std::string BindCardId;      // "bindCardId"
  std::string Hmac;            // "hmac"
};

struct BindCardUnbindBack : ResponseObject {
  std::string MerchantId;      // "merchantId"
  std::string MerchantUserId;  // "merchantUserId"
  std::string BankCardNumber;  // "bankCardNumber"
  std::string Name;            // "name"
  std::string BindCardId;      // "bindCardId"
  std::string BindStatus;      // "bindStatus"
};

struct ReceiptPayment {
  std::string MerchantId;      // "merchantId"
  std::string RequestId;       // "requestId"
  std::string PaymentOrderId;  // "paymentOrderId"
  std::string KaptchaCode;     // "kaptchaCode"
  std::string Hmac;            // "hmac"
};

struct ReceiptPaymentBack : ResponseObject {
  std::string MerchantId;      // "merchantId"
  std::string RequestId;       // "requestId"
  std::string PaymentOrderId;  // "paymentOrderId"
};

// ---- Payment order ----

// One line of goods of an order.
struct ProductDetail {
  std::string Name;         // "name"
  std::string Quantity;     // "quantity"
  std::string Amount;       // "amount"
  std::string Receiver;     // "receiver"
  std::string Description;  // "description"
};

// The paying person of an order. Nationality is never filled from the form
// but always travels, empty.
struct Payer {
  std::string Name;         // "name"
  std::string IdType;       // "idType"
  std::string IdNum;        // "idNum"
  std::string BankCardNum;  // "bankCardNum"
  std::string PhoneNum;     // "phoneNum"
  std::string Email;        // "email"
  std::string Nationality;  // "nationality"
};

struct PayOrder {
  std::string MerchantId;       // "merchantId"
  std::string OrderAmount;      // "orderAmount"
  std::string OrderCurrency;    // "orderCurrency"
  std::string RequestId;        // "requestId"
  std::string NotifyUrl;        // "notifyUrl"
  std::string CallbackUrl;      // "callbackUrl"
  std::string Remark;           // "remark"
  std::string PaymentModeCode;  // "paymentModeCode"
  // A list that was never filled travels as null, a filled empty one as [].
  std::optional<std::vector<ProductDetail>> ProductDetails;  // "productDetails"
  models::Payer Payer;                                       // "payer"
  std::string CashierVersion;                                // "cashierVersion"
  std::string ForUse;                                        // "forUse"
  std::string MerchantUserId;                                // "merchantUserId"
  std::string BindCardId;                                    // "bindCardId"
  std::string ClientIp;                                      // "clientIp"
  std::string Timeout;                                       // "timeout"
  std::string AuthCode;                                      // "authCode"
  std::string OpenId;                                        // "openId"
  std::string AppId;                                         // "appId"
  std::string Hmac;                                          // "hmac"
};

// Answer to PayOrder, and the content of the payment notification.
struct PayOrderBacks : ResponseObject {
  std::string MerchantId;      // "merchantId"
  std::string RequestId;       // "requestId"
  std::string RedirectUrl;     // "redirectUrl"
  std::string ScanCode;        // "scanCode"
  std::string AppParams;       // "appParams"
  std::string JsString;        // "jsString"
  std::string PaymentOrderId;  // "paymentOrderId"
  std::string NeedKaptcha;     // "needKaptcha"
  std::string CardType;        // "cardType"
};

// ---- Order query and refund ----

// Request of the order query and of the refund query.
struct QueryOrder {
  std::string MerchantId;  // "merchantId"
  std::string RequestId;   // "requestId"
  std::string Hmac;        // "hmac"
};

struct QueryOrderBack : ResponseObject {
  std::string MerchantId;            // "merchantId"
  std::string RequestId;             // "requestId"
  std::string SerialNumber;          // "serialNumber"
  std::string TotalRefundCount;      // "totalRefundCount"
  std::string TotalRefundAmount;     // "totalRefundAmount"
  std::string OrderCurrency;         // "orderCurrency"
  std::string OrderAmount;           // "orderAmount"
  std::string CompleteDateTime;      // "completeDateTime"
  std::string ClearingOrg;           // "clearingOrg"
  std::string PaymentModeAlias;      // "paymentModeAlias"
  std::string RealBankSerialNumber;  // "realBankSerialNumber"
  std::string BindCardId;            // "bindCardId"
  std::string Remark;                // "remark"
};

struct RefundOrder {
  std::string MerchantId;  // "merchantId"
  std::string RequestId;   // "requestId"
  std::string Amount;      // "amount"
  std::string OrderId;     // "orderId"
  std::string NotifyUrl;   // "notifyUrl"
  std::string Remark;      // "remark"
  std::string Hmac;        // "hmac"
};

// Answer to the refund and to the refund query, and the content of the
// refund notification.
struct RefundOrderBack : ResponseObject {
  std::string MerchantId;        // "merchantId"
  std::string RequestId;         // "requestId"
  std::string SerialNumber;      // "serialNumber"
  std::string Amount;            // "amount"
  std::string Currency;          // "currency"
  std::string CompleteDateTime;  // "completeDateTime"
};

}  // namespace models
