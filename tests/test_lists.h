#pragma once

#include <string>

// Returns `count` 11-digit codes, one a line, each `step` past the one before: a list of valid
// lines of a known size, 12 bytes a line.
inline std::string Codes(int count, long long step = 7919) {
  std::string codes;
  for (int i = 0; i < count; ++i) {
    codes += std::to_string(10000000000LL + i * step) + "\n";
  }
  return codes;
}
