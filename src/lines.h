#pragma once

#include <cstddef>
#include <string_view>

// A line and the line feed that ends it must fit in this many bytes.
inline constexpr size_t kMaxLineBytes = 65536;

// The first line of some bytes: the line without its terminator, and how many bytes it takes
// with its terminator.
struct SplitLine {
  std::string_view line;
  size_t length;
  bool tooLong;  // kMaxLineBytes bytes stand before its line feed or the end
};

// Splits off the first line of `bytes`, which must not be empty and must hold the line's line
// feed, or run to the end of the list, or run at least kMaxLineBytes bytes on. The line ends at the
// first line feed, or at the end; one carriage return right before that is dropped.
SplitLine SplitFirstLine(std::string_view bytes);
