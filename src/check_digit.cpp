#include "check_digit.h"

#include <charconv>
#include <cstdint>

#include "quote.h"
#include "utf8.h"

Result<int> CheckDigit(std::string_view upc) {
  std::int64_t oddNumber = 0;
  std::int64_t evenNumber = 0;
  const size_t n = upc.size();
  // Weights run from the left, so a line of even length has no partner for its last byte:
  // it is carried into the extended code but takes no part in the sum.
  const size_t examined = (n % 2 == 0 && n > 0) ? n - 1 : n;
  for (size_t i = 0; i < examined;) {
    int value = static_cast<unsigned char>(upc[i]) - '0';
    size_t size = 1;
    if (value < 0 || value > 9) {
      // Only ASCII digits convert, so the slow path always ends here, at the first bad one.
      const Rune rune = DecodeRune(upc.substr(i));
      Result<int> digit = ParseDigit(EncodeRune(rune.codePoint));
      if (digit.failure) {
        return {0, std::move(digit.failure)};
      }
      value = digit.value;
      size = rune.size;
    }
    if (i % 2 == 0) {
      oddNumber += value;
    } else {
      evenNumber += value;
    }
    i += size;
  }
  const int remainder = static_cast<int>((oddNumber * 3 + evenNumber) % 10);
  return {remainder == 0 ? 0 : 10 - remainder, {}};
}

Result<int> ParseDigit(std::string_view character) {
  int value = 0;
  const char* end = character.data() + character.size();
  const auto [stop, error] = std::from_chars(character.data(), end, value);
  if (error == std::errc() && stop == end) {
    return {value, {}};
  }
  const char32_t shown =
      character.empty() ? kReplacementCharacter : DecodeRune(character).codePoint;
  return {0, {"std::from_chars: parsing " + QuoteCharacter(shown) + ": invalid syntax"}};
}
