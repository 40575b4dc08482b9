#include "web/tls_context.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

namespace web {

base::Error LoadTlsContext(const std::string& cert_pem, const std::string& key_pem,
                           std::shared_ptr<boost::asio::ssl::context>& out) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain_file(cert_pem, ec);
  if (ec) return base::Error("TLS certificate " + cert_pem + ": " + ec.message());
  ctx->use_private_key_file(key_pem, ssl::context::pem, ec);
  if (ec) return base::Error("TLS key " + key_pem + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return base::Error("TLS key " + key_pem + " does not belong to " + cert_pem);
  }
  out = std::move(ctx);
  return {};
}

}  // namespace web
