// The order query.
#include "gomod/App.hpp"
#include "gomod/exchange.hpp"

namespace gomod {
namespace {

void FillQuery(models::QueryOrder& q, const web::Values& f, Exchange&) {
  q.MerchantId = FormValue(f, "merchantId");
  q.RequestId = FormValue(f, "requestId");
}

void QueryReport(Exchange& x, const models::QueryOrderBack& b, const std::string& response) {
  x.Write((b.Status == "SUCCESS" ? "订单状态成功\n" : "订单状态异常\n") + response);
}

}  // namespace

// An unsigned answer and a failed check both leave the page empty.
void QueryRequest(ResponseWriter& w, const Request& r) {
  static const Operation<models::QueryOrder, models::QueryOrderBack> op{
      "/onlinePay/query", FillQuery, true, NoText, "", QueryReport};
  RunExchange(w, r, op);
}

}  // namespace gomod
