#pragma once
// Reading whole files with a bound, and the text of an errno value.
#include <cstddef>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace base {

// strerror's text with its first letter in lower case, as file errors read
// ("no such file or directory"); a leading acronym keeps its case.
std::string ErrnoText(int err);

enum class FileKind {
  kAny,      // whatever open(2) and read(2) accept
  kRegular,  // regular files only: opened without blocking, anything else refused
};

// The whole content of path, at most max_bytes. Errors name the call and the
// path: "open PATH: no such file or directory", "read PATH: is a directory",
// "open PATH: not a regular file", "read PATH: larger than 1 MiB".
std::pair<std::string, Error> ReadWholeFile(const std::string& path, std::size_t max_bytes,
                                            FileKind kind = FileKind::kAny);

}  // namespace base
