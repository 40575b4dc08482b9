#include "web/tmpl.hpp"

#include <exception>
#include <kainjow/mustache.hpp>
#include <memory>

#include "base/file.hpp"

namespace web {
namespace {

// Page templates are a few KiB; the bound keeps a wrong path from filling memory.
constexpr std::size_t kMaxTemplate = 16 << 20;

}  // namespace

base::Error RenderTemplateFile(const std::string& path, std::string& out) {
  out.clear();
  auto [text, err] = base::ReadWholeFile(path, kMaxTemplate);
  if (err) return err;
  // Text without a tag opener renders as itself: the parse is only the scan.
  if (text.find("{{") == std::string::npos) {
    out = std::move(text);
    return {};
  }
  std::unique_ptr<kainjow::mustache::mustache> tmpl;
  try {
    tmpl = std::make_unique<kainjow::mustache::mustache>(text);
  } catch (const std::exception& e) {
    return base::Error("template: " + path + ": " + e.what());
  }
  if (!tmpl->is_valid()) return base::Error("template: " + path + ": " + tmpl->error_message());
  // No data: a page shows only its own text. A failure while rendering is
  // not reported; what was rendered up to it stands.
  try {
    kainjow::mustache::data none;
    tmpl->render(none, [&out](const std::string& piece) { out += piece; });
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace web
