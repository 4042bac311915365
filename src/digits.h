#pragma once

// Word-at-a-time scanning of ASCII digits: code lists are nearly all digits, and looking at
// eight bytes per step takes a fraction of the instructions of one byte per step.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace digits_internal {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101;
inline constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
inline constexpr std::uint64_t kOddBytes = ~kEvenBytes;

// Returns the eight bytes at `p`, the first in the lowest place.
inline std::uint64_t Load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

inline std::uint64_t Load4(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap32(word);
  }
  return word;
}

// Returns the first min(size, 8) bytes at `p` in the low places of a word, zeros above them.
// Short tails are read as overlapping pieces, so no byte past p + size is touched.
inline std::uint64_t LoadUpTo8(const char* p, size_t size) {
  if (size >= 8) {
    return Load8(p);
  }
  if (size >= 4) {
    return Load4(p) | Load4(p + size - 4) << 8 * (size - 4);
  }
  if (size == 0) {
    return 0;
  }
  const auto byte = [p](size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) | byte(size / 2) << 8 * (size / 2) | byte(size - 1) << 8 * (size - 1);
}

// Returns the high bit of every byte of `word` that is not an ASCII digit. Each byte is
// tested on its own seven low bits, so no carry crosses from one byte into the next.
inline std::uint64_t NonDigitBits(std::uint64_t word) {
  const std::uint64_t low = word & (0x7F * kEveryByte);
  const std::uint64_t aboveNine = low + 0x46 * kEveryByte;  // high bit set from ':' up
  const std::uint64_t fromZero = low + 0x50 * kEveryByte;   // high bit set from '0' up
  return (word | aboveNine | ~fromZero) & (0x80 * kEveryByte);
}

}  // namespace digits_internal

// What a scan found at the start of some bytes: how many ASCII digits stand there in a row,
// and their sums by the parity of their byte offsets.
struct DigitScan {
  size_t run;
  std::int64_t oddNumber;   // offsets 0, 2, 4, ...: the 1st, 3rd, 5th ... digits
  std::int64_t evenNumber;  // offsets 1, 3, 5, ...
};

// Scans the ASCII digits in a row from `begin`, stopping at the first other byte or at `end`.
inline DigitScan ScanDigits(const char* begin, const char* end) {
  using namespace digits_internal;
  DigitScan scan{0, 0, 0};
  for (const char* p = begin; p < end; p += 8) {
    const std::uint64_t word = LoadUpTo8(p, static_cast<size_t>(end - p));
    // A short last word is padded with zeros, which are not digits, so it always stops here.
    const std::uint64_t bits = NonDigitBits(word);
    const size_t digits = bits == 0 ? 8 : static_cast<size_t>(std::countr_zero(bits)) / 8;
    const std::uint64_t kept =
        digits == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << 8 * digits) - 1;
    // Digits are at least '0', so no borrow leaves a kept byte; eight being even, the even
    // offsets of the line sit in the even bytes of every word.
    const std::uint64_t values = (word - '0' * kEveryByte) & kept;
    // Multiplying by 0x0101...01 adds every byte into the top one; four digits fit in it.
    scan.oddNumber += static_cast<std::int64_t>(((values & kEvenBytes) * kEveryByte) >> 56);
    scan.evenNumber += static_cast<std::int64_t>(((values & kOddBytes) * kEveryByte) >> 56);
    scan.run += digits;
    if (digits < 8) {
      break;
    }
  }
  return scan;
}
