#include "code_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// Room for a regular file's bytes and the empty read that shows its end.
size_t FirstCapacity(int file) {
  struct stat status {};
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    return static_cast<size_t>(status.st_size) + 1;
  }
  return size_t{1} << 20;
}

Failure TooLong(std::string_view name, std::string_view before) {
  const size_t lineNumber = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  return {"read " + std::string(name) + ": line " + std::to_string(lineNumber) +
          ": token too long"};
}

}  // namespace

Result<Buffer> ReadCodeList(int file, std::string_view name) {
  Buffer list;
  size_t lineStart = 0;  // where the first line not yet known to fit begins
  for (size_t capacity = FirstCapacity(file);;) {
    if (list.size == list.capacity() && !Reserve(list, capacity)) {
      return {{}, SystemFailure("read " + std::string(name), ENOMEM)};
    }
    capacity = list.capacity() * 2;
    const ssize_t got = read(file, list.data.get() + list.size, list.capacity() - list.size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return {{}, SystemFailure("read " + std::string(name), errno)};
    }
    if (got == 0) {
      break;
    }
    list.size += static_cast<size_t>(got);
    // Every line fits if each stretch of kMaxLineBytes bytes from a line's start holds a line
    // feed; checking as bytes arrive means a file without line feeds is never read whole.
    while (list.size - lineStart >= kMaxLineBytes) {
      const char* start = list.data.get() + lineStart;
      const void* feed = memrchr(start, '\n', kMaxLineBytes);
      if (feed == nullptr) {
        return {{}, TooLong(name, {list.data.get(), lineStart})};
      }
      lineStart += static_cast<size_t>(static_cast<const char*>(feed) - start) + 1;
    }
  }
  return {std::move(list), {}};
}

Failure CloseCodeList(int file, std::string_view name) {
  if (close(file) != 0) {
    return SystemFailure("close " + std::string(name), errno);
  }
  return {};
}
