#pragma once
// What one exchange did, step by step, for whoever keeps a journal of them:
// the console hands each finished exchange, post, notification or callback
// to a hook of the caller's (ExchangeOptions::onTrace). The record is the
// journal's entry itself, filled as the exchange goes, so that each fact has
// one name. AES keys are never recorded; ciphertexts only by size and
// SHA-256.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "journal/entry.hpp"
#include "web/form.hpp"

namespace gomod {

struct ExchangeTrace {
  enum class Kind { kExchange, kPost, kNotification, kCallback };
  Kind kind = Kind::kExchange;

  // The parsed form, which the handlers also read; it goes into the entry
  // by key, then in arrival order, when the trace is handed over.
  web::Values form;

  // Everything else, in the journal's own names: route, the gateway's URL,
  // the request's artefacts, the answer's (its status, headers and
  // decrypted text, the raw body for a post), the check, the ids of the
  // records, the steps, the console lines, the reply. The time, the id and
  // the summary's remainder are left to the journal.
  journal::Entry entry;
};

// Called once the reply is complete but not yet sent, with the finished
// trace; what it returns (the journal entry's id, or nothing) goes out as
// the reply's X-Journal-Entry.
using TraceHook = std::function<std::string(ExchangeTrace&& trace)>;

}  // namespace gomod
