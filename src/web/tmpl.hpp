#pragma once
// Page templates: one file parsed from disk on each call, executed with no data.
#include <string>

#include "base/error.hpp"

namespace web {

// Reads and parses the template at path and renders it with no data into out.
// A missing, unreadable or malformed file gives an error and leaves out empty.
base::Error RenderTemplateFile(const std::string& path, std::string& out);

}  // namespace web
