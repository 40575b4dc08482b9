#pragma once
// The journal's pages and JSON API, all under "/journal/":
//   GET  /journal/                        overview and list (filters kind, outcome, status, q)
//   GET  /journal/ID                      one entry as a timeline with every artefact
//   GET  /journal/export                  every entry as JSON Lines
//   GET  /journal/api/entries             ?limit=N&before=ID&q=TEXT&kind=K&outcome=ok|failed
//                                         &status=WORD (the gateway's, exactly)
//   GET  /journal/api/entries/ID          the whole entry
//   POST /journal/api/entries/ID/replay   a notification's envelope posted to its route again
//   GET  /journal/api/overview            the overview as JSON
//   GET  /journal/api/events              Server-Sent Events, one per new entry
//   POST /journal/login                   the access token, once per browser session
// Every one of them answers only the clients options.access lets in.
#include <cstdint>
#include <memory>
#include <string>

#include "journal/access.hpp"
#include "journal/events_route.hpp"
#include "journal/journal.hpp"
#include "web/mux.hpp"

namespace journal {

struct Options {
  std::uint16_t console_port = 8082;  // replays go to 127.0.0.1 on this port
  std::string view_dir = "src/velmora_onlinequickpay/view/journal";
  StreamFactory open_stream;  // empty: no live stream, the pages poll
  AccessRule access;          // default: loopback only, no token
};

void RegisterRoutes(web::ServeMux& mux, std::shared_ptr<Journal> journal, Options options);

}  // namespace journal
