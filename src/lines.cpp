#include "lines.h"

#include <algorithm>
#include <cstring>

SplitLine SplitFirstLine(std::string_view bytes) {
  const size_t looked = std::min(bytes.size(), kMaxLineBytes);
  const void* feed = std::memchr(bytes.data(), '\n', looked);
  if (feed == nullptr && bytes.size() >= kMaxLineBytes) {
    return {bytes.substr(0, kMaxLineBytes), kMaxLineBytes, true};
  }
  const size_t end = feed == nullptr
                         ? bytes.size()
                         : static_cast<size_t>(static_cast<const char*>(feed) - bytes.data());
  std::string_view line = bytes.substr(0, end);
  // Files saved on Windows end lines with CR LF; the CR belongs to the terminator.
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return {line, feed == nullptr ? end : end + 1, false};
}
