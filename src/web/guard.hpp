#pragma once
// Requests from the wrong place: a Host that names neither this machine nor
// a name the operator allowed (DNS rebinding), and state-changing requests
// sent by another site's page (cross-site request forgery).
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace web {

struct GuardRules {
  // Host names served besides IP literals and "localhost" (any letter case).
  std::vector<std::string> allowed_hosts;
  // What allows another name, told to a refused client
  // ("the QUICKPAY_ALLOWED_HOSTS setting").
  std::string allow_setting;
  // Paths that take any Host (reached under a public name by a gateway or a
  // payer's browser). A pattern ending in "/" covers every path under it.
  std::vector<std::string> any_host;
  // Paths whose requests other than GET and HEAD change state: refused when
  // Origin is present and not this listener's own origin, or Sec-Fetch-Site
  // is "cross-site". Same patterns as any_host; paths in any_host are not
  // guarded (a gateway's calls carry no Origin of ours).
  std::vector<std::string> state_changing;
  // This listener's scheme: "http" or "https".
  std::string scheme = "http";
};

// next behind the rules: a request they refuse gets 403 with a text that
// says why, and next does not run.
Handler Guard(Handler next, GuardRules rules);

// Whether host is an IPv4 address in the dotted-quad form that the address
// parser takes ("127.0.0.1"; not "127.1", "01.2.3.4" or "256.0.0.1").
bool IsDottedQuad(std::string_view host);

// "a.example, B.example,," -> {"a.example", "b.example"}.
std::vector<std::string> SplitHostList(std::string_view list);

}  // namespace web
