#include "code_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lines.h"

Result<int> OpenCodeList(const std::string& name) {
  // The system would take the name only up to its NUL and open another file.
  if (name.find('\0') != std::string::npos) {
    return {-1, SystemFailure("open " + name, EINVAL)};
  }
  const int file = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return {-1, SystemFailure("open " + name, errno)};
  }
  return {file, {}};
}

namespace {

// Reads everything from `file` into memory, in pieces no longer than a line may be, so that
// only the stretch from the last line feed of one piece to the first of the next needs
// measuring. Stops as soon as a line is certain to be too long: a stream without line feeds
// must not fill memory, and the check of the held bytes then reports that line.
Failure ReadWhole(CodeList& list) {
  size_t capacity = 0;
  size_t size = 0;
  size_t lineStart = 0;  // just after the last line feed seen
  for (;;) {
    if (capacity - size < kMaxLineBytes) {
      capacity = std::max(2 * capacity, size + kMaxLineBytes);
      char* grown = static_cast<char*>(std::realloc(list.held.get(), capacity));
      if (grown == nullptr) {
        return SystemFailure("read " + list.name, ENOMEM);
      }
      static_cast<void>(list.held.release());
      list.held.reset(grown);
    }
    char* piece = list.held.get() + size;
    const ssize_t got = read(list.file, piece, kMaxLineBytes);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return SystemFailure("read " + list.name, errno);
    }
    if (got == 0) {
      break;
    }
    const auto length = static_cast<size_t>(got);
    size += length;
    const auto* first = static_cast<const char*>(std::memchr(piece, '\n', length));
    const size_t lineEnd = first != nullptr ? static_cast<size_t>(first - list.held.get()) : size;
    if (lineEnd - lineStart >= kMaxLineBytes) {
      break;
    }
    if (first != nullptr) {
      lineStart = static_cast<size_t>(static_cast<const char*>(memrchr(piece, '\n', length)) -
                                      list.held.get() + 1);
    }
  }
  list.size = size;
  return {};
}

}  // namespace

Result<CodeList> ReadCodeList(int file, const std::string& name) {
  CodeList list{file, name, 0, nullptr};
  struct stat status {};
  if (fstat(file, &status) != 0) {
    return {{}, SystemFailure("read " + name, errno)};
  }
  // Files of /proc say they are empty; they are read like a pipe.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    list.size = static_cast<std::uint64_t>(status.st_size);
    return {std::move(list), {}};
  }
  Failure failure = ReadWhole(list);
  return {std::move(list), std::move(failure)};
}

std::uint64_t ChunkCount(const CodeList& list, size_t chunkBytes) {
  return (list.size + chunkBytes - 1) / chunkBytes;
}

size_t WindowBytes(size_t chunkBytes) {
  // The byte before the chunk, the chunk, the longest line past it, and one byte more that
  // shows whether the file has grown.
  return 1 + chunkBytes + kMaxLineBytes + 1;
}

Failure ListChanged(std::string_view name) {
  return {"read " + std::string(name) + ": file changed while it was read"};
}

namespace {

// Reads bytes [from, to) of the list into `buffer`. At the end of the list one byte more is
// asked for, which must not come.
Failure ReadRange(const CodeList& list, std::uint64_t from, std::uint64_t to, char* buffer) {
  const auto size = static_cast<size_t>(to - from);
  const size_t wanted = to == list.size ? size + 1 : size;
  size_t got = 0;
  while (got < wanted) {
    const ssize_t read =
        pread(list.file, buffer + got, wanted - got, static_cast<off_t>(from + got));
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read < 0) {
      return SystemFailure("read " + list.name, errno);
    }
    if (read == 0) {
      break;
    }
    got += static_cast<size_t>(read);
  }
  return got == size ? Failure{} : ListChanged(list.name);
}

}  // namespace

Result<Window> ReadWindow(const CodeList& list, std::uint64_t chunk, size_t chunkBytes,
                          char* buffer) {
  const std::uint64_t start = chunk * chunkBytes;
  const std::uint64_t from = start == 0 ? 0 : start - 1;
  const std::uint64_t end = std::min<std::uint64_t>(start + chunkBytes, list.size);
  const std::uint64_t to = std::min<std::uint64_t>(end + kMaxLineBytes, list.size);
  const auto begin = static_cast<size_t>(start - from);
  const auto chunkEnd = static_cast<size_t>(end - from);
  if (list.held) {
    return {{{list.held.get() + from, static_cast<size_t>(to - from)}, begin, chunkEnd}, {}};
  }
  // The chunk's last line nearly always ends a few bytes past it; the rest of the longest line
  // is read only when it does not.
  constexpr std::uint64_t kTailBytes = 4096;
  std::uint64_t readTo = std::min(end + kTailBytes, to);
  if (Failure failure = ReadRange(list, from, readTo, buffer)) {
    return {{}, std::move(failure)};
  }
  const size_t last = chunkEnd - 1;
  if (readTo < to && std::memchr(buffer + last, '\n', readTo - from - last) == nullptr) {
    if (Failure failure = ReadRange(list, readTo, to, buffer + (readTo - from))) {
      return {{}, std::move(failure)};
    }
    readTo = to;
  }
  return {{{buffer, static_cast<size_t>(readTo - from)}, begin, chunkEnd}, {}};
}

Failure CloseCodeList(int file, std::string_view name) {
  if (close(file) != 0) {
    return SystemFailure("close " + std::string(name), errno);
  }
  return {};
}
