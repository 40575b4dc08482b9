// Operations whose work is not built yet answer with one plain line.
#include "gomod/App.hpp"

namespace gomod {
namespace {
void NotBuilt(ResponseWriter& w, const char* name) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(std::string(name) + ": this operation is not built yet\n");
}
}  // namespace

void BindCardRequest(ResponseWriter& w, Request&) { NotBuilt(w, "BindCardRequest"); }
void BindCardKaptchaRequest(ResponseWriter& w, Request&) { NotBuilt(w, "BindCardKaptchaRequest"); }
void BindCardConfirmRequest(ResponseWriter& w, Request&) { NotBuilt(w, "BindCardConfirmRequest"); }
void BindCardQueryRequest(ResponseWriter& w, Request&) { NotBuilt(w, "BindCardQueryRequest"); }
void UnbindCardRequest(ResponseWriter& w, Request&) { NotBuilt(w, "UnbindCardRequest"); }
void ReceiptPaymentRequest(ResponseWriter& w, Request&) { NotBuilt(w, "ReceiptPaymentRequest"); }
void OrderRequest(ResponseWriter& w, Request&) { NotBuilt(w, "OrderRequest"); }
void QueryRequest(ResponseWriter& w, Request&) { NotBuilt(w, "QueryRequest"); }
void RefundRequest(ResponseWriter& w, Request&) { NotBuilt(w, "RefundRequest"); }
void RefundQueryRequest(ResponseWriter& w, Request&) { NotBuilt(w, "RefundQueryRequest"); }
void OrderNotify(ResponseWriter& w, Request&) { NotBuilt(w, "OrderNotify"); }
void RefundNotifyResponse(ResponseWriter& w, Request&) { NotBuilt(w, "RefundNotifyResponse"); }
void OrderCallback(ResponseWriter& w, Request&) { NotBuilt(w, "OrderCallback"); }

}  // namespace gomod
