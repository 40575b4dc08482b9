#pragma once
// What the caller of NewConsoleRoutes chooses for every exchange: the
// settings, how requests reach the gateway and who gets each finished trace.
// The route table hands these to each handler; nothing is kept per thread.
#include <functional>
#include <memory>

#include "gomod/trace.hpp"
#include "web/client.hpp"
#include "web/mux.hpp"
#include "web/settings.hpp"

namespace gomod {

// Sends one request and calls done with the outcome, once, on any thread.
using TransportDone = std::function<void(web::ClientResult, web::ClientResponse)>;
using Transport = std::function<void(web::ClientRequest, TransportDone)>;

struct ExchangeOptions {
  // Read once at start (web::ReadSettings). Unset: NewConsoleRoutes reads
  // them when it builds the table.
  std::shared_ptr<const web::Settings> settings;
  // Unset: web::DoAsync under a server; web::Do, on the handler's thread,
  // for a handler called directly (its reply is complete when it returns).
  Transport transport;
  TraceHook onTrace;  // unset: no trace is kept
  // Whether this client may read the journal, and so see its entry's id on
  // the reply (X-Journal-Entry); unset: every client.
  std::function<bool(const web::Request&)> journalReader;
  // Registers routes beside the console's own (the journal's pages).
  std::function<void(web::ServeMux&)> moreRoutes;
};

}  // namespace gomod
