#pragma once
// Where tests find the source tree, and throwaway directories they own.
#include <string>

namespace testsupport {

// The repository root.
std::string SourceDir();

// The whole file (empty when it cannot be read).
std::string ReadFile(const std::string& path);

// Threads of this process now, from /proc/self/status (-1 when unknown).
int ProcessThreads();

// A fresh directory under the system's temporary directory, removed by the
// destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Join(const std::string& rel) const;
  // Writes data to rel (creating parent directories); returns the full path.
  std::string Write(const std::string& rel, const std::string& data) const;

 private:
  std::string path_;
};

}  // namespace testsupport
