#pragma once
// The sandbox's web side: the dashboard, the payment page, the switch and
// resend forms, and the gateway paths, as one handler for both listeners.
#include <string>
#include <string_view>

#include "sandbox/gateway.hpp"
#include "web/http.hpp"

namespace sandbox {

std::string RenderDashboard(const Snapshot& s);
// The payer's page of one order; note is a line shown above it ("" for none).
std::string RenderPayPage(const Order& o, std::string_view note);

// GET / (dashboard), GET and POST /pay/<paymentOrderId>, POST /switch,
// POST /resend; with gatewayPaths also POST to the ten operation paths.
// g must outlive the handler.
web::Handler MakeSite(Gateway& g, bool gatewayPaths);

}  // namespace sandbox
