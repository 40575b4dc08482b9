// The console's entry: the route table on one server at ":8082".
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "gomod/App.hpp"
#include "gomod/exchange.hpp"
#include "gomod/journal_hook.hpp"
#include "journal/journal.hpp"
#include "utils/crypto.hpp"
#include "web/console.hpp"
#include "web/guard.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace {

// Settings are checked once, with a warning line on standard error for each
// problem; standard output carries only the console's own lines.
void Warn(const std::string& text) { std::fprintf(stderr, "warning: %s\n", text.c_str()); }

void CheckSettings() {
  for (const std::string& p : web::HttpsOriginProblems(std::getenv("QUICKPAY_API_BASE"))) {
    Warn("QUICKPAY_API_BASE " + p +
         "; it should hold the gateway's HTTPS origin, e.g. https://gateway.example.com");
  }
  if (std::getenv("QUICKPAY_PFX_PASSWORD") == nullptr) {
    Warn("QUICKPAY_PFX_PASSWORD is not set; every operation needs the key store's password");
  }
}

// A number setting, or its default with a warning when it is malformed.
std::size_t Count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  std::size_t n = fallback;
  if (v != nullptr && !web::ParseCount(v, n)) {
    Warn(std::string(name) + " is not a positive whole number; using " + std::to_string(fallback));
    n = fallback;
  }
  return n;
}

// Ctrl-C or a kill still ends the console by that signal, as before, but
// only after the journal has written what it holds (for at most 2 s). The
// two signals are blocked before any thread starts, so every thread inherits
// the mask and only the waiting thread takes them.
sigset_t BlockStops() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return stops;
}

void FlushJournalOnStop(sigset_t stops, std::shared_ptr<journal::Journal> j) {
  std::thread([stops, j = std::move(j)] {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) return;
    if (j->Enabled()) {
      // A detached writer wait, so that a stuck disk costs 2 s, not the stop.
      auto flushed = std::make_shared<std::promise<void>>();
      std::future<void> done = flushed->get_future();
      std::thread([j, flushed] {
        j->Flush();
        flushed->set_value();
      }).detach();
      done.wait_for(std::chrono::seconds(2));
    }
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    std::raise(sig);
    std::_Exit(128 + sig);
  }).detach();
}

}  // namespace

int main() {
  // Blocks of 1 MiB and more (request bodies, journal artefacts) are mapped
  // for themselves and go back to the system when freed. Left to itself the
  // allocator raises its thresholds after the first such block, and a burst
  // of large requests then stays in its thread arenas for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const sigset_t stops = BlockStops();
  CheckSettings();
  web::RaiseOpenFileLimit();

  web::ServerOptions options = gomod::ConsoleServerOptions();
  options.max_inflight_bytes = Count("QUICKPAY_MAX_INFLIGHT_MB", 256) << 20;
  options.read_timeout = std::chrono::seconds(Count("QUICKPAY_READ_TIMEOUT_S", 60));

  web::GuardRules rules;
  const char* hosts = std::getenv("QUICKPAY_ALLOWED_HOSTS");
  if (hosts != nullptr) rules.allowed_hosts = web::SplitHostList(hosts);
  rules.allow_setting = "QUICKPAY_ALLOWED_HOSTS (comma-separated host names)";
  // The gateway and the payer's browser reach these under the merchant's public name.
  rules.any_host = {"/notify", "/refundNotify", "/callback"};
  rules.state_changing = {"/bindCard",
                          "/bindCardKaptcha",
                          "/bindCardConfirm",
                          "/bindCardQuery",
                          "/unbindCard",
                          "/receiptPayment",
                          "/order",
                          "/query",
                          "/refund",
                          "/refundQuery",
                          "/post"};

  // Every exchange is journaled; its pages live under /journal/.
  std::shared_ptr<journal::Journal> j = journal::Journal::OpenFromEnv();
  FlushJournalOnStop(stops, j);
  gomod::ExchangeOptions exchange;
  gomod::AttachJournal(exchange, j, {8082, "src/velmora_onlinequickpay/view/journal", {}});
  rules.state_changing.push_back("/journal/");

  std::shared_ptr<const web::ServeMux> routes = gomod::NewConsoleRoutes(std::move(exchange));
  // Files and pages are served on the connection's thread.
  options.run_inline = [routes](const web::Request& r) { return routes->RunsInline(r); };
  web::Server server(web::Guard([routes](web::ResponseWriter& w,
                                         const web::Request& r) { routes->ServeHTTP(w, r); },
                                std::move(rules)),
                     std::move(options));
  base::Error err = server.ListenAndServe(":8082");
  web::Println({"ListenAndServe:", err.Message()});
  return 0;
}
