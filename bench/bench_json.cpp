// The signing text is built for every request and every notification; these
// measure it on a payment order as the record encoder writes it.
#include <benchmark/benchmark.h>

#include <string>

#include "utils/JsonUtils.hpp"
#include "utils/json.hpp"

namespace {

const std::string kPayOrder =
    R"({"merchantId":"890000593","orderAmount":"1280","orderCurrency":"CNY",)"
    R"("requestId":"20240611093015123456","notifyUrl":"https://shop.example.com/pay/notify",)"
    R"("callbackUrl":"https://shop.example.com/pay/callback?order=20240611093015123456",)"
    R"("remark":"\u003c会员\u003e订单 \u0026 优惠","paymentModeCode":"QUICK_PAY-P2P",)"
    R"("productDetails":[{"name":"蓝牙耳机","quantity":"1","amount":"980","receiver":"张三",)"
    R"("description":"黑色 标准版"},{"name":"Phone case","quantity":"2","amount":"150",)"
    R"("receiver":"","description":""},{"name":"数据线","quantity":"1","amount":"0",)"
    R"("receiver":"","description":"赠品"}],"payer":{"name":"张三","idType":"IDCARD",)"
    R"("idNum":"110101199003071234","bankCardNum":"6222021234567890123",)"
    R"("phoneNum":"13800138000","email":"zhangsan@example.com","nationality":""},)"
    R"("cashierVersion":"R3","forUse":"","merchantUserId":"U100234",)"
    R"("bindCardId":"BC2024061100001","clientIp":"203.0.113.17","timeout":"30","authCode":"",)"
    R"("openId":"","appId":"","hmac":""})";

// Times the whole way from JSON text to the GetMapSortJson result; the two parse benchmarks below
// give figures for reading the same text alone.
void BM_GetMapSortJson_PayOrder(benchmark::State& state) {
  for (auto _ : state) {
    auto result = utils::GetMapSortJson(kPayOrder);
    benchmark::DoNotOptimize(result);
  }
  // kPayOrder.size() counts bytes, so a Chinese character adds three to the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kPayOrder.size()));
}
BENCHMARK(BM_GetMapSortJson_PayOrder);

void BM_Parse_PayOrder(benchmark::State& state) {
  for (auto _ : state) {
    // Declared inside the loop, so each pass fills an empty tree and also pays for destroying it.
    utils::json::Value v;
    base::Error e = utils::json::Parse(kPayOrder, v);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kPayOrder.size()));
}
BENCHMARK(BM_Parse_PayOrder);

// The counterpart of BM_Parse_PayOrder with FlatTree as the target: same text and same loop, so
// the difference comes from the two parsers and their trees.
void BM_ParseFlat_PayOrder(benchmark::State& state) {
  for (auto _ : state) {
    utils::json::FlatTree t;
    base::Error e = utils::json::ParseFlat(kPayOrder, t);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kPayOrder.size()));
}
BENCHMARK(BM_ParseFlat_PayOrder);

}  // namespace

BENCHMARK_MAIN();
