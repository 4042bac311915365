#include "check_digit.h"

#include <charconv>

#include "quote.h"
#include "utf8.h"

Failure NotADigit(std::string_view rest) {
  // Only the ten ASCII digits convert, so the walk ends at the first character that is not.
  const std::string character = EncodeRune(DecodeRune(rest).codePoint);
  return ParseDigit(character).failure;
}

Result<int> ParseDigit(const std::string& character) {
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
