#pragma once
// The file server's conditional requests (RFC 9110 section 13): entity tags
// and dates, checked in the order the RFC gives.
#include <string>

#include "base/http_date.hpp"
#include "web/http.hpp"

namespace web::files {

using Time = base::UnixTime;

// The epoch counts as "no time": such files carry no Last-Modified.
inline bool IsZeroTime(Time t) { return t.sec == 0 && t.nsec == 0; }

enum class Cond { None, True, False };

Cond CheckIfModifiedSince(const Request& r, Time mod);
void SetLastModified(ResponseWriter& w, Time mod);
void WriteNotModified(ResponseWriter& w);

// True when the reply is already complete (304 or 412); range is the Range
// header still in force after If-Range.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Time mod, std::string& range);

}  // namespace web::files
