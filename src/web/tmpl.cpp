#include "web/tmpl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace web {
namespace {

using Mustache = kainjow::mustache::mustache;

// errno text in the lower-case form that file errors usually carry
// ("no such file or directory").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

base::Error ReadWholeFile(const std::string& path, std::string& data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error("open " + path + ": " + ErrnoText(errno));
  data.clear();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return base::Error("read " + path + ": " + ErrnoText(e));
  }
  ::close(fd);
  return {};
}

base::Error Parse(const std::string& path, const std::string& text,
                  std::unique_ptr<Mustache>& tmpl) {
  try {
    tmpl = std::make_unique<Mustache>(text);
  } catch (const std::exception& e) {
    return base::Error("template: " + path + ": " + e.what());
  }
  if (!tmpl->is_valid()) return base::Error("template: " + path + ": " + tmpl->error_message());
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
    std::string body;
    if (base::Error err = ReadWholeFile(path, body)) return err;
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
  std::string text;
  if (base::Error err = ReadWholeFile(path, text)) return err;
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
  for (const auto& [name, body] : partials) {
    context.set(name, kainjow::mustache::partial([body] { return body; }));
  }
  try {
    tmpl->render(context, [&out](const std::string& piece) { out += piece; });
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace web
