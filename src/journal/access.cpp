/*
 * Decides whether a request may read the journal. AccessFromEnv turns the environment into an
 * AccessRule; Check holds a request against it, first by where the peer connects from, then, when
 * a token is required, by a bearer header or the session cookie. Listed networks and peer
 * addresses both go through ParseNetwork, so they can be compared bit by bit. No session is
 * stored: the expected cookie is recomputed from the token.
 */
#include "journal/access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "base/text.hpp"

namespace journal {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The peer's address out of "ip:port" or "[ip6]:port".
bool PeerAddress(std::string_view remote, Network& out) {
  std::string host;
  if (!remote.empty() && remote.front() == '[') {
    std::size_t close = remote.find(']');
    if (close == std::string_view::npos) return false;
    host = remote.substr(1, close - 1);
  } else {
    std::size_t colon = remote.rfind(':');
    host = remote.substr(0, colon);
  }
  return ParseNetwork(host, out) && out.bits == (out.v6 ? 128 : 32);
}

bool Within(const Network& addr, const Network& net) {
  if (addr.v6 != net.v6) return false;
  int full = net.bits / 8, rest = net.bits % 8;
  if (std::memcmp(addr.bytes, net.bytes, static_cast<std::size_t>(full)) != 0) return false;
  // Also keeps a /128 from reading bytes[16], one past the array.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (addr.bytes[full] & mask) == (net.bytes[full] & mask);
}

// An IPv4 address a dual-stack socket reports as ::ffff:a.b.c.d.
Network Unmapped(const Network& a) {
  static const std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!a.v6 || std::memcmp(a.bytes, kPrefix, 12) != 0) return a;
  Network v4;
  std::memcpy(v4.bytes, a.bytes + 12, 4);
  v4.bits = 32;
  return v4;
}

bool IsLoopback(const Network& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static const std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes, kOne, 16) == 0;
}

// The sizes must agree before CRYPTO_memcmp may read a.size() bytes from both; its time does not
// depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one cookie of the Cookie header, "" when it is not there.
std::string CookieValue(const web::Request& r, std::string_view name) {
  for (const std::string& header : r.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = base::TrimSpace(rest.substr(0, semi));
      // In "a=1; qp_journal=ff" this leaves " qp_journal=ff", whose blank the next pass trims. The
      // first cookie of the name wins.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name)
        return std::string(pair.substr(eq + 1));
    }
  }
  return {};
}

}  // namespace

// Without a slash the prefix is the full length, so a single address is a network of one. After
// false, out may be partly filled and must not be used.
bool ParseNetwork(std::string_view text, Network& out) {
  out = Network{};
  std::string addr(text);
  int bits = -1;
  if (std::size_t slash = addr.find('/'); slash != std::string::npos) {
    std::string n = addr.substr(slash + 1);
    addr.resize(slash);
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
      return false;
    bits = std::atoi(n.c_str());
  }
  if (inet_pton(AF_INET, addr.c_str(), out.bytes) == 1) {
    out.bits = bits < 0 ? 32 : bits;
    return out.bits <= 32;
  }
  if (inet_pton(AF_INET6, addr.c_str(), out.bytes) == 1) {
    out.v6 = true;
    out.bits = bits < 0 ? 128 : bits;
    return out.bits <= 128;
  }
  return false;
}

AccessRule AccessFromEnv(std::vector<std::string>& warnings) {
  AccessRule rule;
  std::string clients = Env("QUICKPAY_JOURNAL_CLIENTS");
  std::string_view rest = clients;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = base::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "any") {
      rule.any = true;
      continue;
    }
    Network n;
    if (ParseNetwork(item, n)) {
      rule.networks.push_back(n);
    } else {
      warnings.push_back("QUICKPAY_JOURNAL_CLIENTS: \"" + std::string(item) +
                         "\" is neither an address nor a network (a.b.c.d/n, x::y/n); ignored");
    }
  }
  // This variable holds the name of another one, which holds the token. token_required is set
  // before the lookup, so a missing token closes the journal instead of leaving it open by address
  // alone.
  std::string name = Env("QUICKPAY_JOURNAL_TOKEN_ENV");
  if (!name.empty()) {
    rule.token_required = true;
    rule.token = Env(name.c_str());
    if (rule.token.empty()) {
      warnings.push_back("QUICKPAY_JOURNAL_TOKEN_ENV names " + name +
                         ", which is unset or empty: the journal answers no one");
    }
  }
  return rule;
}

// HMAC-SHA256 of a fixed label, keyed with the token, in hex: the cookie does not carry the token
// itself, and a new token ends the old sessions. Returns "" when the HMAC fails.
std::string SessionValue(const std::string& token) {
  static constexpr char kLabel[] = "quickpay journal session";
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, token.data(), token.size(),
                reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1, mac, sizeof mac,
                &n) == nullptr)
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

Verdict Check(const AccessRule& rule, const web::Request& r) {
  Network peer;
  bool known = PeerAddress(r.remote_addr, peer);
  peer = Unmapped(peer);
  // rule.any admits even a peer whose address cannot be parsed; loopback and the listed networks
  // need a known one.
  bool placed = rule.any || (known && IsLoopback(peer));
  for (std::size_t i = 0; !placed && known && i < rule.networks.size(); ++i)
    placed = Within(peer, rule.networks[i]);
  if (!placed) return Verdict::kAddress;
  if (!rule.token_required) return Verdict::kAllowed;
  // Must precede the comparisons: a bearer value of blanks trims to "" and would equal an empty
  // token.
  if (rule.token.empty()) return Verdict::kToken;
  std::string auth = r.headers.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() > kBearer.size() &&
      base::EqualFoldAscii(auth.substr(0, kBearer.size()), kBearer) &&
      SameSecret(base::TrimSpace(std::string_view(auth).substr(kBearer.size())), rule.token))
    return Verdict::kAllowed;
  std::string cookie = CookieValue(r, kSessionCookie);
  // An empty cookie is ruled out first, since it would equal the "" that SessionValue returns on
  // failure.
  if (!cookie.empty() && SameSecret(cookie, SessionValue(rule.token))) return Verdict::kAllowed;
  return Verdict::kToken;
}

bool Allows(const AccessRule& rule, const web::Request& r) {
  return Check(rule, r) == Verdict::kAllowed;
}

}  // namespace journal
