#include "code_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io.h"
#include "lines.h"

namespace {

// Reads everything from the list's file into memory, in pieces no longer than a line may be,
// so that only the stretch from the last line feed of one piece to the first of the next needs
// measuring. Stops as soon as a line is certain to be too long: a stream without line feeds
// must not fill memory, and the check of the held bytes then reports that line.
Failure ReadWhole(CodeList& list) {
  Bytes& held = list.held;
  size_t lineStart = 0;  // just after the last line feed seen
  for (;;) {
    if (held.capacity() - held.size() < kMaxLineBytes &&
        !held.Reserve(std::max(2 * held.capacity(), held.size() + kMaxLineBytes))) {
      return SystemFailure("read " + list.name, ENOMEM);
    }
    char* piece = held.data() + held.size();
    const ssize_t got = read(list.file, piece, kMaxLineBytes);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return SystemFailure("read " + list.name, errno);
    }
    if (got == 0) {
      return {};
    }
    const size_t size = held.size();
    held.Resize(size + static_cast<size_t>(got));
    const std::string_view bytes = held.view();
    const size_t firstFeed = bytes.find('\n', size);
    if (std::min(firstFeed, bytes.size()) - lineStart >= kMaxLineBytes) {
      return {};
    }
    if (firstFeed != std::string_view::npos) {
      lineStart = bytes.rfind('\n') + 1;
    }
  }
}

}  // namespace

Result<CodeList> OpenCodeList(const std::string& name) {
  // The system would take the name only up to its NUL and open another file.
  if (name.find('\0') != std::string::npos) {
    return {{}, SystemFailure("open " + name, EINVAL)};
  }
  const int file = OpenFile(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return {{}, SystemFailure("open " + name, errno)};
  }
  return CodeListOf(file, name);
}

Result<CodeList> CodeListOf(int file, const std::string& name) {
  CodeList list;
  list.file = file;
  list.name = name;
  struct stat status {};
  if (fstat(file, &status) != 0) {
    return {std::move(list), SystemFailure("read " + name, errno)};
  }
  // Files of /proc say they are empty; they are read like a pipe.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    list.plannedSize = static_cast<std::uint64_t>(status.st_size);
    return {std::move(list), {}};
  }
  Failure failure = ReadWhole(list);
  list.plannedSize = list.held.size();
  return {std::move(list), std::move(failure)};
}

size_t WindowBytes(size_t chunkBytes) {
  // The byte before the chunk, the chunk, the longest line past it, and one byte more that
  // shows whether the list goes on.
  return 1 + chunkBytes + kMaxLineBytes + 1;
}

namespace {

// Reads bytes [from, to) of the list's file into `buffer`; returns how many it holds.
Result<size_t> ReadRange(const CodeList& list, std::uint64_t from, std::uint64_t to, char* buffer) {
  const ssize_t got = ReadAt(list.file, buffer, static_cast<size_t>(to - from), from);
  if (got < 0) {
    return {0, SystemFailure("read " + list.name, errno)};
  }
  return {static_cast<size_t>(got), {}};
}

}  // namespace

Result<Window> ReadWindow(const CodeList& list, std::uint64_t start, size_t chunkBytes,
                          char* buffer) {
  const std::uint64_t from = start == 0 ? 0 : start - 1;
  const std::uint64_t end = start + chunkBytes;
  const std::uint64_t farthest = end + kMaxLineBytes;
  if (list.held) {
    const std::uint64_t size = list.held.size();
    const std::uint64_t to = std::min(farthest, size);
    const std::uint64_t at = std::min(from, size);
    return {{list.held.view().substr(at, to - at), at, to == size}, {}};
  }
  // The chunk's last line nearly always ends a few bytes past it; the rest of the longest line
  // is read only when it does not.
  constexpr std::uint64_t kTailBytes = 4096;
  std::uint64_t to = std::min(end + kTailBytes, farthest);
  Result<size_t> got = ReadRange(list, from, to, buffer);
  if (got.failure) {
    return {{}, std::move(got.failure)};
  }
  size_t size = got.value;
  const size_t last = static_cast<size_t>(end - 1 - from);
  if (size == to - from &&
      std::string_view(buffer, size).find('\n', last) == std::string_view::npos) {
    got = ReadRange(list, to, farthest, buffer + size);
    if (got.failure) {
      return {{}, std::move(got.failure)};
    }
    size += got.value;
    to = farthest;
  }
  return {{{buffer, size}, from, size < to - from}, {}};
}

Result<std::string_view> ReadAgain(const CodeList& list, std::uint64_t from, std::uint64_t to,
                                   bool listEnds, char* buffer) {
  const auto size = static_cast<size_t>(to - from);
  if (list.held) {
    return {list.held.view().substr(static_cast<size_t>(from), size), {}};
  }
  // At the end of the list one byte more is asked for, which must not come.
  const Result<size_t> got = ReadRange(list, from, listEnds ? to + 1 : to, buffer);
  if (got.failure) {
    return {{}, got.failure};
  }
  if (got.value != size) {
    return {{}, ListChanged(list.name)};
  }
  return {std::string_view(buffer, size), {}};
}

Failure ListChanged(std::string_view name) {
  return {"read " + std::string(name) + ": file changed while it was read"};
}

Failure CloseCodeList(const CodeList& list) {
  // Linux has closed the descriptor even when close is interrupted; a list that was only read
  // has lost nothing.
  if (close(list.file) != 0 && errno != EINTR) {
    return SystemFailure("close " + list.name, errno);
  }
  return {};
}
