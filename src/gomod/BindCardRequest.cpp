// The card-binding family and the receipt payment: six exchanges that differ
// only in path, record and report.
#include "gomod/App.hpp"
#include "gomod/exchange.hpp"

namespace gomod {
namespace {

using models::ResponseObject;

// "请求成功:"/"请求错误:" style report: the label and status on the console;
// in the browser the label, the status, the optional binding line, the error
// message on failure, and the whole answer.
void CardReport(Exchange& x, const ResponseObject& back, const std::string* bindStatus,
                std::string_view bindLabel, const std::string& response, std::string_view ok,
                std::string_view bad) {
  bool success = back.Status == "SUCCESS";
  std::string_view label = success ? ok : bad;
  x.Line({label, back.Status});
  x.Write(std::string(label) + back.Status);
  if (bindStatus) x.Write(std::string(bindLabel) + *bindStatus);
  if (!success) x.Write("\n错误信息:" + back.ErrorMsg);
  x.Write("\nresponse:" + response);
}

constexpr std::string_view kBadSignature = "验签异常!";

void FillBindCard(models::BindCard& b, const web::Values& f, Exchange&) {
  b.MerchantId = FormValue(f, "merchantId");
  b.MerchantUserId = FormValue(f, "merchantUserId");
  b.PhoneNumber = FormValue(f, "phoneNumber");
  b.BankCardNumber = FormValue(f, "bankCardNumber");
  b.Name = FormValue(f, "name");
  b.IdCardNum = FormValue(f, "idCardNum");
  b.ValidTerm = FormValue(f, "validTerm");
  b.BankCardCvv = FormValue(f, "bankCardCvv");
}

void FillKaptcha(models::Kaptcha& k, const web::Values& f, Exchange&) {
  k.MerchantId = FormValue(f, "merchantId");
  k.BindCardId = FormValue(f, "bindCardId");
}

void FillConfirm(models::BindCardConfirm& b, const web::Values& f, Exchange&) {
  b.MerchantId = FormValue(f, "merchantId");
  b.MerchantUserId = FormValue(f, "merchantUserId");
  b.BindCardId = FormValue(f, "bindCardId");
  b.KaptchaCode = FormValue(f, "kaptchaCode");
}

template <class T>
void FillCardRef(T& b, const web::Values& f, Exchange&) {
  b.MerchantId = FormValue(f, "merchantId");
  b.MerchantUserId = FormValue(f, "merchantUserId");
  b.BindCardId = FormValue(f, "bindCardId");
}

void FillReceipt(models::ReceiptPayment& b, const web::Values& f, Exchange&) {
  b.MerchantId = FormValue(f, "merchantId");
  b.RequestId = FormValue(f, "requestId");
  b.PaymentOrderId = FormValue(f, "paymentOrderId");
  b.KaptchaCode = FormValue(f, "kaptchaCode");
}

template <class Back>
void BindingReport(Exchange& x, const Back& b, const std::string& response) {
  CardReport(x, b, &b.BindStatus, "\n绑卡状态:", response, "请求成功:", "请求错误:");
}

void KaptchaReport(Exchange& x, const models::KaptchaBack& b, const std::string& response) {
  CardReport(x, b, nullptr, "", response, "请求成功:", "请求错误:");
}

void UnbindReport(Exchange& x, const models::BindCardUnbindBack& b, const std::string& response) {
  CardReport(x, b, &b.BindStatus, "\n解绑状态:", response, "请求成功:", "请求错误:");
}

void ReceiptReport(Exchange& x, const models::ReceiptPaymentBack& b, const std::string& response) {
  CardReport(x, b, nullptr, "", response, "支付成功:", "支付错误:");
}

}  // namespace

void BindCardRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::BindCard, models::BindCardBack> op{
      "/cashier/bindcard/submit",         FillBindCard, false, RawAnswer, kBadSignature,
      BindingReport<models::BindCardBack>};
  RunExchange(w, r, op);
}

void BindCardKaptchaRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::Kaptcha, models::KaptchaBack> op{
      "/cashier/bindcard/getKaptcha", FillKaptcha, false, RawAnswer, kBadSignature, KaptchaReport};
  RunExchange(w, r, op);
}

void BindCardConfirmRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::BindCardConfirm, models::BindCardConfirmBack> op{
      "/cashier/bindcard/confirm",
      FillConfirm,
      false,
      RawAnswer,
      kBadSignature,
      BindingReport<models::BindCardConfirmBack>};
  RunExchange(w, r, op);
}

void BindCardQueryRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::BindCardQuery, models::BindCardQueryBack> op{
      "/cashier/bindcard/query",
      FillCardRef<models::BindCardQuery>,
      false,
      RawAnswer,
      kBadSignature,
      BindingReport<models::BindCardQueryBack>};
  RunExchange(w, r, op);
}

void UnbindCardRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::BindCardUnbind, models::BindCardUnbindBack> op{
      "/cashier/bindcard/unbind",
      FillCardRef<models::BindCardUnbind>,
      false,
      RawAnswer,
      kBadSignature,
      UnbindReport};
  RunExchange(w, r, op);
}

// The record's requestId travels only inside the record.
void ReceiptPaymentRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::ReceiptPayment, models::ReceiptPaymentBack> op{
      "/cashier/receipt/payment", FillReceipt, false, RawAnswer, kBadSignature, ReceiptReport};
  RunExchange(w, r, op);
}

}  // namespace gomod
