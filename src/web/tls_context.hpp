#pragma once
// The server's TLS context: a PEM certificate chain and its PEM key, checked
// to belong together; TLS 1.3, and TLS 1.2 with forward-secret AEAD suites
// only.
#include <memory>
#include <string>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace web {

base::Error LoadTlsContext(const std::string& cert_pem, const std::string& key_pem,
                           std::shared_ptr<boost::asio::ssl::context>& out);

}  // namespace web
