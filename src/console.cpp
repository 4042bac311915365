#include "console.h"

#include <unistd.h>

#include <cerrno>

#include "io.h"

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

Result<std::string> ReadLine(int fd) {
  constexpr size_t kBufferBytes = 4096;
  char buffer[kBufferBytes];
  std::string line;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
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
