/*
 * Builds a whole line before the lock is taken, then writes and flushes it to one shared stream
 * under a process-wide mutex, which also guards the choice of that stream.
 */
#include "web/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace web {
namespace {
std::mutex& OutMutex() {
  static std::mutex m;
  return m;
}
std::FILE* g_out = nullptr;  // null: standard output
}  // namespace

void Println(std::initializer_list<std::string_view> parts) {
  std::string line;
  bool first = true;
  for (auto p : parts) {
    if (!first) line.push_back(' ');
    first = false;
    line.append(p);
  }
  line.push_back('\n');
  Print(line);
}

void Print(std::string_view text) {
  std::lock_guard<std::mutex> lock(OutMutex());
  std::FILE* out = g_out ? g_out : stdout;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Shares Print's lock, so a switch cannot fall between a write and its flush.
void SetConsoleOutput(std::FILE* out) {
  std::lock_guard<std::mutex> lock(OutMutex());
  g_out = out;
}

}  // namespace web
