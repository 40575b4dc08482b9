#pragma once
// Route handlers: page handlers (template on GET, the operation otherwise),
// the notification and callback forwarders, and the operation handlers.
#include "web/http.hpp"

namespace gomod {

using web::Request;
using web::ResponseWriter;

// Page handlers.
void Index(ResponseWriter& w, Request& r);
void BindCard(ResponseWriter& w, Request& r);
void BindCardKaptcha(ResponseWriter& w, Request& r);
void BindCardConfirm(ResponseWriter& w, Request& r);
void BindCardQuery(ResponseWriter& w, Request& r);
void UnbindCard(ResponseWriter& w, Request& r);
void ReceiptPayment(ResponseWriter& w, Request& r);
void Order(ResponseWriter& w, Request& r);
void Query(ResponseWriter& w, Request& r);
void Refund(ResponseWriter& w, Request& r);
void RefundQuery(ResponseWriter& w, Request& r);
void DataPost(ResponseWriter& w, Request& r);

// Forwarders, every method.
void Callback(ResponseWriter& w, Request& r);
void Notify(ResponseWriter& w, Request& r);
void RefundNotify(ResponseWriter& w, Request& r);

// Operation handlers.
void BindCardRequest(ResponseWriter& w, Request& r);
void BindCardKaptchaRequest(ResponseWriter& w, Request& r);
void BindCardConfirmRequest(ResponseWriter& w, Request& r);
void BindCardQueryRequest(ResponseWriter& w, Request& r);
void UnbindCardRequest(ResponseWriter& w, Request& r);
void ReceiptPaymentRequest(ResponseWriter& w, Request& r);
void OrderRequest(ResponseWriter& w, Request& r);
void QueryRequest(ResponseWriter& w, Request& r);
void RefundRequest(ResponseWriter& w, Request& r);
void RefundQueryRequest(ResponseWriter& w, Request& r);
void PostRequest(ResponseWriter& w, Request& r);
void OrderNotify(ResponseWriter& w, Request& r);
void RefundNotifyResponse(ResponseWriter& w, Request& r);
void OrderCallback(ResponseWriter& w, Request& r);

// The whole route table of the console, in registration order.
web::Handler NewConsoleMux();

}  // namespace gomod
