/*
 * Checks what base::ReadWholeFile returns, the bytes paired with an error, on ordinary and special
 * files, down to the exact message: the call, the path, the reason. The second argument caps the
 * size; the third picks which kinds of file are accepted. The tests read /proc/self/status and
 * /dev/zero, so they need a Linux system. ErrnoText is then checked directly for the wording of
 * such reasons.
 */
#include "base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "support/paths.hpp"

namespace {

using testsupport::TempDir;

TEST(ReadWholeFile, ReportsTheCallAndTheReason) {
  TempDir dir;
  const std::string missing = dir.Join("missing.pfx");
  EXPECT_EQ(base::ReadWholeFile(missing, 1 << 20).second.Message(),
            "open " + missing + ": no such file or directory");
  // A directory can be opened for reading; it is the read that fails, hence "read" here and not
  // "open".
  EXPECT_EQ(base::ReadWholeFile(dir.path(), 1 << 20).second.Message(),
            "read " + dir.path() + ": is a directory");
  std::string big(100000, '\0');
  // 7 is odd, so the pattern runs through all 256 byte values, NUL and line feed included, before
  // it repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto [data, err] = base::ReadWholeFile(dir.Write("big.bin", big), 1 << 20);
  EXPECT_FALSE(err);
  EXPECT_EQ(data, big);
  // A regular file whose size says 0 but that has bytes is still read whole.
  auto [status, status_err] = base::ReadWholeFile("/proc/self/status", 1 << 20);
  EXPECT_FALSE(status_err);
  EXPECT_EQ(status.rfind("Name:", 0), 0u) << status;
  EXPECT_NE(status.find("\nPid:"), std::string::npos);
}

// What a key or configuration path may wrongly name: each is refused at once,
// without blocking on the FIFO or filling memory from the device.
TEST(ReadWholeFile, BoundedAndRegularOnly) {
  TempDir dir;
  // Nothing ever opens the writing end, so a plain blocking open would hang the test.
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << errno;
  const std::string two_mib = dir.Write("two.bin", std::string(2 << 20, 'x'));
  const std::string exact = dir.Write("exact.bin", std::string(1 << 20, 'y'));
  struct Case {
    const char* name;
    std::string path;
    base::FileKind kind;
    std::string error;  // "" when the read succeeds
  } cases[] = {
      {"Fifo", fifo, base::FileKind::kRegular, "open " + fifo + ": not a regular file"},
      {"DevZero", "/dev/zero", base::FileKind::kRegular, "open /dev/zero: not a regular file"},
      {"DevZeroAny", "/dev/zero", base::FileKind::kAny, "read /dev/zero: larger than 1 MiB"},
      {"Directory", dir.path(), base::FileKind::kRegular,
       "open " + dir.path() + ": not a regular file"},
      {"TooLarge", two_mib, base::FileKind::kRegular, "read " + two_mib + ": larger than 1 MiB"},
      {"AtTheCap", exact, base::FileKind::kRegular, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, err] = base::ReadWholeFile(c.path, 1 << 20, c.kind);
    EXPECT_EQ(err.Message(), c.error);
    // A refused read must hand back no bytes, even for DevZeroAny, where the cap is what stops it.
    EXPECT_EQ(data.size(), c.error.empty() ? std::size_t{1} << 20 : 0);
  }
  // 1000 is not a whole number of MiB, so the message gives the cap in bytes.
  EXPECT_EQ(base::ReadWholeFile(exact, 1000).second.Message(),
            "read " + exact + ": larger than 1000 bytes");
}

TEST(ErrnoText, LowerCaseUnlessAnAcronym) {
  EXPECT_EQ(base::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(base::ErrnoText(EADDRINUSE), "address already in use");
}

}  // namespace
