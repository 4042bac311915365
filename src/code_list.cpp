#include "code_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

SplitLine SplitFirstLine(std::string_view bytes) {
  const size_t feed = bytes.find('\n');
  std::string_view line = bytes.substr(0, feed);
  std::string_view rest =
      feed == std::string_view::npos ? bytes.substr(bytes.size()) : bytes.substr(feed + 1);
  // Files saved on Windows end lines with CR LF; the CR belongs to the terminator.
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return {line, rest};
}

Result<int> OpenCodeList(const std::string& name) {
  const int file = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return {-1, SystemFailure("open " + name, errno)};
  }
  return {file, {}};
}

namespace {

constexpr size_t kFirstReadBytes = 64 * 1024;

// Returns a buffer of `capacity` bytes holding the first `size` bytes of `old`, or nothing.
std::unique_ptr<char[]> Grow(std::unique_ptr<char[]> old, size_t size, size_t capacity) {
  std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
  if (grown && size > 0) {
    std::memcpy(grown.get(), old.get(), size);
  }
  return grown;
}

// Room for a regular file's bytes and the empty read that shows its end.
size_t FirstCapacity(int file) {
  struct stat status {};
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    return static_cast<size_t>(status.st_size) + 1;
  }
  return kFirstReadBytes;
}

Failure TooLong(std::string_view name, size_t lineNumber) {
  return {"read " + std::string(name) + ": line " + std::to_string(lineNumber) +
          ": token too long"};
}

}  // namespace

Result<CodeList> ReadCodeList(int file, std::string_view name) {
  CodeList list;
  size_t capacity = FirstCapacity(file);
  list.data = Grow(nullptr, 0, capacity);
  size_t lineStart = 0;  // where the line still being gathered begins
  for (;;) {
    if (!list.data) {
      return {{}, SystemFailure("read " + std::string(name), ENOMEM)};
    }
    if (list.size == capacity) {
      capacity *= 2;
      list.data = Grow(std::move(list.data), list.size, capacity);
      continue;
    }
    const ssize_t got = read(file, list.data.get() + list.size, capacity - list.size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return {{}, SystemFailure("read " + std::string(name), errno)};
    }
    if (got == 0) {
      break;
    }
    // Check each line as it arrives, so that a file with no line feeds is never read whole.
    const char* begin = list.data.get();
    const char* end = begin + list.size + got;
    for (const char* p = begin + list.size;
         (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p) {
      if (static_cast<size_t>(p - begin) - lineStart >= kMaxLineBytes) {
        return {{}, TooLong(name, list.lineCount + 1)};
      }
      lineStart = static_cast<size_t>(p - begin) + 1;
      ++list.lineCount;
    }
    list.size += static_cast<size_t>(got);
    if (list.size - lineStart >= kMaxLineBytes) {
      return {{}, TooLong(name, list.lineCount + 1)};
    }
  }
  if (list.size > lineStart) {
    ++list.lineCount;
  }
  return {std::move(list), {}};
}

Failure CloseCodeList(int file, std::string_view name) {
  if (close(file) != 0) {
    return SystemFailure("close " + std::string(name), errno);
  }
  return {};
}
