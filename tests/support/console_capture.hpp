#pragma once
// Captures what the process writes to standard output (file descriptor 1)
// while the object lives: the console lines of the handlers under test,
// whichever thread prints them. Console lines are written with one write and
// a flush each, so a line read back is always whole.
//
//   testsupport::ConsoleCapture cap;
//   ... run a request ...
//   auto lines = cap.Finish();   // before any assertion: gtest prints to stdout too
//   EXPECT_EQ(lines, (std::vector<std::string>{"response: x"}));
#include <string>
#include <vector>

namespace testsupport {

class ConsoleCapture {
 public:
  ConsoleCapture();
  // Restores standard output.
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything printed since construction (or the last Clear).
  std::string Text() const;
  // The same split at line feeds; a last line without one is kept.
  std::vector<std::string> Lines() const;
  // Forgets what was printed so far.
  void Clear();
  // Restores standard output now (so that test failures show again) and
  // returns the lines; Text and Lines still give what was captured.
  std::vector<std::string> Finish();

 private:
  int saved_ = -1;  // the original descriptor 1
  int file_ = -1;   // the capture file, unlinked
};

// "" when got matches want line for line; else a description of both. A
// wanted line ending in "*" matches every line that begins with the rest
// (for error texts whose wording belongs to a library).
std::string LinesMismatch(const std::vector<std::string>& got,
                          const std::vector<std::string>& want);

}  // namespace testsupport
