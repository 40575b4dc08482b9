#include "web/tmpl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "base/file.hpp"
#include "base/html.hpp"
#include "web/file_cache.hpp"

namespace web {
namespace {

// Page templates are a few KiB; the bound keeps a wrong path from filling memory.
constexpr std::size_t kMaxTemplate = 16 << 20;

using Mustache = kainjow::mustache::mustache;

// A template's bytes, read anew on every call; the file's descriptor is kept
// between calls while the file stays the same (file_cache.hpp), and anything
// unusual (a failure, a file changing while read) is left to the plain read,
// which also words the errors.
std::pair<std::string, base::Error> ReadTemplate(const std::string& path) {
  struct stat st {};
  int fd = files::Kept(path, st);
  if (fd >= 0 && static_cast<std::uint64_t>(st.st_size) <= kMaxTemplate) {
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t got = ::pread(fd, data.data(), data.size(), 0);
    if (got == st.st_size) {
      data.resize(static_cast<std::size_t>(got));
      return {std::move(data), base::Error()};
    }
  }
  auto read = base::ReadWholeFile(path, kMaxTemplate);
  if (!read.second) {
    files::Fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (opened.get() >= 0 && ::fstat(opened.get(), &st) == 0 &&
        static_cast<std::size_t>(st.st_size) == read.first.size()) {
      files::Keep(path, opened, st);
    }
  }
  return read;
}

base::Error Parse(const std::string& path, const std::string& text,
                  std::unique_ptr<Mustache>& tmpl) {
  try {
    tmpl = std::make_unique<Mustache>(text);
  } catch (const std::exception& e) {
    return base::Error("template: " + path + ": " + e.what());
  }
  if (!tmpl->is_valid()) return base::Error("template: " + path + ": " + tmpl->error_message());
  // Values are escaped the one way every page of ours escapes text.
  tmpl->set_custom_escape([](const std::string& v) { return base::HtmlEscape(v); });
  return {};
}

// Where the tag opener "{{" at `at` ends ("}}" included), and its name
// trimmed when it is a partial tag "{{> name}}". Templates here keep the
// default delimiters, so a plain scan finds the tags.
struct Tag {
  std::size_t end = std::string::npos;  // npos: never closed
  bool partial = false;
  std::string name;
};

Tag TagAt(const std::string& text, std::size_t at) {
  Tag t;
  std::size_t close = text.find("}}", at + 2);
  if (close == std::string::npos) return t;
  t.end = close + 2;
  t.partial = text.compare(at, 3, "{{>") == 0;
  if (t.partial) {
    std::string name = text.substr(at + 3, close - at - 3);
    std::size_t b = name.find_first_not_of(" \t\r\n");
    std::size_t e = name.find_last_not_of(" \t\r\n");
    t.name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
  }
  return t;
}

// A text whose only tags are partial tags renders as the text with each tag
// replaced by its partial: no parse needed, just the scan.
bool OnlyPartialTags(const std::string& text) {
  for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", at)) {
    Tag t = TagAt(text, at);
    if (t.end == std::string::npos || !t.partial) return false;
    at = t.end;
  }
  return true;
}

std::vector<std::string> PartialNames(const std::string& text) {
  std::vector<std::string> names;
  for (std::size_t at = text.find("{{>"); at != std::string::npos; at = text.find("{{>", at)) {
    Tag t = TagAt(text, at);
    if (t.end == std::string::npos) break;
    names.push_back(t.name);
    at = t.end;
  }
  return names;
}

// Reads every partial that text names (and those they name), each checked
// once so that a broken one is reported with its own path before anything
// renders. The engine looks partials up by the name written in the tag, so
// a name means the same file wherever it appears. A partial that reaches
// itself again would render without end: refused. plain stays true while
// every partial has no tags but partial tags.
base::Error LoadPartials(const std::filesystem::path& dir, const std::string& text,
                         std::vector<std::string>& open, std::map<std::string, std::string>& loaded,
                         bool& plain) {
  for (const std::string& name : PartialNames(text)) {
    std::string path = (dir / name).lexically_normal().string();
    if (std::find(open.begin(), open.end(), name) != open.end())
      return base::Error("template: " + path + ": a partial includes itself");
    if (loaded.count(name)) continue;
    auto [body, read_err] = ReadTemplate(path);
    if (read_err) return read_err;
    if (!OnlyPartialTags(body)) {
      plain = false;
      std::unique_ptr<Mustache> check;
      if (base::Error err = Parse(path, body, check)) return err;
    }
    open.push_back(name);
    if (base::Error err = LoadPartials(dir, body, open, loaded, plain)) return err;
    open.pop_back();
    loaded[name] = std::move(body);
  }
  return {};
}

// The rendering of a text of partial tags only, from the partials loaded.
void Splice(const std::string& text, const std::map<std::string, std::string>& partials,
            std::string& out) {
  std::size_t from = 0;
  for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", from)) {
    Tag t = TagAt(text, at);
    out.append(text, from, at - from);
    Splice(partials.at(t.name), partials, out);
    from = t.end;
  }
  out.append(text, from, std::string::npos);
}

}  // namespace

base::Error RenderTemplateFile(const std::string& path, std::string& out) {
  return RenderTemplateFile(path, TemplateData(), out);
}

base::Error RenderTemplateFile(const std::string& path, const TemplateData& data,
                               std::string& out) {
  out.clear();
  auto [text, read_err] = ReadTemplate(path);
  if (read_err) return read_err;
  // Text without a tag opener renders as itself: the parse is only the scan.
  if (text.find("{{") == std::string::npos) {
    out = std::move(text);
    return {};
  }
  bool plain = OnlyPartialTags(text);
  std::unique_ptr<Mustache> tmpl;
  if (!plain) {
    if (base::Error err = Parse(path, text, tmpl)) return err;
  }
  std::map<std::string, std::string> partials;
  std::vector<std::string> open;
  if (base::Error err =
          LoadPartials(std::filesystem::path(path).parent_path(), text, open, partials, plain)) {
    return err;
  }
  // Pages and shared parts without values to fill: spliced, as the engine
  // would render them, at the cost of the reads alone.
  if (plain) {
    Splice(text, partials, out);
    return {};
  }
  if (!tmpl) {
    if (base::Error err = Parse(path, text, tmpl)) return err;
  }
  TemplateData context = data.is_object() ? data : TemplateData();
  for (const auto& entry : partials) {
    context.set(entry.first, kainjow::mustache::partial([body = entry.second] { return body; }));
  }
  try {
    tmpl->render(context, [&out](const std::string& piece) { out += piece; });
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace web
