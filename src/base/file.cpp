#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

// "1 MiB", "4 KiB" or "100 bytes": the cap as an operator would write it.
std::string SizeText(std::size_t n) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  if (n >= kKiB && n % kKiB == 0) return std::to_string(n / kKiB) + " KiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

std::pair<std::string, Error> ReadWholeFile(const std::string& path, std::size_t max_bytes,
                                            FileKind kind) {
  auto fail = [&](const char* op, const std::string& reason) {
    return std::pair<std::string, Error>{"", Error(std::string(op) + " " + path + ": " + reason)};
  };
  // Non-blocking, so that opening a FIFO that has no writer returns at once.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (kind == FileKind::kRegular ? O_NONBLOCK : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return fail("open", ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail("open", ErrnoText(err));
  }
  if (kind == FileKind::kRegular && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open", "not a regular file");
  }
  std::string data;
  // A regular file is read whole at once: asking for a byte more than its
  // size shows its end without a second read. Anything else, or a file that
  // grew meanwhile, goes on in steps.
  const bool regular = S_ISREG(st.st_mode);
  std::size_t step = 16384;
  if (regular) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
      ::close(fd);
      return fail("read", "larger than " + SizeText(max_bytes));
    }
    step = static_cast<std::size_t>(st.st_size) + 1;
  }
  for (;;) {
    const std::size_t have = data.size();
    data.resize(have + step);
    ssize_t got = ::read(fd, data.data() + have, step);
    data.resize(have + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) {
      // Counted as read too: the size from fstat may be stale, or a device.
      if (data.size() > max_bytes) {
        ::close(fd);
        return fail("read", "larger than " + SizeText(max_bytes));
      }
      if (regular && static_cast<std::size_t>(got) < step) break;
      step = 16384;
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail("read", ErrnoText(err));
  }
  ::close(fd);
  return {std::move(data), Error()};
}

}  // namespace base
