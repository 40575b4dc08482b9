// quickpay-sandbox: a local gateway for the console, built from the same
// toolkit and records. Gateway paths on a TLS listener, the dashboard and
// the payment pages on a plain-HTTP one as well, notifications delivered on
// a background thread. Stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/flags.hpp"
#include "sandbox/gateway.hpp"
#include "sandbox/pages.hpp"
#include "sandbox/tls.hpp"
#include "utils/crypto.hpp"
#include "web/console.hpp"
#include "web/server.hpp"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "quickpay-sandbox: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Flags flags;
  if (base::Error err =
          sandbox::ParseFlags(std::vector<std::string>(argv + 1, argv + argc), flags)) {
    std::fprintf(stderr, "quickpay-sandbox: %s\n%s", err.Message().c_str(),
                 sandbox::Usage().c_str());
    return 2;
  }
  if (flags.help) {
    std::fputs(sandbox::Usage().c_str(), stdout);
    return 0;
  }

  const char* password = std::getenv(flags.passwordEnv.c_str());
  if (password == nullptr) {
    return Fail(flags.passwordEnv +
                " is not set: it holds the key store's password (scripts/demo-keys writes it to "
                ".local/settings; load it with: set -a; . ./.local/settings; set +a)");
  }
  // Refuse to start on keys that cannot serve, rather than fail every request.
  if (auto [key, err] = utils::LoadKeyStore(flags.gatewayKey, password); err) {
    return Fail("gateway key store " + flags.gatewayKey + ": " + err.Message() +
                " (scripts/demo-keys makes it)");
  }
  if (utils::CertificateKey cert = utils::LoadCertificate(flags.merchantCert); cert.error) {
    return Fail("merchant certificate " + flags.merchantCert + ": " + cert.error.Message() +
                " (want the DER certificate of the console's key store)");
  }

  // The signal threads wait for, blocked before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Both listeners are bound before the gateway exists (its payment URLs
  // need the bound port); nothing is served before Serve.
  web::Handler pagesSite, tlsSite;
  web::SetWorkerInit(utils::InitCryptoThread);
  web::Server pages(
      [&pagesSite](web::ResponseWriter& w, const web::Request& r) { pagesSite(w, r); });
  sandbox::TlsServer tls(
      [&tlsSite](web::ResponseWriter& w, const web::Request& r) { tlsSite(w, r); });
  if (base::Error err = pages.Listen(flags.pages)) return Fail(err.Message());
  if (base::Error err = tls.Listen(flags.listen, flags.cert, flags.key)) return Fail(err.Message());

  std::string pagesHost, tlsHost, unused;
  sandbox::SplitHostPort(flags.pages, pagesHost, unused);
  sandbox::SplitHostPort(flags.listen, tlsHost, unused);
  sandbox::Options opt;
  opt.gatewayKeyStore = flags.gatewayKey;
  opt.password = password;
  opt.merchantCert = flags.merchantCert;
  opt.pagesBase = sandbox::Origin("http", pagesHost, pages.Port());
  opt.retryBase = std::chrono::milliseconds(flags.retryBaseMs);
  opt.maxAttempts = flags.maxAttempts;
  opt.refundDelay = std::chrono::milliseconds(flags.refundDelayMs);
  sandbox::Gateway gateway(std::move(opt));
  pagesSite = sandbox::MakeSite(gateway, false);
  tlsSite = sandbox::MakeSite(gateway, true);

  const std::string tlsOrigin = sandbox::Origin("https", tlsHost, tls.Port());
  web::Println({"sandbox: gateway", tlsOrigin,
                "(set QUICKPAY_API_BASE to it; the console trusts its certificate with"
                " SSL_CERT_FILE=.local/keys/ca.pem)"});
  web::Println(
      {"sandbox: dashboard", gateway.State().pagesBase + "/", "(also at", tlsOrigin + "/)"});

  std::jthread notifier([&gateway](std::stop_token st) { gateway.Run(st); });
  // A listener that ends on its own ends the sandbox; after a stop signal
  // their ending is no failure.
  // Whoever raises the stop signal first decides: a listener that ended on
  // its own is a failure, an outside signal is not.
  std::atomic<bool> listenerEnded{false};
  std::mutex endMu;
  std::string endText;
  auto serve = [&](const char* name, auto& server) {
    base::Error err = server.Serve();
    {
      std::lock_guard<std::mutex> lock(endMu);
      if (endText.empty() && err) endText = std::string(name) + ": " + err.Message();
    }
    bool expected = false;
    if (listenerEnded.compare_exchange_strong(expected, true)) kill(getpid(), SIGTERM);
  };
  std::thread pagesThread([&] { serve("pages", pages); });
  std::thread tlsThread([&] { serve("gateway", tls); });

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // An outside signal: the listeners' ending from here on is expected.
  bool expected = false;
  bool byListener = !listenerEnded.compare_exchange_strong(expected, true);
  pages.Stop();
  tls.Stop();
  pagesThread.join();
  tlsThread.join();
  notifier.request_stop();
  notifier.join();
  if (byListener) return Fail(endText.empty() ? "a listener stopped" : endText);
  return 0;
}
