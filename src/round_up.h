#pragma once

#include <cstdint>

// Returns how many `unit`s it takes to hold `count`, the last one perhaps not full.
constexpr std::uint64_t UnitsFor(std::uint64_t count, std::uint64_t unit) {
  return (count + unit - 1) / unit;
}

// Returns `count` rounded up to a whole number of `unit`s.
constexpr std::uint64_t RoundUp(std::uint64_t count, std::uint64_t unit) {
  return UnitsFor(count, unit) * unit;
}
