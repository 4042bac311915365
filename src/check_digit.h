#pragma once

#include <cstdint>
#include <string_view>

#include "failure.h"

// The check digit rule. Every part of the program that computes a digit computes it by these
// functions, or, in the fast path's vector forms, by the weights of WeightAt and the remainder
// of DigitOfWeightedSum, which the tests hold to the plain walk.

// Returns true for the ten ASCII digits, the only characters that convert.
inline bool IsDigit(char byte) { return static_cast<unsigned char>(byte) - unsigned{'0'} <= 9; }

// Returns how many bytes of a line of `size` bytes are examined: all but the last of a line of
// even length. Weights run from the left, so that byte has no partner in the sum; it is carried
// into the extended code all the same. Without a branch: lines of random lengths would
// mispredict every other one.
constexpr size_t ExaminedBytes(size_t size) {
  return size - static_cast<size_t>(static_cast<int>(size % 2 == 0) & static_cast<int>(size > 0));
}

// The digit for each remainder of the weighted sum: what brings the sum up to a multiple of
// ten, 0 where it is one already. A table, so that no line costs a branch.
inline constexpr unsigned char kDigitForRemainder[10] = {0, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Returns the digit that brings `weightedSum`, a line's digits each times its weight, up to a
// multiple of ten. Sums are never negative; those of short lines fit 32 bits, in which the
// remainder takes fewer instructions.
constexpr int DigitOfWeightedSum(std::uint64_t weightedSum) {
  return kDigitForRemainder[weightedSum % 10];
}
constexpr int DigitOfWeightedSum(std::uint32_t weightedSum) {
  return kDigitForRemainder[weightedSum % 10];
}

// Returns the digit that brings 3 × oddNumber + evenNumber up to a multiple of ten: oddNumber
// sums the digits of the 1st, 3rd, 5th ... characters, which weigh 3, and evenNumber those of the
// 2nd, 4th ... characters, which weigh 1.
inline int DigitFor(std::int64_t oddNumber, std::int64_t evenNumber) {
  return DigitOfWeightedSum(static_cast<std::uint64_t>(oddNumber * 3 + evenNumber));
}

// The weight of the digit at byte offset `offset`: 3 at even offsets, 1 at odd ones.
constexpr int WeightAt(size_t offset) { return offset % 2 == 0 ? 3 : 1; }

// Returns the check digit of `digits`, every byte of which is an ASCII digit and examined.
inline int DigitOfDigits(std::string_view digits) {
  std::int64_t sums[2] = {0, 0};  // oddNumber, evenNumber
  for (size_t i = 0; i < digits.size(); ++i) {
    sums[i % 2] += digits[i] - '0';
  }
  return DigitFor(sums[0], sums[1]);
}

// Returns the failure for the character that starts `rest`, which is not an ASCII digit:
// `std::from_chars: parsing "C": invalid syntax`, C quoted by QuoteCharacter.
Failure NotADigit(std::string_view rest);

// Returns the modulo-10 check digit (0 to 9) of one code line. Fails with NotADigit at the
// first examined character that is not an ASCII digit.
inline Result<int> CheckDigit(std::string_view upc) {
  const size_t examined = ExaminedBytes(upc.size());
  for (size_t i = 0; i < examined; ++i) {
    // One character converts as a decimal number only when it is one of the ten ASCII digits;
    // at the first that is not, the walk ends.
    if (!IsDigit(upc[i])) {
      return {0, NotADigit(upc.substr(i))};
    }
  }
  return {DigitOfDigits(upc.substr(0, examined)), {}};
}
