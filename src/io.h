#pragma once

#include <string_view>

// Writes all of `bytes` to `fd`, going on after short writes. Returns 0, or the errno of the
// write that failed; the bytes before it were written.
int WriteAll(int fd, std::string_view bytes);
