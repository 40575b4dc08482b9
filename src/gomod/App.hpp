#pragma once
// Route handlers: page handlers (template on GET, the operation otherwise),
// the notification and callback forwarders, and the operation handlers.
// Every operation and forwarder takes the options its mux was built with;
// the forms without them use the defaults (as a handler called directly).
#include <memory>

#include "gomod/options.hpp"
#include "web/http.hpp"
#include "web/mux.hpp"
#include "web/server.hpp"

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
void BindCardRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void BindCardKaptchaRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void BindCardConfirmRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void BindCardQueryRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void UnbindCardRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void ReceiptPaymentRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void OrderRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void QueryRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void RefundRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void RefundQueryRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void PostRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void OrderNotify(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void RefundNotifyResponse(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void OrderCallback(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
// The same with the default options.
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

// The whole route table of the console, in registration order, its
// handlers given these options; each route says whether it may run on the
// connection's thread (web::ServeMux::RunsInline, for
// web::ServerOptions::run_inline): static files, the pages on GET,
// redirects and 404s wait on no network, everything else runs on workers.
std::shared_ptr<const web::ServeMux> NewConsoleRoutes(ExchangeOptions options);
web::Handler NewConsoleMux(ExchangeOptions options);
web::Handler NewConsoleMux();
// RunsInline of the console's own routes with default options.
bool AnswersInline(const Request& r);

// The console's server: a fixed pool of workers, one per core, each with a
// library context of its own (utils::InitCryptoThread). Nothing a handler
// does waits on the network, so more workers than cores would only queue
// for the same cores, each costing a context, an allocator arena and a stack.
web::ServerOptions ConsoleServerOptions();

}  // namespace gomod
