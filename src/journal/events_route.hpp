#pragma once
// The live-update endpoint. It needs a reply that stays open after the
// handler returns; until the server offers one, open_stream is empty and the
// endpoint answers 503, and the pages poll the list instead.
#include <functional>
#include <memory>

#include "journal/hub.hpp"
#include "web/http.hpp"

namespace journal {

// Turns the reply into an open event stream (headers already set), or null
// when it cannot.
using StreamFactory = std::function<std::shared_ptr<EventSink>(web::ResponseWriter&)>;

void ServeEvents(web::ResponseWriter& w, const web::Request& r, EventHub& hub,
                 const StreamFactory& open_stream);

}  // namespace journal
