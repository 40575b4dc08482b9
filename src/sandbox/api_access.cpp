/*
 * Decides whether a request may go on, by the peer's address when no token is required and by what
 * the request carries when one is. CheckApi and CheckAction differ in the first case alone and
 * share CarriesToken in the second, which takes a bearer header or a session cookie. The cookie's
 * value is derived from the token, so sessions need no stored state and end when the token
 * changes.
 */
#include "sandbox/api_access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/text.hpp"

namespace sandbox {
namespace {

bool SameSecret(std::string_view a, std::string_view b) {
  // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Cookie(const web::Request& r, std::string_view name) {
  // "a=1; qp_sandbox=f0" is cut into "a=1" and "qp_sandbox=f0"; the first pair with exactly this
  // name wins, and a missing cookie gives an empty string.
  for (const std::string& header : r.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name)
        return std::string(pair.substr(eq + 1));
    }
  }
  return {};
}

bool CarriesToken(const Access& a, const web::Request& r) {
  if (a.token.empty()) return false;
  std::string auth = r.headers.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A bearer header settles the matter: a wrong token there is refused even beside a valid cookie,
  // while another scheme falls through to the cookie.
  if (auth.size() > kBearer.size() && base::EqualFoldAscii(auth.substr(0, kBearer.size()), kBearer))
    return IsToken(a, base::TrimSpace(std::string_view(auth).substr(kBearer.size())));
  std::string cookie = Cookie(r, kSessionCookie);
  // SessionValue is empty when the HMAC fails, so an empty cookie must not reach the comparison.
  return !cookie.empty() && SameSecret(cookie, SessionValue(a.token));
}

}  // namespace

bool FromLoopback(const web::Request& r) {
  std::string_view remote = r.remote_addr;
  std::string host;
  if (!remote.empty() && remote.front() == '[') {
    std::size_t close = remote.find(']');
    if (close == std::string_view::npos) return false;
    host = remote.substr(1, close - 1);
  } else {
    host = remote.substr(0, remote.rfind(':'));
  }
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 peer of a dual-stack socket: ::ffff:127.x.y.z.
  if (std::memcmp(b, kMapped, 12) == 0) return b[12] == 127;
  return std::memcmp(b, kOne, 16) == 0;
}

Verdict CheckApi(const Access& a, const web::Request& r) {
  if (!a.tokenRequired) return FromLoopback(r) ? Verdict::kAllowed : Verdict::kAddress;
  return CarriesToken(a, r) ? Verdict::kAllowed : Verdict::kToken;
}

Verdict CheckAction(const Access& a, const web::Request& r) {
  if (!a.tokenRequired) return Verdict::kAllowed;
  return CarriesToken(a, r) ? Verdict::kAllowed : Verdict::kToken;
}

bool IsToken(const Access& a, std::string_view text) {
  return !a.token.empty() && SameSecret(text, a.token);
}

// HMAC-SHA256 of a fixed label, keyed with the token: 32 bytes written as 64 hex digits, the same
// for the same token.
std::string SessionValue(const std::string& token) {
  static constexpr char kLabel[] = "quickpay sandbox session";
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

}  // namespace sandbox
