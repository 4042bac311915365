#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The rules of a code list, walked the plainest way, one byte at a time, for the tests and the
// fuzzers to hold the program to. It shares no code with the program.

// Returns the check digit of one line, or nothing when a byte it examines is not an ASCII digit:
// weights 3 and 1 from the left, the last byte of a line of even length never examined.
std::optional<int> PlainDigit(std::string_view line);

// What a whole list comes to.
struct PlainList {
  std::string answer;       // each line up to the first bad one, its digit and a line feed
  size_t lines = 0;         // lines before the first one too long
  size_t tooLongLine = 0;   // the number of the first line too long (from 1), or 0
  size_t tooLongStart = 0;  // where it starts
  std::optional<std::string> badLine;  // the first line that does not check, without terminator
};

// Walks `list`: a line ends at a line feed or at the end, one carriage return before that is
// dropped, and a line must fit with its line feed in 65,536 bytes.
PlainList PlainWalk(std::string_view list);
