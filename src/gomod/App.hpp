#pragma once
// The console as its programs use it: the route table built from the
// operation rows (models/operations.hpp), the request guard's rules from the
// same rows, and the server's worker pool.
#include <memory>

#include "gomod/options.hpp"
#include "web/guard.hpp"
#include "web/mux.hpp"
#include "web/server.hpp"

namespace gomod {

// The whole route table of the console, its handlers given these options:
// the static files, then one route per row, each with the row's page and
// handler and told where it may answer (web::ServeMux::RunsInline, for
// web::ServerOptions::run_inline): files, pages on GET, redirects and 404s
// wait on no network, everything else runs on workers. Settings unset in
// options are read here, once.
std::shared_ptr<const web::ServeMux> NewConsoleRoutes(ExchangeOptions options);

// The guard's rules that the rows state: the routes that take any Host and
// those whose requests must come from the console's own pages.
web::GuardRules ConsoleGuardRules();

// The console's server: a fixed pool of workers, one per core, each with a
// library context of its own (utils::InitCryptoThread). Nothing a handler
// does waits on the network, so more workers than cores would only queue
// for the same cores, each costing a context, an allocator arena and a stack.
web::ServerOptions ConsoleServerOptions();

}  // namespace gomod
