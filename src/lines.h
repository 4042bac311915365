#pragma once

#include <cstddef>
#include <string_view>

// How the code list is cut into lines. Every part of the program that cuts lines, the fast path
// in extend_lines.cpp included, cuts them by these rules.

// A line and the line feed that ends it must fit in this many bytes.
inline constexpr size_t kMaxLineBytes = 65536;

// Returns true when a line of `bytes` bytes before its line feed, or before the end of the list,
// is too long: it leaves no room for its line feed.
inline bool IsTooLong(size_t bytes) { return bytes >= kMaxLineBytes; }

// Returns where the line that starts at `start` and ends at `end` (its line feed, or the end of
// the list) ends without its terminator: one carriage return right before `end` belongs to the
// terminator, as files saved on Windows end their lines; any other stays in the line.
inline size_t LineEnd(std::string_view bytes, size_t start, size_t end) {
  return end > start && bytes[end - 1] == '\r' ? end - 1 : end;
}

// The first line of some bytes: the line without its terminator, and how many bytes it takes
// with its terminator.
struct SplitLine {
  std::string_view line;
  size_t length;
  bool tooLong;  // it is too long (IsTooLong), and `line` is its first kMaxLineBytes bytes
};

// Splits off the first line of `bytes`, which must not be empty and must hold the line's line
// feed, or run to the end of the list, or run at least kMaxLineBytes bytes on. The line ends at
// the first line feed, or at the end.
SplitLine SplitFirstLine(std::string_view bytes);
