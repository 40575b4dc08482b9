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
  // A current server profile: TLS 1.3, and of TLS 1.2 only the forward-secret
  // AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305), so no RSA key
  // exchange and no CBC.
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL") != 1)
    return base::Error("TLS: the server profile cannot be set");
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  out = std::move(ctx);
  return {};
}

}  // namespace web
