#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "failure.h"

// Returns the modulo-10 check digit (0 to 9) of one code line: the characters at even byte
// offsets weigh 3, those at odd offsets weigh 1, and the last byte of a line of even length is
// left out (neither added nor examined). Fails with ParseDigit's failure at the first examined
// character that is not an ASCII digit.
inline Result<int> CheckDigit(std::string_view upc);

// Converts the UTF-8 text of one character as a decimal integer. Only "0" to "9" succeed; the
// failure reads `std::from_chars: parsing "C": invalid syntax`, C quoted by QuoteCharacter.
Result<int> ParseDigit(const std::string& character);

// Returns the failure for the character that starts `rest`, which is not an ASCII digit.
Failure NotADigit(std::string_view rest);

// Returns the digit that brings 3 × oddNumber + evenNumber up to a multiple of ten.
inline int DigitFor(std::int64_t oddNumber, std::int64_t evenNumber) {
  const auto remainder = static_cast<int>((oddNumber * 3 + evenNumber) % 10);
  return remainder == 0 ? 0 : 10 - remainder;
}

inline Result<int> CheckDigit(std::string_view upc) {
  const size_t n = upc.size();
  // Weights run from the left, so a line of even length has no partner for its last byte:
  // it is carried into the extended code but takes no part in the sum.
  const size_t examined = (n % 2 == 0 && n > 0) ? n - 1 : n;
  std::int64_t oddNumber = 0;   // offsets 0, 2, 4, ...: the 1st, 3rd, 5th ... characters
  std::int64_t evenNumber = 0;  // offsets 1, 3, 5, ...
  for (size_t i = 0; i < examined; ++i) {
    const unsigned digit = static_cast<unsigned char>(upc[i]) - unsigned{'0'};
    if (digit > 9) {
      return {0, NotADigit(upc.substr(i))};
    }
    (i % 2 == 0 ? oddNumber : evenNumber) += digit;
  }
  return {DigitFor(oddNumber, evenNumber), {}};
}
