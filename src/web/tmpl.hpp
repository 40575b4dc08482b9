#pragma once
// Page templates: one file read from disk on each call, with the partials
// it names read from disk alongside it. Nothing rendered is kept: only, on
// each thread, what a scan of a file's bytes found (where its partial tags
// are), used again while the file still reads as exactly those bytes.
#include <kainjow/mustache.hpp>
#include <string>

#include "base/error.hpp"

namespace web {

// The values a template is rendered with; strings are HTML-escaped by the
// engine unless the template asks for them raw ({{{name}}}).
using TemplateData = kainjow::mustache::data;
using TemplateList = kainjow::mustache::list;

// Reads and parses the template at path and renders it into out. A partial
// tag {{> name}} names a file by its path relative to the folder of the
// template at path; partials may name further partials the same way. A
// missing, unreadable or malformed file, the page's or any partial's, gives
// an error and leaves out empty. A failure while rendering is not reported:
// what was rendered up to it stands.
base::Error RenderTemplateFile(const std::string& path, std::string& out);
base::Error RenderTemplateFile(const std::string& path, const TemplateData& data, std::string& out);

}  // namespace web
