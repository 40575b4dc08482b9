#pragma once
// Directory listings of the file server.
#include "web/file_open.hpp"
#include "web/http.hpp"

namespace web::files {

// Writes the listing of the open directory fd, sorted by name, as the
// standard server does: a <pre> block of links.
void DirList(ResponseWriter& w, Fd fd);

}  // namespace web::files
