#pragma once
// Route handlers: page handlers (template on GET, the operation otherwise),
// the notification and callback forwarders, and the operation handlers.
#include "web/http.hpp"

namespace gomod {

using web::Request;
using web::ResponseWriter;

// Page handlers.
void Index(ResponseWriter& w, const Request& r);
void BindCard(ResponseWriter& w, const Request& r);
void BindCardKaptcha(ResponseWriter& w, const Request& r);
void BindCardConfirm(ResponseWriter& w, const Request& r);
void BindCardQuery(ResponseWriter& w, const Request& r);
void UnbindCard(ResponseWriter& w, const Request& r);
void ReceiptPayment(ResponseWriter& w, const Request& r);
void Order(ResponseWriter& w, const Request& r);
void Query(ResponseWriter& w, const Request& r);
void Refund(ResponseWriter& w, const Request& r);
void RefundQuery(ResponseWriter& w, const Request& r);
void DataPost(ResponseWriter& w, const Request& r);

// Forwarders, every method.
void Callback(ResponseWriter& w, const Request& r);
void Notify(ResponseWriter& w, const Request& r);
void RefundNotify(ResponseWriter& w, const Request& r);

// Operation handlers.
void BindCardRequest(ResponseWriter& w, const Request& r);
void BindCardKaptchaRequest(ResponseWriter& w, const Request& r);
void BindCardConfirmRequest(ResponseWriter& w, const Request& r);
void BindCardQueryRequest(ResponseWriter& w, const Request& r);
void UnbindCardRequest(ResponseWriter& w, const Request& r);
void ReceiptPaymentRequest(ResponseWriter& w, const Request& r);
void OrderRequest(ResponseWriter& w, const Request& r);
void QueryRequest(ResponseWriter& w, const Request& r);
void RefundRequest(ResponseWriter& w, const Request& r);
void RefundQueryRequest(ResponseWriter& w, const Request& r);
void PostRequest(ResponseWriter& w, const Request& r);
void OrderNotify(ResponseWriter& w, const Request& r);
void RefundNotifyResponse(ResponseWriter& w, const Request& r);
void OrderCallback(ResponseWriter& w, const Request& r);

// The whole route table of the console, in registration order.
web::Handler NewConsoleMux();
// Whether the console's routes answer r without waiting on the network
// (static files, the pages on GET, redirects and 404s): for
// web::ServerOptions::run_inline.
bool AnswersInline(const Request& r);

}  // namespace gomod
