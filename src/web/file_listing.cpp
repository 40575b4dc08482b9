/*
 * Reads an open directory to its end, sorts the names bytewise and sends them as one HTML block of
 * links. The listing is written only after reading has finished, so a failure midway can still be
 * answered with a 500.
 */
#include "web/file_listing.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/html.hpp"

namespace web::files {
namespace {

// A relative URL holding the name as its path.
std::string NameUrl(std::string_view name) {
  if (name == "*") return "*";
  std::string esc = EscapePath(name);
  // A colon in the first segment would read as a scheme.
  std::string_view first = std::string_view(esc).substr(0, esc.find('/'));
  // A name such as a:b, if its colon survives escaping, becomes ./a:b.
  if (first.find(':') != std::string_view::npos) esc.insert(0, "./");
  return esc;
}

}  // namespace

void DirList(ResponseWriter& w, Fd fd) {
  struct Entry {
    std::string name;
    bool dir;
  };
  std::vector<Entry> entries;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) {
    Error(w, "Error reading directory", 500);
    return;
  }
  // From here closedir closes the descriptor; keeping it in fd as well would close it twice.
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        Error(w, "Error reading directory", 500);
        return;
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave the type unknown. Not following links matches DT_LNK: a link to a
    // directory gets no slash.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        Error(w, "Error reading directory", 500);
        return;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), is_dir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<pre>\n";
  for (auto& e : entries) {
    // Added after sorting, so a stays before a.b; a/ would sort behind it.
    if (e.dir) e.name.push_back('/');
    out += "<a href=\"";
    out += NameUrl(e.name);
    out += "\">";
    base::AppendHtmlEscaped(out, e.name);
    out += "</a>\n";
  }
  out += "</pre>\n";
  w.Write(out);
}

}  // namespace web::files
