#pragma once
// Who may use the control API, the inspector and the dashboard's actions.
// Without a token only clients on this machine (loopback) reach the API and
// the inspector; with one (--api-token-env), every client must carry it, from
// loopback too: an "Authorization: Bearer" header, or the session cookie the
// dashboard's login sets.
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace sandbox {

struct Access {
  bool tokenRequired = false;  // --api-token-env was given
  std::string token;           // its value; empty with tokenRequired: no one is let in
};

enum class Verdict { kAllowed, kAddress, kToken };

// For the API and the inspector: the address rule, then the token.
Verdict CheckApi(const Access& a, const web::Request& r);
// For the dashboard's actions: the token alone (the dashboard itself answers
// every client its listener reaches).
Verdict CheckAction(const Access& a, const web::Request& r);

// Whether r's peer (r.remote_addr, "ip:port" or "[ip6]:port") is on loopback.
bool FromLoopback(const web::Request& r);

// The cookie value that stands for the token in a browser session.
std::string SessionValue(const std::string& token);
// Whether text is the token (compared in constant time).
bool IsToken(const Access& a, std::string_view text);
inline constexpr std::string_view kSessionCookie = "qp_sandbox";

}  // namespace sandbox
