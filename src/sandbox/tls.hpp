#pragma once
// A small HTTPS/1.1 server for the sandbox gateway: TLS with one PEM
// certificate chain and key, keep-alive, one request at a time per
// connection, handlers run on a few I/O threads. The handler sees the same
// web::Request as under web::Server.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "web/http.hpp"

namespace sandbox {

class TlsServer {
 public:
  explicit TlsServer(web::Handler handler, unsigned threads = 4);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Loads the certificate chain and key (PEM) and binds: "host:port",
  // ":port" for every interface, port 0 for an ephemeral one.
  base::Error Listen(const std::string& addr, const std::string& certPem,
                     const std::string& keyPem);
  std::uint16_t Port() const;
  // Serves until Stop; returns the reason it ended (empty after Stop).
  base::Error Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:9443" -> host "127.0.0.1", port "9443"; "[::1]:1" -> "::1", "1";
// ":9443" -> "", "9443". False when there is no port.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace sandbox
