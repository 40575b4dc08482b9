#pragma once
// The console's side of the journal: each finished trace becomes one entry,
// its id goes back as the reply's X-Journal-Entry, and the journal's pages
// sit beside the console's routes, their live updates on the server's
// streamed replies.
#include <memory>

#include "gomod/exchange.hpp"
#include "gomod/trace.hpp"
#include "journal/entry.hpp"
#include "journal/events_route.hpp"
#include "journal/journal.hpp"
#include "journal/routes.hpp"

namespace gomod {

// The trace's entry with what the handlers kept under their own names moved
// in; the time, the id and the summary's remainder are left to the journal.
journal::Entry ToJournalEntry(ExchangeTrace&& t);

// Records each trace in j; answers the entry's id, or "" when nothing was
// recorded (no journal, queue full).
TraceHook JournalHook(std::shared_ptr<journal::Journal> j);

// Event streams pulled by their connections (ResponseWriter::StreamFrom).
journal::StreamFactory ReplyStreams();

// Options that record every exchange in j (when it has a store) and serve
// the journal's routes beside the console's, also without a store, so that
// its pages say the journal is off (routes.open_stream, when empty, is
// ReplyStreams()).
void AttachJournal(ExchangeOptions& options, std::shared_ptr<journal::Journal> j,
                   journal::Options routes);

}  // namespace gomod
