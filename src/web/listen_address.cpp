/*
 * Turns listen text into endpoints to bind, and endpoints back into text. ParseListenAddress
 * splits host from port, checks the port, then picks candidates: both wildcards for an empty host,
 * a literal address as given, or a looked-up name's first result. It fills out only after every
 * step has succeeded, so an error leaves the caller's value untouched.
 */
#include "web/listen_address.hpp"

#include <algorithm>
#include <cstdint>

namespace web::server_internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

base::Error ParseListenAddress(const std::string& addr, asio::io_context& io, ListenAddress& out) {
  // The last colon splits, so "[::1]:80" gives host "[::1]" and port "80".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Error("listen tcp: address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  // The length and digit tests must come first: std::stoul then sees one to five digits and cannot
  // throw. "99999" passes them and fails the range test; "0" is accepted.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoul(port_text)) > 65535) {
    return base::Error("listen tcp: address " + addr + ": invalid port");
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<std::uint16_t>(port));
    candidates.emplace_back(tcp::v4(), static_cast<std::uint16_t>(port));
  } else {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, static_cast<std::uint16_t>(port));
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, port_text, tcp::resolver::passive, ec);
      if (ec || results.empty())
        return base::Error("listen tcp: lookup " + host + ": no such host");
      candidates.push_back(results.begin()->endpoint());
    }
  }
  out.host = std::move(host);
  out.candidates = std::move(candidates);
  return {};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // Unwrapped before the is_v6 test below, so a mapped address gets no brackets.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace web::server_internal
