// The listener: binds the listen address (falling back to IPv4 where IPv6
// is missing) and accepts connections, dealing them to the I/O threads in
// turn; a temporary accept failure (out of descriptors) backs off and tries
// again, any other ends serving.
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <cerrno>
#include <cstdio>

#include "base/file.hpp"
#include "web/listen_address.hpp"
#include "web/server_core.hpp"

namespace web::server_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

base::Error Core::Listen(const std::string& addr) {
  if (acceptor) return base::Error("listen tcp " + addr + ": already listening");
  auto fail = [&](const std::string& what) {
    return base::Error("listen tcp " + addr + ": " + what);
  };

  ListenAddress where;
  if (base::Error err = ParseListenAddress(addr, Io(), where)) return err;
  const std::string& host = where.host;
  const std::vector<tcp::endpoint>& candidates = where.candidates;

  boost::system::error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    bool last = i + 1 == candidates.size();
    tcp::acceptor acc(asio::make_strand(Io()));
    // IPv6 missing on this host: fall back to IPv4.
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (!last) continue;
      return fail("socket: " + base::ErrnoText(ec.value()));
    }
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) {
      bool no_v6 = ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL;
      if (!last && no_v6) continue;
      return fail("bind: " + base::ErrnoText(ec.value()));
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: " + base::ErrnoText(ec.value()));
    port = acc.local_endpoint().port();
    acceptor.emplace(std::move(acc));
    break;
  }
  listen_addr = addr;
  backoff.emplace(acceptor->get_executor());
  return {};
}

void Core::DoAccept() {
  // Each connection gets a strand of its own.
  // Connections are dealt to the I/O threads in turn. One thread runs each
  // context, so a connection's handlers never overlap without a strand.
  auto& io = *iocs[next_io.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
  acceptor->async_accept(io.get_executor(), beast::bind_front_handler(&Core::OnAccept, this));
}

void Core::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  {
    std::lock_guard<std::mutex> lock(sessions_mu);
    if (closing) return;
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or an aborted handshake: back off and try again.
    bool temporary = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                     ec == asio::error::connection_aborted || ec == asio::error::no_buffer_space ||
                     ec == asio::error::no_memory || ec == asio::error::interrupted ||
                     ec == asio::error::try_again || ec == asio::error::connection_reset ||
                     ec == asio::error::timed_out;
    if (temporary) {
      backoff_delay = backoff_delay.count() == 0
                          ? std::chrono::milliseconds(5)
                          : std::min(backoff_delay * 2, std::chrono::milliseconds(1000));
      std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n",
                   base::ErrnoText(ec.value()).c_str(),
                   static_cast<long long>(backoff_delay.count()));
      backoff->expires_after(backoff_delay);
      backoff->async_wait([this](const boost::system::error_code& wec) {
        if (wec) return;
        DoAccept();
      });
      return;
    }
    // Anything else ends serving.
    std::string where = listen_addr;
    boost::system::error_code lec;
    auto ep = acceptor->local_endpoint(lec);
    if (!lec) where = FormatEndpoint(ep);
    return Fatal(base::Error("accept tcp " + where + ": accept: " + base::ErrnoText(ec.value())));
  }
  backoff_delay = std::chrono::milliseconds(0);
  // Replies are written whole: send them at once rather than waiting for the
  // peer's ACK of the previous segment. Keep-alive probes find peers that
  // vanished while a reply waits.
  boost::system::error_code nd;
  socket.set_option(tcp::no_delay(true), nd);
  socket.set_option(asio::socket_base::keep_alive(true), nd);
  StartSession(std::move(socket), *this);
  DoAccept();
}

}  // namespace web::server_internal
