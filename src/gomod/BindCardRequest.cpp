// The card-binding family and the receipt payment: six exchanges that differ
// only in path, record and report.
#include "gomod/exchange.hpp"
#include "gomod/handlers.hpp"

namespace gomod {
namespace {

using models::ResponseObject;
namespace ops = models::ops;

// "请求成功:"/"请求错误:" style report: the label and status on the console;
// in the browser the label, the status, the optional binding line, the error
// message on failure, and the whole answer.
void CardReport(Exchange& x, const ResponseObject& back, const std::string* bindStatus,
                std::string_view bindLabel, const std::string& response, std::string_view ok,
                std::string_view bad) {
  // Only the exact text "SUCCESS" counts as success. Any other status, the empty one included,
  // takes the bad label and adds the error message.
  bool success = back.Status == "SUCCESS";
  std::string_view label = success ? ok : bad;
  x.Line({label, back.Status});
  x.Write(std::string(label) + back.Status);
  // A null pointer leaves the binding line out, while an empty status still prints its label. The
  // labels carry their own leading newline, as the first Write ends without one.
  if (bindStatus) x.Write(std::string(bindLabel) + *bindStatus);
  if (!success) x.Write("\n错误信息:" + back.ErrorMsg);
  x.Write("\nresponse:" + response);
}

// Shared by all six operations below, so a change here alters the message of each.
constexpr std::string_view kBadSignature = "验签异常!";

// A template because the three binding records are separate types that each have a BindStatus. The
// pointer passed on refers into b and is used only during the call.
template <class Back>
void BindingReport(Exchange& x, const Back& b, const std::string& response) {
  CardReport(x, b, &b.BindStatus, "\n绑卡状态:", response, "请求成功:", "请求错误:");
}

// Passes no binding status, so the label beside it is never read.
void KaptchaReport(Exchange& x, const models::KaptchaBack& b, const std::string& response) {
  CardReport(x, b, nullptr, "", response, "请求成功:", "请求错误:");
}

// Differs from BindingReport only in its label, which speaks of unbinding.
void UnbindReport(Exchange& x, const models::BindCardUnbindBack& b, const std::string& response) {
  CardReport(x, b, &b.BindStatus, "\n解绑状态:", response, "请求成功:", "请求错误:");
}

// Uses payment wording: a successful receipt begins with "支付成功:SUCCESS", followed directly by the
// response line.
void ReceiptReport(Exchange& x, const models::ReceiptPaymentBack& b, const std::string& response) {
  CardReport(x, b, nullptr, "", response, "支付成功:", "支付错误:");
}

// Each constant ties an operation type to its answer step, signature message and report, in that
// order. They are built at compile time and never change, so concurrent requests can share them.
// The report must accept the record of the operation named in the type.
constexpr Operation<ops::BindCard> kBindCard{RawAnswer, kBadSignature,
                                             BindingReport<models::BindCardBack>};
constexpr Operation<ops::BindCardKaptcha> kKaptcha{RawAnswer, kBadSignature, KaptchaReport};
constexpr Operation<ops::BindCardConfirm> kConfirm{RawAnswer, kBadSignature,
                                                   BindingReport<models::BindCardConfirmBack>};
constexpr Operation<ops::BindCardQuery> kQuery{RawAnswer, kBadSignature,
                                               BindingReport<models::BindCardQueryBack>};
constexpr Operation<ops::UnbindCard> kUnbind{RawAnswer, kBadSignature, UnbindReport};
constexpr Operation<ops::ReceiptPayment> kReceipt{RawAnswer, kBadSignature, ReceiptReport};

}  // namespace

void OperationRequest(models::ops::BindCard, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kBindCard);
}
void OperationRequest(models::ops::BindCardKaptcha, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kKaptcha);
}
void OperationRequest(models::ops::BindCardConfirm, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kConfirm);
}
void OperationRequest(models::ops::BindCardQuery, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kQuery);
}
void OperationRequest(models::ops::UnbindCard, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kUnbind);
}
// The record's requestId travels only inside the record.
void OperationRequest(models::ops::ReceiptPayment, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kReceipt);
}

}  // namespace gomod
