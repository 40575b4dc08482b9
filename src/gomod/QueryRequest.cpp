// The order query.
#include "gomod/exchange.hpp"
#include "gomod/handlers.hpp"

namespace gomod {
namespace {

void QueryReport(Exchange& x, const models::QueryOrderBack& b, const std::string& response) {
  x.Write((b.Status == "SUCCESS" ? "订单状态成功\n" : "订单状态异常\n") + response);
}

// An unsigned answer and a failed check both leave the page empty.
constexpr Operation<models::ops::Query> kQuery{NoText, "", QueryReport};

}  // namespace

void OperationRequest(models::ops::Query, ResponseWriter& w, const Request& r,
                      const ExchangeOptions& o) {
  RunExchange(w, r, o, kQuery);
}

}  // namespace gomod
