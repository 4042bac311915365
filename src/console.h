#pragma once

#include <string_view>

#include "bytes.h"
#include "failure.h"

// Writes `text` to standard output at once, unbuffered. The result is ignored: the dialogue
// is a courtesy, and the answer file does not depend on it.
void Print(std::string_view text);

// Reads `fd` up to and including its first line feed, and not a byte further, so that what
// follows stays for whoever reads `fd` next (a list named /dev/stdin, say). Fails with "EOF"
// when the input ends before a line feed, or with "read /dev/stdin: REASON"; "cannot allocate
// memory" when the line does not fit in memory. A non-blocking `fd` is waited for like a
// blocking one.
Result<Bytes> ReadLine(int fd);
