#pragma once
// Who may read the journal: it holds everything the merchant did, so by
// default only clients on this machine (loopback); a list of addresses and
// networks opens it to more, and a token, when one is set, must come with
// every request, from loopback too. The same rule serves the journal's
// pages, its API, live events, export and replay, and the journal links on
// the console's other replies.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace journal {

// One allowed network: an address and how many leading bits must match.
struct Network {
  bool v6 = false;
  std::uint8_t bytes[16] = {};
  int bits = 0;
};

struct AccessRule {
  bool any = false;               // QUICKPAY_JOURNAL_CLIENTS=any
  std::vector<Network> networks;  // besides loopback
  bool token_required = false;    // QUICKPAY_JOURNAL_TOKEN_ENV was set
  std::string token;              // its value; empty with token_required: no one is let in
};

// QUICKPAY_JOURNAL_CLIENTS and QUICKPAY_JOURNAL_TOKEN_ENV; every entry that
// cannot be read leaves a line in warnings and opens nothing.
AccessRule AccessFromEnv(std::vector<std::string>& warnings);
// One list entry ("10.0.0.0/8", "192.0.2.7", "2001:db8::/32"); false when malformed.
bool ParseNetwork(std::string_view text, Network& out);

enum class Verdict { kAllowed, kAddress, kToken };
// The peer's address (r.remote_addr) against the rule, then the token: an
// "Authorization: Bearer" header or the session cookie the login sets.
Verdict Check(const AccessRule& rule, const web::Request& r);
bool Allows(const AccessRule& rule, const web::Request& r);

// The cookie value that stands for the token in a browser session.
std::string SessionValue(const std::string& token);
inline constexpr std::string_view kSessionCookie = "qp_journal";

}  // namespace journal
