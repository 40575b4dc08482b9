// The refund, the refund query and the refund notification.
#include "gomod/exchange.hpp"
#include "gomod/handlers.hpp"

namespace gomod {
namespace {

std::string RefundUnsigned(const std::string& response) { return "退款异常\n" + response; }
std::string RefundQueryUnsigned(const std::string& response) { return "退款查询异常\n" + response; }

// Both outcomes go to the console as well as the page, with the answer's text unchanged after the
// heading. Any status other than SUCCESS, an empty one included, takes the second branch.
void RefundReport(Exchange& x, const models::RefundOrderBack& b, const std::string& response) {
  if (b.Status == "SUCCESS") {
    x.Line({"提交成功:", response});
    x.Write("退款提交成功\n" + response);
  } else {
    x.Line({"提交异常:", response});
    x.Write("退款提交异常\n" + response);
  }
}

void RefundQueryReport(Exchange& x, const models::RefundOrderBack& b, const std::string& response) {
  if (b.Status == "SUCCESS") {
    x.Write("退款成功\n" + response);
  } else if (b.Status == "INIT") {
    x.Write("退款待处理\n" + response);
  } else {
    x.Write("退款异常\n" + response);
  }
}

NotificationFields DecodeRefund(const utils::json::FlatTree& ret) {
  models::RefundOrderBack rec{};
  models::Decode(ret, rec);
  return {rec.Hmac, rec.Status};
}

// Static storage matters: the continuation in RunExchange keeps a reference to the operation,
// which may be used after the handler has returned. The empty text leaves the page blank on a
// failed check.
constexpr Operation<models::ops::Refund> kRefund{RefundUnsigned, "", RefundReport};
constexpr Operation<models::ops::RefundQuery> kRefundQuery{RefundQueryUnsigned, "",
                                                           RefundQueryReport};

}  // namespace

void OperationRequest(models::ops::Refund, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kRefund);
}

void OperationRequest(models::ops::RefundQuery, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kRefundQuery);
}

void RefundNotifyResponse(ResponseWriter& w, const Request& r, const ExchangeOptions& o) {
  HandleNotification(w, r, o, true, DecodeRefund);
}

}  // namespace gomod
