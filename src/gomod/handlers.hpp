#pragma once
// The handlers behind the console's route table (App.cpp), each defined
// beside its report in the *Request.cpp files. A signed operation's handler
// is chosen by its type (models::ops), so the table reaches every row's
// without naming it.
#include "gomod/options.hpp"
#include "models/operations.hpp"
#include "web/http.hpp"

namespace gomod {

using web::Request;
using web::ResponseWriter;

// The signed operations: the form becomes the sealed record, the answer the report.
void OperationRequest(models::ops::BindCard, ResponseWriter&, const Request&,
                      const ExchangeOptions&);
void OperationRequest(models::ops::BindCardKaptcha, ResponseWriter&, const Request&,
                      const ExchangeOptions&);
void OperationRequest(models::ops::BindCardConfirm, ResponseWriter&, const Request&,
                      const ExchangeOptions&);
void OperationRequest(models::ops::BindCardQuery, ResponseWriter&, const Request&,
                      const ExchangeOptions&);
void OperationRequest(models::ops::UnbindCard, ResponseWriter&, const Request&,
                      const ExchangeOptions&);
void OperationRequest(models::ops::ReceiptPayment, ResponseWriter&, const Request&,
                      const ExchangeOptions&);
void OperationRequest(models::ops::Order, ResponseWriter&, const Request&, const ExchangeOptions&);
void OperationRequest(models::ops::Query, ResponseWriter&, const Request&, const ExchangeOptions&);
void OperationRequest(models::ops::Refund, ResponseWriter&, const Request&, const ExchangeOptions&);
void OperationRequest(models::ops::RefundQuery, ResponseWriter&, const Request&,
                      const ExchangeOptions&);

// The raw post tool, the notifications and the payer's return.
void PostRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void OrderNotify(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void RefundNotifyResponse(ResponseWriter& w, const Request& r, const ExchangeOptions& options);
void OrderCallback(ResponseWriter& w, const Request& r, const ExchangeOptions& options);

}  // namespace gomod
