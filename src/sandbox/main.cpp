// quickpay-sandbox: a local gateway for the console, built from the same
// toolkit and records. Gateway paths on a TLS listener, the dashboard and
// the payment pages on a plain-HTTP one as well, notifications delivered on
// a background thread. Stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.hpp"
#include "journal/pg.hpp"
#include "sandbox/api.hpp"
#include "sandbox/delay.hpp"
#include "sandbox/flags.hpp"
#include "sandbox/gateway.hpp"
#include "sandbox/inspector.hpp"
#include "sandbox/pages.hpp"
#include "sandbox/store.hpp"
#include "utils/crypto.hpp"
#include "web/console.hpp"
#include "web/guard.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "quickpay-sandbox: %s\n", text.c_str());
  return 1;
}

// The gateway paths take any Host (the console may name the gateway by any
// name); every other request that is not a GET or HEAD acts on the sandbox
// and must come from its own pages.
web::Handler Guarded(web::Handler site, const sandbox::Flags& flags, const char* scheme) {
  web::GuardRules rules;
  rules.allowed_hosts = web::SplitHostList(flags.allowedHosts);
  rules.allow_setting = "the sandbox's --allowed-hosts flag (comma-separated host names)";
  rules.any_host = {"/cashier/", "/onlinePay/"};
  rules.state_changing = {"/"};
  rules.scheme = scheme;
  return web::Guard(std::move(site), std::move(rules));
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

  web::RaiseOpenFileLimit();
  // Both listeners are bound before the gateway exists (its payment URLs
  // need the bound port); nothing is served before Serve.
  web::Handler pagesSite, tlsSite;
  web::ServerOptions options;
  options.worker_init = utils::InitCryptoThread;
  // No handler waits (held answers wait on the delay line), so a fixed pool
  // of one worker per core serves all: a pool grown to hundreds of threads
  // under a burst of held answers, each with its own library context, made
  // the signing fail ("BN lib").
  options.workers = std::max(2u, std::thread::hardware_concurrency());
  options.write_timeout = std::chrono::seconds(flags.writeTimeoutS);
  web::ServerOptions tlsOptions = options;
  if (base::Error err = web::LoadTlsContext(flags.cert, flags.key, tlsOptions.tls)) {
    return Fail(err.Message());
  }
  // Before any listener: a sandbox without its state serves nothing.
  sandbox::OpenedStore state = sandbox::OpenStore(flags.state);
  if (!state.store) return Fail(state.error);
  if (!state.note.empty()) std::fprintf(stderr, "quickpay-sandbox: %s\n", state.note.c_str());
  // Before the servers: the held answers' handler refers to it.
  sandbox::DelayLine delayLine;
  web::Server pages(
      Guarded([&pagesSite](web::ResponseWriter& w, const web::Request& r) { pagesSite(w, r); },
              flags, "http"),
      options);
  web::Server tls(
      Guarded([&tlsSite](web::ResponseWriter& w, const web::Request& r) { tlsSite(w, r); }, flags,
              "https"),
      tlsOptions);
  if (base::Error err = pages.Listen(flags.pages)) return Fail(err.Message());
  if (base::Error err = tls.Listen(flags.listen)) return Fail(err.Message());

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
  opt.keep = static_cast<std::size_t>(flags.keep);
  opt.store = std::move(state.store);
  opt.stateShown = journal::pg::IsUrl(flags.state) ? journal::pg::Redact(flags.state) : flags.state;
  opt.lease = std::chrono::milliseconds(flags.leaseMs);

  // The control API's token, never printed; a named but empty variable
  // lets no one in rather than everyone.
  sandbox::ControlSite pagesControl;
  if (!flags.apiTokenEnv.empty()) {
    const char* token = std::getenv(flags.apiTokenEnv.c_str());
    pagesControl.access = sandbox::SandboxAccess(true, token ? token : "");
    if (pagesControl.access.token.empty()) {
      std::fprintf(stderr,
                   "quickpay-sandbox: --api-token-env names %s, which is unset or empty: the "
                   "control API, the inspector and the dashboard let no one in\n",
                   flags.apiTokenEnv.c_str());
    }
  }
  journal::JournalOptions inbound;
  inbound.enabled = flags.inspectorJournal != "off";
  inbound.path = flags.inspectorJournal;
  std::shared_ptr<journal::Journal> inboundJournal = journal::Journal::Open(inbound, stderr);
  sandbox::Inspector inspector(inboundJournal, flags.merchantCert);
  if (inboundJournal->Enabled())
    opt.inspect = [&inspector](const sandbox::Inbound& in) { inspector.Record(in); };
  pagesControl.inspector = &inspector;
  sandbox::ControlSite tlsControl = pagesControl;
  tlsControl.https = true;

  sandbox::Gateway gateway(std::move(opt));
  pagesSite = sandbox::MakeSite(gateway, false, &pagesControl);
  tlsSite = sandbox::Delayed(
      sandbox::MakeSite(gateway, true, &tlsControl), std::chrono::milliseconds(flags.answerDelayMs),
      delayLine, [](const std::string& path) { return sandbox::Gateway::IsGatewayPath(path); });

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
  (void)inboundJournal->Close();
  if (byListener) return Fail(endText.empty() ? "a listener stopped" : endText);
  return 0;
}
