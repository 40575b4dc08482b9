/*
 * Locates the source tree, manages throwaway directories, and reads files whole; ProcessThreads
 * relies on ReadFile, and a TempDir keeps its directory until its destructor removes it.
 */
#include "support/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/file.hpp"

namespace testsupport {

std::string SourceDir() { return QP_SOURCE_DIR; }

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in this buffer, so the buffer itself becomes the path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qp-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& rel) const { return path_ + "/" + rel; }

std::string TempDir::Write(const std::string& rel, const std::string& data) const {
  std::filesystem::path p = Join(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
  return p.string();
}

std::string ReadFile(const std::string& path) {
  return base::ReadWholeFile(path, std::size_t{1} << 30).first;
}

int ProcessThreads() {
  std::string status = ReadFile("/proc/self/status");
  std::size_t at = status.find("\nThreads:");
  if (at == std::string::npos) return -1;
  // The match starts at the newline, and newline plus "Threads:" is 9 characters.
  return std::atoi(status.c_str() + at + 9);
}

}  // namespace testsupport
