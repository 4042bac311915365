#include "console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io.h"

void Print(std::string_view text) { static_cast<void>(WriteAll(STDOUT_FILENO, text)); }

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
    const Call<size_t> got = ReadSome(fd, at, piece);
    if (got.error != 0) {
      return {{}, SystemFailure("read /dev/stdin", got.error)};
    }
    if (got.value == 0) {
      return {{}, {"EOF"}};
    }
    const std::string_view read(at, got.value);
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
