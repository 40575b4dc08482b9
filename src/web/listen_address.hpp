#pragma once
// Listen addresses as text: "host:port", "[v6]:port" or ":port" read into
// the endpoints to try binding, and an endpoint written back as a peer's or
// a listener's address.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace web::server_internal {

struct ListenAddress {
  std::string host;  // empty: every interface
  // In the order to try: dual-stack IPv6 then IPv4 for every interface, or
  // the host's first address.
  std::vector<boost::asio::ip::tcp::endpoint> candidates;
};

// Fails with the text a listen error carries ("listen tcp: address A: ...",
// "listen tcp: lookup H: no such host"); io runs the name lookup.
base::Error ParseListenAddress(const std::string& addr, boost::asio::io_context& io,
                               ListenAddress& out);

// "a.b.c.d:port", or "[v6]:port" (an IPv4-mapped address as IPv4).
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace web::server_internal
