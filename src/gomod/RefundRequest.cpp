// The refund, the refund query and the refund notification.
#include "gomod/App.hpp"
#include "gomod/exchange.hpp"

namespace gomod {
namespace {

void FillRefund(models::RefundOrder& o, const web::Values& f, Exchange&) {
  o.MerchantId = FormValue(f, "merchantId");
  o.RequestId = FormValue(f, "requestId");
  o.Amount = FormValue(f, "amount");
  o.OrderId = FormValue(f, "orderId");
  o.NotifyUrl = FormValue(f, "notifyUrl");
  o.Remark = FormValue(f, "remark");
}

void FillRefundQuery(models::QueryOrder& q, const web::Values& f, Exchange&) {
  q.MerchantId = FormValue(f, "merchantId");
  q.RequestId = FormValue(f, "requestId");
}

std::string RefundUnsigned(const std::string& response) { return "退款异常\n" + response; }
std::string RefundQueryUnsigned(const std::string& response) { return "退款查询异常\n" + response; }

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

NotificationFields DecodeRefund(const std::string& ret) {
  models::RefundOrderBack rec{};
  models::Decode(ret, rec);
  return {rec.Hmac, rec.Status};
}

}  // namespace

void RefundRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::RefundOrder, models::RefundOrderBack> op{
      "/onlinePay/refund", FillRefund, true, RefundUnsigned, "", RefundReport};
  RunExchange(w, r, op);
}

void RefundQueryRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::QueryOrder, models::RefundOrderBack> op{
      "/onlinePay/refundQuery", FillRefundQuery, true, RefundQueryUnsigned, "", RefundQueryReport};
  RunExchange(w, r, op);
}

void RefundNotifyResponse(ResponseWriter& w, const Request& r) {
  HandleNotification(w, r, true, DecodeRefund);
}

}  // namespace gomod
