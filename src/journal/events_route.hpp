#pragma once
// The live-update endpoint. Its reply stays open after the handler returns,
// its body pulled by the connection from the hub; without a server that
// offers such replies open_stream is empty and the endpoint answers 503, as
// it does beyond the subscriber limit, and the pages poll the list instead.
#include <functional>
#include <memory>

#include "journal/hub.hpp"
#include "web/http.hpp"

namespace journal {

// Turns the reply into an open stream pulled from source (headers already
// set); false when it cannot.
using StreamFactory =
    std::function<bool(web::ResponseWriter&, std::shared_ptr<web::StreamSource> source)>;

void ServeEvents(web::ResponseWriter& w, const web::Request& r, EventHub& hub,
                 const StreamFactory& open_stream);

}  // namespace journal
