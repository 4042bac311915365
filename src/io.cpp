#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int OpenFile(const char* path, int flags, mode_t mode) {
  int file = -1;
  do {
    file = open(path, flags, mode);
  } while (file < 0 && errno == EINTR);
  return file;
}

int WriteAll(int fd, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return WriteAll(fd, std::span(&piece, 1));
}

int WriteAll(int fd, std::span<iovec> pieces) {
  while (!pieces.empty() && pieces.front().iov_len == 0) {
    pieces = pieces.subspan(1);
  }
  while (!pieces.empty()) {
    const ssize_t written = writev(fd, pieces.data(), static_cast<int>(pieces.size()));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return errno;
    }
    // A short write: drop what went out, whole pieces and part of one.
    auto left = static_cast<size_t>(written);
    while (!pieces.empty() && left >= pieces.front().iov_len) {
      left -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (!pieces.empty()) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
      pieces.front().iov_len -= left;
    }
  }
  return 0;
}

ssize_t ReadAt(int fd, char* buffer, size_t size, std::uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t read = pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read < 0) {
      return -1;
    }
    if (read == 0) {
      break;
    }
    got += static_cast<size_t>(read);
  }
  return static_cast<ssize_t>(got);
}
