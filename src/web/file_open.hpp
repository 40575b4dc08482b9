#pragma once
// Opening a file under the file server's root: no escape through "..", NUL
// or symbolic links, and never a wait on a FIFO.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "web/file_conditions.hpp"

namespace web::files {

// Closes the descriptor when the request is done with it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Open failures beside errno values: a name holding NUL, and a file whose
// real path lies outside the root.
constexpr int kBadName = -1;
constexpr int kOutsideRoot = -2;

// The reply text and status of an open failure.
std::pair<std::string_view, int> HttpError(int err);

// The root of one request; the descriptor and real path are made only
// when a link has to be checked.
struct Root {
  const std::string& path;
  Fd fd;
  std::string real;
};

struct Opened {
  Fd fd;          // the file, unless the thread's cache holds it
  int kept = -1;  // the cache's descriptor of it (file_cache.hpp)
  struct stat st {};
  int err = 0;  // errno of the failure, kBadName or kOutsideRoot
  int Get() const { return kept >= 0 ? kept : fd.get(); }
};

// Opens name (clean, rooted) under the root; a regular file through this
// thread's cache of descriptors.
Opened OpenUnder(Root& root, const std::string& name);

inline Time ModTime(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

}  // namespace web::files
