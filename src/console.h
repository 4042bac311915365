#pragma once

#include <string>
#include <string_view>

#include "failure.h"

// Writes `text` to standard output at once, unbuffered. The result is ignored: the dialogue
// is a courtesy, and the answer file does not depend on it.
void Print(std::string_view text);

// Reads `fd` up to and including its first line feed, through a 4096-byte buffer. Fails with
// "EOF" when the input ends before a line feed, or with "read /dev/stdin: REASON". A
// non-blocking `fd` is waited for like a blocking one.
Result<std::string> ReadLine(int fd);
