#pragma once
// The sandbox's web side: the dashboard, the payment page, the switch and
// resend forms, and the gateway paths, as one handler for both listeners.
#include <string>
#include <string_view>

#include "sandbox/gateway.hpp"
#include "web/http.hpp"
#include "web/tmpl.hpp"

namespace sandbox {

// A page from its template in src/sandbox/view/ with its title; a broken
// template shows its error instead.
std::string Render(const char* name, web::TemplateData data, std::string_view title);

// Pages from the templates in src/sandbox/view/ (relative to the working
// directory), read on every call; the engine escapes every value, all of
// which come from requests.
std::string RenderDashboard(const Snapshot& s);
// The payer's page of one order; note is a line shown above it ("" for none).
std::string RenderPayPage(const Order& o, std::string_view note);

// GET / (dashboard), GET and POST /pay/<paymentOrderId>, POST /switch,
// POST /resend; with gatewayPaths also POST to the ten operation paths;
// with control also the control API, the inspector and the login
// (sandbox/api.hpp), and the token rule on the dashboard. g and control
// must outlive the handler.
struct ControlSite;
web::Handler MakeSite(Gateway& g, bool gatewayPaths, const ControlSite* control = nullptr);

}  // namespace sandbox
