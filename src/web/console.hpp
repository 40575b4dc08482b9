#pragma once
// Console lines on standard output. Each line goes out in one write under a
// lock, so lines of concurrent requests never interleave inside a line.
#include <cstdio>
#include <initializer_list>
#include <string_view>

namespace web {

// Parts joined by one blank, then a line feed.
void Println(std::initializer_list<std::string_view> parts);
// The text exactly, no line feed.
void Print(std::string_view text);

// Where console lines go (standard output unless changed); command-line
// tools send them to standard error to keep their own output clean.
void SetConsoleOutput(std::FILE* out);

}  // namespace web
