// The payment order, its notification and the payer's return.
#include "gomod/App.hpp"
#include "gomod/exchange.hpp"

namespace gomod {
namespace {

void FillOrder(models::PayOrder& o, const web::Values& f, Exchange& x) {
  o.MerchantId = FormValue(f, "merchantId");
  o.OrderAmount = FormValue(f, "orderAmount");
  o.OrderCurrency = FormValue(f, "orderCurrency");
  o.RequestId = FormValue(f, "requestId");
  o.NotifyUrl = FormValue(f, "notifyUrl");
  o.CallbackUrl = FormValue(f, "callbackUrl");
  o.Remark = FormValue(f, "remark");
  o.PaymentModeCode = FormValue(f, "paymentModeCode");
  // The product lines arrive as JSON text; what decodes is sent.
  base::Error jerr = models::DecodeProductDetails(FormValue(f, "productDetails"), o.ProductDetails);
  x.LineIf("jsonerror:", jerr);
  o.Payer.Name = FormValue(f, "payerName");
  o.Payer.IdType = FormValue(f, "idType");
  o.Payer.IdNum = FormValue(f, "idNum");
  o.Payer.BankCardNum = FormValue(f, "bankCardNum");
  o.Payer.PhoneNum = FormValue(f, "phoneNum");
  o.Payer.Email = FormValue(f, "email");
  o.CashierVersion = FormValue(f, "cashierVersion");
  o.ForUse = FormValue(f, "forUse");
  o.MerchantUserId = FormValue(f, "merchantUserId");
  o.BindCardId = FormValue(f, "bindCardId");
  o.ClientIp = FormValue(f, "clientIp");
  o.Timeout = FormValue(f, "timeout");
  o.AuthCode = FormValue(f, "authCode");
  o.OpenId = FormValue(f, "openId");
  o.AppId = FormValue(f, "appId");
}

// The reply pieces by status and by the payment-mode fields that are filled.
void OrderReport(Exchange& x, const models::PayOrderBacks& b, const std::string& response) {
  if (b.Status == "REDIRECT") {
    if (!b.JsString.empty()) {
      x.Write("返回JSAPI字符串内容\n" + b.JsString);
    } else {
      x.Write("{\"type\":\"url\",\"val\":\"" + b.RedirectUrl + "\"}");
    }
    return;
  }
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
  x.Line({"失败:", b.Status});
  x.Write("失败:" + b.Status);
}

NotificationFields DecodePayment(const std::string& ret) {
  models::PayOrderBacks rec{};
  models::Decode(ret, rec);
  return {rec.Hmac, rec.Status};
}

}  // namespace

void OrderRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::PayOrder, models::PayOrderBacks> op{
      "/onlinePay/order", FillOrder, true, RawAnswer, "验签异常!", OrderReport};
  RunExchange(w, r, op);
}

void OrderNotify(ResponseWriter& w, const Request& r) {
  HandleNotification(w, r, false, DecodePayment);
}

void OrderCallback(ResponseWriter& w, const Request& r) {
  Exchange x(w, r, ExchangeTrace::Kind::kCallback);
  x.Trace().form = web::ParseForm(r);
  std::string merchantId = FormValue(x.Trace().form, "merchantId");
  std::string requestId = FormValue(x.Trace().form, "requestId");
  BeginTextReply(w);
  x.Write("商户号：" + merchantId);
  x.Write("\n订单号：" + requestId);
  x.Finish();
}

}  // namespace gomod
