/*
 * Points descriptor 1 at a temporary file and reads the output back from there. The constructor
 * keeps a duplicate of the original descriptor, and Finish puts it back, also when called from the
 * destructor. Stdout is flushed before each switch or read, so that buffered text ends up on the
 * right side.
 */
#include "support/console_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

ConsoleCapture::ConsoleCapture() {
  std::fflush(stdout);
  std::string tmpl = (std::filesystem::temp_directory_path() / "qp-console-XXXXXX").string();
  // mkstemp writes the chosen name into the template, hence the mutable buffer.
  file_ = ::mkstemp(tmpl.data());
  if (file_ < 0) throw std::runtime_error("console capture: mkstemp failed");
  ::unlink(tmpl.c_str());
  saved_ = ::dup(1);
  if (saved_ < 0 || ::dup2(file_, 1) < 0) throw std::runtime_error("console capture: dup failed");
}

ConsoleCapture::~ConsoleCapture() {
  Finish();
  if (file_ >= 0) ::close(file_);
}

std::vector<std::string> ConsoleCapture::Finish() {
  std::fflush(stdout);
  // A value of -1 marks output as already restored, so Finish may be called again.
  if (saved_ >= 0) {
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  return Lines();
}

std::string ConsoleCapture::Text() const {
  std::fflush(stdout);
  std::string out;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone; moving it would misplace the next write through
    // descriptor 1.
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> ConsoleCapture::Lines() const {
  std::vector<std::string> lines;
  std::string text = Text();
  std::size_t pos = 0;
  // "a\nb" gives a and b, while "a\n" gives only a.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

void ConsoleCapture::Clear() {
  std::fflush(stdout);
  // Descriptor 1 shares the file offset with file_, so rewinding here
  // rewinds the writes too.
  if (::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0) {
    throw std::runtime_error("console capture: truncate failed");
  }
}

std::string LinesMismatch(const std::vector<std::string>& got,
                          const std::vector<std::string>& want) {
  bool same = got.size() == want.size();
  // Equal sizes are established first, so want[i] exists.
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    const std::string& w = want[i];
    if (!w.empty() && w.back() == '*') {
      same =
          got[i].compare(0, w.size() - 1, w, 0, w.size() - 1) == 0 && got[i].size() >= w.size() - 1;
    } else {
      same = got[i] == w;
    }
  }
  if (same) return {};
  std::string out = "console lines differ\n  got:\n";
  for (const auto& l : got) out += "    [" + l + "]\n";
  out += "  want:\n";
  for (const auto& l : want) out += "    [" + l + "]\n";
  return out;
}

}  // namespace testsupport
