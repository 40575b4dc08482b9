#pragma once
// Static files behind a path prefix, with the behaviour of a standard
// Go-style file server (types, conditional and range requests, listings).
#include <string>

#include "web/http.hpp"

namespace web {

Handler FileServer(std::string root);
// Removes prefix from the request path before calling h; 404 without it.
Handler StripPrefix(std::string prefix, Handler h);
// StripPrefix(prefix, FileServer(root)), without a copy of each request.
Handler FileServerAt(std::string prefix, std::string root);

}  // namespace web
