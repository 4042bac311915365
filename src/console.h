#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "failure.h"

// Writes `text` to standard output at once, unbuffered. The result is ignored: the dialogue
// is a courtesy, and the answer file does not depend on it.
void Print(std::string_view text);

// The longest name a path can have, its NUL included: a name of this many bytes or more fails
// to open with "file name too long".
inline constexpr size_t kMostNameBytes = 4096;

// Reads `fd` up to and including its first line feed, and not a byte further, so that what
// follows stays for whoever reads `fd` next (a list named /dev/stdin, say), and returns the line
// without the white space at either end (TrimSpace). Holds a few KiB of the line at most: white
// space before the name is dropped as it comes, and so is white space past kMostNameBytes bytes
// of the name, which can only trail it. A name longer than that is cut there, with "..." after
// it, and reading stops at once. Fails with "EOF" when the input ends before a line feed, or
// with "read /dev/stdin: REASON". A non-blocking `fd` is waited for like a blocking one.
Result<std::string> ReadName(int fd);
