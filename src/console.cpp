#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io.h"

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

namespace {

// Waits until `fd` can be read; returns 0, or the errno of the failed wait.
int AwaitInput(int fd) {
  pollfd input{fd, POLLIN, 0};
  while (poll(&input, 1, -1) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Reads up to `size` bytes into `buffer`; returns how many (0 at the end), or -1 with errno
// set. An input opened without blocking is waited for as a blocking read would wait.
ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0) {
      return got;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return -1;
    }
    if (const int error = AwaitInput(fd); error != 0) {
      errno = error;
      return -1;
    }
  }
}

}  // namespace

Result<Bytes> ReadLine(int fd) {
  constexpr size_t kPieceBytes = 4096;
  // Input that can seek is read a piece at a time and given back past the line feed; a pipe or
  // a terminal cannot give anything back, so it is read one byte at a time.
  const bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
  const size_t piece = seekable ? kPieceBytes : 1;
  Bytes line;
  for (;;) {
    if (line.capacity() - line.size() < piece &&
        !line.Reserve(std::max(2 * line.capacity(), line.size() + kPieceBytes))) {
      return {{}, SystemFailure("read /dev/stdin", ENOMEM)};
    }
    char* const at = line.data() + line.size();
    const ssize_t got = ReadSome(fd, at, piece);
    if (got < 0) {
      return {{}, SystemFailure("read /dev/stdin", errno)};
    }
    if (got == 0) {
      return {{}, {"EOF"}};
    }
    const std::string_view read(at, static_cast<size_t>(got));
    const size_t feed = read.find('\n');
    if (feed == std::string_view::npos) {
      line.Resize(line.size() + read.size());
      continue;
    }
    line.Resize(line.size() + feed + 1);
    const auto unused = static_cast<off_t>(read.size() - feed - 1);
    if (unused > 0 && lseek(fd, -unused, SEEK_CUR) < 0) {
      return {{}, SystemFailure("read /dev/stdin", errno)};
    }
    return {std::move(line), {}};
  }
}
