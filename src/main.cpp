// The console's entry: the route table on one server at ":8082" (QUICKPAY_LISTEN).
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gomod/App.hpp"
#include "gomod/journal_hook.hpp"
#include "journal/access.hpp"
#include "journal/journal.hpp"
#include "utils/crypto.hpp"
#include "web/console.hpp"
#include "web/guard.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace {

// Settings are read and checked once, with a warning line on standard error
// for each problem; standard output carries only the console's own lines.
void Warn(const std::string& text) { std::fprintf(stderr, "warning: %s\n", text.c_str()); }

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
      // Closing leaves the file whole: the WAL folded in, the lock file gone.
      auto flushed = std::make_shared<std::promise<void>>();
      std::future<void> done = flushed->get_future();
      std::thread([j, flushed] {
        (void)j->Close();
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
  // Thousands of waiting gateway calls allocate on the workers and the
  // client's threads alike; an arena per thread keeps each one's free memory
  // apart and raises the peak by a fifth. Two share it with no measurable
  // cost in time. A MALLOC_ARENA_MAX given in the environment wins.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  const sigset_t stops = BlockStops();
  // Raised first: how many calls may be in flight follows the limit.
  web::RaiseOpenFileLimit();
  std::vector<std::string> warnings;
  auto settings = std::make_shared<const web::Settings>(web::ReadSettings(warnings));
  for (const std::string& w : warnings) Warn(w);

  web::ServerOptions options = gomod::ConsoleServerOptions();
  options.max_inflight_bytes = settings->max_inflight_mb << 20;
  options.read_timeout = std::chrono::seconds(settings->read_timeout_s);
  options.write_timeout = std::chrono::seconds(settings->write_timeout_s);

  web::GuardRules rules = gomod::ConsoleGuardRules();
  if (settings->allowed_hosts) rules.allowed_hosts = web::SplitHostList(*settings->allowed_hosts);
  rules.allow_setting = "QUICKPAY_ALLOWED_HOSTS (comma-separated host names)";

  // Every exchange is journaled; its pages live under /journal/.
  std::shared_ptr<journal::Journal> j = journal::Journal::OpenFromEnv();
  FlushJournalOnStop(stops, j);
  gomod::ExchangeOptions exchange;
  exchange.settings = settings;
  // Replays go to the console's own port.
  journal::Options pages{settings->ListenPort(), "src/velmora_onlinequickpay/view/journal", {}, {}};
  // Only this machine reads the journal unless QUICKPAY_JOURNAL_CLIENTS says more.
  warnings.clear();
  pages.access = journal::AccessFromEnv(warnings);
  for (const std::string& w : warnings) Warn(w);
  gomod::AttachJournal(exchange, j, std::move(pages));
  rules.state_changing.push_back("/journal/");

  std::shared_ptr<const web::ServeMux> routes = gomod::NewConsoleRoutes(std::move(exchange));
  // Files and pages are served on the connection's thread.
  options.run_inline = [routes](const web::Request& r) { return routes->RunsInline(r); };
  web::Server server(web::Guard([routes](web::ResponseWriter& w,
                                         const web::Request& r) { routes->ServeHTTP(w, r); },
                                std::move(rules)),
                     std::move(options));
  base::Error err = server.ListenAndServe(settings->listen);
  web::Println({"ListenAndServe:", err.Message()});
  return 0;
}
