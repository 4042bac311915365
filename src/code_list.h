#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "buffer.h"
#include "failure.h"

// A line and the line feed that ends it must fit in this many bytes.
inline constexpr size_t kMaxLineBytes = 65536;

// The first line of some bytes, without its terminator, and the bytes after it.
struct SplitLine {
  std::string_view line;
  std::string_view rest;
};

// Splits off the first line of `bytes`, which must not be empty: it ends at the first line
// feed, and one carriage return right before that line feed (or before the end) is dropped.
SplitLine SplitFirstLine(std::string_view bytes);

// Opens the code list `name` for reading. Fails with "open NAME: REASON", and with
// "open NAME: invalid argument" for a name holding a NUL byte, which no path can.
Result<int> OpenCodeList(const std::string& name);

// Reads everything from `file`. Fails with "read NAME: REASON", or with
// "read NAME: line N: token too long" as soon as kMaxLineBytes bytes gather without a line
// feed; the rest of the file is then not read.
Result<Buffer> ReadCodeList(int file, std::string_view name);

// Closes `file`. Fails with "close NAME: REASON".
Failure CloseCodeList(int file, std::string_view name);
