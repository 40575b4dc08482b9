// Encoding an order request and decoding an order answer: the two record
// conversions on every order's path.
#include <benchmark/benchmark.h>

#include <string>

#include "models/codec.hpp"

namespace {

models::PayOrder SampleOrder() {
  models::PayOrder o;
  o.MerchantId = "890000593";
  o.OrderAmount = "1000";
  o.OrderCurrency = "CNY";
  o.RequestId = "20240101120000123456";
  o.NotifyUrl = "https://merchant.example/notify";
  o.CallbackUrl = "https://merchant.example/callback?a=1&b=2";
  o.Remark = "测试订单";
  o.PaymentModeCode = "BANK_CARD-EXPRESS_DEBIT";
  // ProductDetails starts without a list, so one must be created before the loop reaches into it
  // through ->.
  o.ProductDetails.emplace();
  for (int i = 0; i < 3; ++i) {
    o.ProductDetails->push_back({"商品" + std::to_string(i), "1", "333", "张三", "<描述>"});
  }
  // Filled by position, so the values follow the order in which the payer's fields are declared;
  // reordering those fields would silently shift them.
  o.Payer = {"张三",          "IDCARD", "110101199001011234", "6222020000000000000", "13800000000",
             "a@example.com", ""};
  o.CashierVersion = "standard";
  o.ForUse = "";
  o.MerchantUserId = "u1";
  o.BindCardId = "";
  o.ClientIp = "127.0.0.1";
  o.Timeout = "30";
  // 172 characters is the Base64 length of 128 bytes: 43 groups of four.
  o.Hmac = std::string(172, 'A');
  return o;
}

void BM_EncodePayOrder(benchmark::State& state) {
  const models::PayOrder o = SampleOrder();
  for (auto _ : state) {
    std::string s = models::Encode(o);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodePayOrder);

void BM_DecodePayOrderBacks(benchmark::State& state) {
  const std::string text =
      R"({"merchantId":"890000593","requestId":"20240101120000123456",)"
      R"("redirectUrl":"https://gateway.example/cashier?token=abc\u0026x=1","scanCode":"",)"
      R"("appParams":"","jsString":"","paymentOrderId":"P123456789","needKaptcha":"",)"
      R"("cardType":"DEBIT","hmac":")" +
      std::string(172, 'A') +
      R"(","status":"REDIRECT","code":"","cause":"","error":"","errorMsg":"\u6210\u529f"})";
  for (auto _ : state) {
    // A new record on each pass, so no value or string storage is carried over from the one
    // before.
    models::PayOrderBacks b;
    base::Error err = models::Decode(text, b);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_DecodePayOrderBacks);

}  // namespace

BENCHMARK_MAIN();
