#include "web/tmpl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <kainjow/mustache.hpp>
#include <memory>

namespace web {
namespace {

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

}  // namespace

base::Error RenderTemplateFile(const std::string& path, std::string& out) {
  out.clear();
  std::string text;
  if (base::Error err = ReadWholeFile(path, text)) return err;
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
