#include "web/file_open.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "web/file_cache.hpp"

namespace web::files {
namespace {

std::string ReadLinkFd(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX + 1];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

bool Within(const std::string& real, const std::string& real_root) {
  if (real.empty() || real_root.empty()) return false;
  if (real_root == "/") return real.front() == '/';
  return real == real_root || (base::HasPrefix(real, real_root) && real[real_root.size()] == '/');
}

// Whether the opened file really lies under the root, symlinks followed.
bool InsideRoot(Root& root, int fd, const std::string& rel) {
  std::string real = ReadLinkFd(fd);
  if (root.real.empty()) {
    root.real = ReadLinkFd(root.fd.get());
    if (root.real.empty()) root.real = RealPath(root.path);
  }
  if (real.empty() || real.front() != '/') real = RealPath(root.path + "/" + rel);
  return Within(real, root.real);
}

// Maps a failed open the way the standard file system does: a component
// that is a file makes the name "not found"; other odd failures stay what
// they were.
int MapOpenError(int err, int rootfd, const std::string& rel) {
  if (err == ENOENT || err == EACCES || err == EPERM) return err;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) {
      struct stat st;
      if (::fstatat(rootfd, rel.substr(0, j).c_str(), &st, 0) != 0) return err;
      if (!S_ISDIR(st.st_mode)) return ENOENT;
    }
    i = j + 1;
  }
  return err;
}

constexpr int kOpenFlags =
    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // a pipe cannot hold the worker

// Opens path only if no component of it is a symbolic link; a file reached
// that way from the root lies under it. -1 with errno otherwise (ENOSYS on
// kernels without openat2).
int OpenNoSymlinks(const std::string& path) {
  struct open_how how {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

}  // namespace

std::pair<std::string_view, int> HttpError(int err) {
  if (err == ENOENT || err == kOutsideRoot) return {"404 page not found", 404};
  if (err == EACCES || err == EPERM) return {"403 Forbidden", 403};
  return {"500 Internal Server Error", 500};
}

// Opens name (clean, rooted) under the root.
Opened OpenUnder(Root& root, const std::string& name) {
  Opened o;
  if (name.find('\0') != std::string::npos) {
    o.err = kBadName;
    return o;
  }
  const std::string_view relv =
      name.size() > 1 ? std::string_view(name).substr(1) : std::string_view(".");
  const std::string_view base = root.path.empty() ? std::string_view(".") : root.path;
  // Built in a buffer of this thread's: no allocation per request.
  thread_local std::string full;
  full.clear();
  full.append(base).append(1, '/').append(relv);
  // The same file as last time on this thread: no open needed.
  if ((o.kept = Kept(full, o.st)) >= 0) return o;
  int fd = OpenNoSymlinks(full);
  if (fd < 0 && errno == ENOENT) {
    o.err = ENOENT;
    return o;
  }
  if (fd < 0) {
    // A link on the way (or another failure): open it the ordinary way and
    // then check where the file really is.
    const std::string rel(relv);
    if (root.fd.get() < 0) {
      int rfd =
          ::open(root.path.empty() ? "." : root.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (rfd < 0) {
        o.err = errno == ENOTDIR ? ENOENT : errno;
        return o;
      }
      root.fd = Fd(rfd);
    }
    fd = ::openat(root.fd.get(), rel.c_str(), kOpenFlags);
    if (fd < 0) {
      o.err = MapOpenError(errno, root.fd.get(), rel);
      return o;
    }
    if (!InsideRoot(root, fd, rel)) {
      ::close(fd);
      o.err = kOutsideRoot;
      return o;
    }
  }
  o.fd = Fd(fd);
  if (::fstat(fd, &o.st) != 0) {
    o.err = errno;
    o.fd.Reset();
    return o;
  }
  o.kept = Keep(full, o.fd, o.st);
  return o;
}

}  // namespace web::files
