#pragma once
#include <string>
#include <string_view>

namespace web {

// The type for a file extension such as ".css" (built-in table, then the
// system's /etc/mime.types); "" when unknown. Text types carry charset=utf-8.
std::string TypeByExtension(std::string_view ext);

// The standard MIME sniffing of the first 512 bytes.
std::string DetectContentType(std::string_view data);

}  // namespace web
