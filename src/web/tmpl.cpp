#include "web/tmpl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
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

// The whole general path: every file read, checked and rendered anew. It
// also words every error, so the quick path below leaves each failure here.
// read: the page's bytes when they have just been read, or nullptr.
base::Error RenderAnew(const std::string& path, const TemplateData& data, std::string& out,
                       const std::string* read = nullptr) {
  out.clear();
  auto [text, read_err] = read ? std::make_pair(*read, base::Error()) : ReadTemplate(path);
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

// The quick path, for the pages of text and partial tags alone: each file is
// still read on every call, through its kept descriptor into a reused
// buffer, but what the scan of its text found (where its tags are, which
// partials they name, where those lie) is kept beside the bytes it was found
// in, and used again while a read gives exactly those bytes.
struct Scanned {
  std::string path;
  std::string text;
  bool plain = false;  // no tags but partial tags (and so needs no parse)
  struct Piece {
    std::size_t from, at, end;  // [from, at): text before the tag; end: after it
    std::string name;           // the partial the tag names
  };
  std::vector<Piece> pieces;               // with plain: the tags in order
  std::vector<std::string> partial_names;  // as LoadPartials visits them
  std::uint64_t used = 0;                  // the call that last used it

  void Scan() {
    pieces.clear();
    partial_names.clear();
    plain = OnlyPartialTags(text);
    if (!plain) return;
    std::size_t from = 0;
    for (std::size_t at = text.find("{{"); at != std::string::npos; at = text.find("{{", from)) {
      Tag t = TagAt(text, at);
      pieces.push_back({from, at, t.end, std::move(t.name)});
      from = t.end;
    }
    partial_names = PartialNames(text);
  }
};

// Bounds on what one thread keeps: a few pages and their shared parts, each
// of a page's size.
constexpr std::size_t kScannedFiles = 32;
constexpr std::size_t kScannedBytes = 256 << 10;

class ScanCache {
 public:
  // The file at path, read now; nullptr when the read failed or the file is
  // one the cache does not hold (the general path then reads it again and
  // words the failure).
  Scanned* Read(const std::string& path) {
    struct stat st {};
    int fd = files::Kept(path, st);
    std::size_t size = static_cast<std::size_t>(st.st_size);
    if (fd >= 0 && size <= kScannedBytes) {
      // One byte more than the size: a file that grew since its stat shows.
      if (buf_.size() < size + 1) buf_.resize(size + 1);
      ssize_t got = ::pread(fd, buf_.data(), size + 1, 0);
      if (got < 0 || static_cast<std::size_t>(got) != size) return nullptr;
      return Remember(path, std::string_view(buf_.data(), size));
    }
    // Not kept yet or changed: the plain read, which keeps it for next time.
    auto [text, err] = ReadTemplate(path);
    if (err || text.size() > kScannedBytes) return nullptr;
    return Remember(path, text);
  }

  // A new call: what it uses stays until it ends.
  void Begin() { ++call_; }

 private:
  Scanned* Remember(const std::string& path, std::string_view text) {
    Scanned* s = nullptr;
    for (auto& e : entries_) {
      if (e->path == path) {
        s = e.get();
        break;
      }
    }
    if (!s) {
      if (entries_.size() < kScannedFiles) {
        entries_.push_back(std::make_unique<Scanned>());
        s = entries_.back().get();
      } else {
        // The least recently used that this call does not hold.
        for (auto& e : entries_) {
          if (e->used != call_ && (!s || e->used < s->used)) s = e.get();
        }
        if (!s) return nullptr;
      }
      s->path = path;
      s->text.assign(text);
      s->Scan();
    } else if (s->text != text) {
      // What this call has found in it already stays as it is: the general
      // path takes over.
      if (s->used == call_) return nullptr;
      s->text.assign(text);
      s->Scan();
    }
    s->used = call_;
    return s;
  }

  std::vector<std::unique_ptr<Scanned>> entries_;
  std::vector<char> buf_;
  std::uint64_t call_ = 0;
};

ScanCache& Scans() {
  thread_local ScanCache cache;
  return cache;
}

// Where the partial named in a page's tags lies: its name is relative to
// the page's folder. Kept per page and name, as the path is worked out
// lexically from the two alone.
const std::string& PartialPath(const std::string& page, const std::string& name) {
  struct Entry {
    std::string page, name, path;
  };
  thread_local std::vector<Entry> known;
  for (const Entry& e : known) {
    if (e.name == name && e.page == page) return e.path;
  }
  if (known.size() >= 64) known.erase(known.begin());
  std::string path = (std::filesystem::path(page).parent_path() / name).lexically_normal().string();
  known.push_back({page, name, std::move(path)});
  return known.back().path;
}

using Loaded = std::vector<std::pair<const std::string*, const Scanned*>>;

const Scanned* Find(const Loaded& loaded, const std::string& name) {
  for (const auto& [n, s] : loaded) {
    if (*n == name) return s;
  }
  return nullptr;
}

// LoadPartials for plain partials: false at anything it does not cover (a
// failure, a partial with other tags, a loop), which the general path then
// meets and reports the same way.
bool LoadPlain(const std::string& page, const Scanned& text, std::vector<const std::string*>& open,
               Loaded& loaded) {
  for (const std::string& name : text.partial_names) {
    for (const std::string* o : open) {
      if (*o == name) return false;
    }
    if (Find(loaded, name)) continue;
    Scanned* part = Scans().Read(PartialPath(page, name));
    if (!part || !part->plain) return false;
    open.push_back(&name);
    if (!LoadPlain(page, *part, open, loaded)) return false;
    open.pop_back();
    loaded.emplace_back(&name, part);
  }
  return true;
}

std::size_t SplicedSize(const Scanned& s, const Loaded& loaded) {
  std::size_t size = s.text.size();
  for (const Scanned::Piece& p : s.pieces) {
    size += SplicedSize(*Find(loaded, p.name), loaded) - (p.end - p.at);
  }
  return size;
}

void SplicePlain(const Scanned& s, const Loaded& loaded, std::string& out) {
  std::size_t from = 0;
  for (const Scanned::Piece& p : s.pieces) {
    out.append(s.text, p.from, p.at - p.from);
    SplicePlain(*Find(loaded, p.name), loaded, out);
    from = p.end;
  }
  out.append(s.text, from, std::string::npos);
}

}  // namespace

base::Error RenderTemplateFile(const std::string& path, std::string& out) {
  return RenderTemplateFile(path, TemplateData(), out);
}

base::Error RenderTemplateFile(const std::string& path, const TemplateData& data,
                               std::string& out) {
  out.clear();
  ScanCache& scans = Scans();
  scans.Begin();
  const Scanned* page = scans.Read(path);
  if (page && page->plain) {
    // Kept from render to render on this thread: no allocation per page.
    thread_local std::vector<const std::string*> open;
    thread_local Loaded loaded;
    open.clear();
    loaded.clear();
    if (LoadPlain(path, *page, open, loaded)) {
      out.reserve(SplicedSize(*page, loaded));
      SplicePlain(*page, loaded, out);
      return {};
    }
    // Something on the way needs the general path; it reads everything again.
    return RenderAnew(path, data, out);
  }
  // A page with values to fill: its bytes as just read.
  return RenderAnew(path, data, out, page ? &page->text : nullptr);
}

}  // namespace web
