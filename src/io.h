#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string_view>

// Writes all of `bytes` to `fd`, going on after short writes. Returns 0, or the errno of the
// write that failed; the bytes before it were written.
int WriteAll(int fd, std::string_view bytes);

// Writes all of `pieces` to `fd`, in order, in as few writes as the system takes. Returns as
// WriteAll does; `pieces` is used up on the way.
int WriteAll(int fd, std::span<iovec> pieces);

// Opens `path` as open(2) does, again when interrupted. Returns the descriptor, or -1 with errno
// set.
int OpenFile(const char* path, int flags, mode_t mode = 0);

// Reads `size` bytes of `fd` from `offset` into `buffer`, fewer where the file ends. Returns how
// many, or -1 with errno set.
ssize_t ReadAt(int fd, char* buffer, size_t size, std::uint64_t offset);
