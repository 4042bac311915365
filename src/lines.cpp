/*
 * Looks for the first line feed within kMaxLineBytes and derives from its place the line, its
 * length and whether it fits.
 */
#include "lines.h"

#include <algorithm>
#include <cstring>

SplitLine SplitFirstLine(std::string_view bytes) {
  const size_t looked = std::min(bytes.size(), kMaxLineBytes);
  const void* feed = std::memchr(bytes.data(), '\n', looked);
  const size_t end = feed == nullptr
                         ? bytes.size()
                         : static_cast<size_t>(static_cast<const char*>(feed) - bytes.data());
  // A feed at index 65535 still fits; without one, 65536 bytes or more do not.
  if (IsTooLong(end)) {
    return {bytes.substr(0, kMaxLineBytes), kMaxLineBytes, true};
  }
  return {bytes.substr(0, LineEnd(bytes, 0, end)), feed == nullptr ? end : end + 1, false};
}
