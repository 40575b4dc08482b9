#pragma once
// The sandbox's control API (JSON under /api/), its inspector pages
// (/inspector) and the login that keeps the token in a browser session
// (/login, /logout), beside the dashboard on both listeners. The contract
// is the OpenAPI document src/sandbox/api/openapi.json, served at
// /api/openapi.json.
#include <string>
#include <vector>

#include "journal/access.hpp"
#include "sandbox/gateway.hpp"
#include "sandbox/inspector.hpp"
#include "web/http.hpp"

namespace sandbox {

// Who may use the control API, the inspector and the dashboard's actions.
// Without a token only clients on this machine (loopback) reach the API and
// the inspector; with one (--api-token-env) every client must carry it, from
// loopback too: "Authorization: Bearer TOKEN", or the session cookie the
// login sets (qp_sandbox, kept apart from the journal's). The dashboard
// answers every client without a token, as before, and asks for it with one.
journal::AccessRule SandboxAccess(bool tokenRequired, std::string token);
inline constexpr std::string_view kSandboxCookie = "qp_sandbox";

struct ControlSite {
  journal::AccessRule access = SandboxAccess(false, "");
  Inspector* inspector = nullptr;  // null: no inspector (its routes answer 404)
  // The OpenAPI document, read on every request (relative to the working
  // directory, as the page templates are).
  std::string openapiPath = "src/sandbox/api/openapi.json";
  bool https = false;  // the session cookie is marked Secure on the TLS listener
};

// One route of the API: its method and path pattern ("{name}" stands for
// one segment), as the OpenAPI document names it.
struct ApiRoute {
  const char* method;
  const char* pattern;
};
// Every route the API serves.
std::vector<ApiRoute> ApiRoutes();

// Serves r when its path is under /api/, /inspector or is /login or
// /logout; false when it is none of those.
bool ServeControl(Gateway& g, const ControlSite& c, web::ResponseWriter& w, const web::Request& r);

// Whether a dashboard page or action may go on; when not, the login page
// (401) has been written.
bool DashboardAllowed(const ControlSite& c, web::ResponseWriter& w, const web::Request& r);

}  // namespace sandbox
