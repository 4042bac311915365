#include "console.h"

#include <poll.h>
#include <unistd.h>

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

}  // namespace

Result<std::string> ReadLine(int fd) {
  constexpr size_t kBufferBytes = 4096;
  char buffer[kBufferBytes];
  std::string line;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // An input opened without blocking has no line yet; wait for it as a blocking read would.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const int error = AwaitInput(fd); error != 0) {
        return {{}, SystemFailure("read /dev/stdin", error)};
      }
      continue;
    }
    if (got < 0) {
      return {{}, SystemFailure("read /dev/stdin", errno)};
    }
    if (got == 0) {
      return {{}, {"EOF"}};
    }
    const std::string_view chunk(buffer, static_cast<size_t>(got));
    const size_t feed = chunk.find('\n');
    if (feed != std::string_view::npos) {
      line += chunk.substr(0, feed + 1);
      return {std::move(line), {}};
    }
    line += chunk;
  }
}
