// The payment order, its notification and the payer's return.
#include "gomod/exchange.hpp"
#include "gomod/handlers.hpp"

namespace gomod {
namespace {

// The reply pieces by status and by the payment-mode fields that are filled.
void OrderReport(Exchange& x, const models::PayOrderBacks& b, const std::string& response) {
  // A redirect yields exactly one piece. JsString wins over RedirectUrl when both are filled, and
  // the raw response is not shown.
  if (b.Status == "REDIRECT") {
    if (!b.JsString.empty()) {
      x.Write("返回JSAPI字符串内容\n" + b.JsString);
    } else {
      x.Write("{\"type\":\"url\",\"val\":\"" + b.RedirectUrl + "\"}");
    }
    return;
  }
  // The pieces are not exclusive: each filled field adds its own, in this order, and the full
  // response always follows. With only ScanCode filled, the browser gets the code object and then
  // "成功返回内容" with the response.
  if (b.Status == "SUCCESS") {
    if (!b.ScanCode.empty()) x.Write("{\"type\":\"code\",\"val\":\"" + b.ScanCode + "\"}");
    if (!b.AppParams.empty()) x.Write("返回APP字符串内容\n" + b.AppParams);
    if (!b.JsString.empty()) x.Write("返回JSAPI字符串内容\n" + b.JsString);
    if (!b.NeedKaptcha.empty()) {
      x.Line({"返回协议支付内容:", response});
      x.Write("返回协议支付内容\n" + response);
    } else {
      x.Write("成功返回内容\n" + response);
    }
    return;
  }
  // Every other status, an empty one included, is reported as a failure on the console and in the
  // browser.
  x.Line({"失败:", b.Status});
  x.Write("失败:" + b.Status);
}

NotificationFields DecodePayment(const utils::json::FlatTree& ret) {
  models::PayOrderBacks rec{};
  models::Decode(ret, rec);
  return {rec.Hmac, rec.Status};
}

constexpr Operation<models::ops::Order> kOrder{RawAnswer, "验签异常!", OrderReport};

}  // namespace

void OperationRequest(models::ops::Order, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kOrder);
}

void OrderNotify(ResponseWriter& w, const Request& r, const ExchangeOptions& o) {
  HandleNotification(w, r, o, false, DecodePayment);
}

// Answers the payer's return by echoing two form values as text, without running an exchange or
// notification.
void OrderCallback(ResponseWriter& w, const Request& r, const ExchangeOptions& o) {
  Exchange x(w, r, ExchangeTrace::Kind::kCallback, o);
  // The form is stored in the trace first, since both lookups below read it from there.
  x.Trace().form = web::ParseForm(r);
  std::string merchantId = FormValue(x.Trace().form, "merchantId");
  std::string requestId = FormValue(x.Trace().form, "requestId");
  BeginTextReply(w);
  x.Write("商户号：" + merchantId);
  x.Write("\n订单号：" + requestId);
  x.Finish();
}

}  // namespace gomod
