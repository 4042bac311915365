#pragma once

#include <string_view>

#include "failure.h"

// Returns the modulo-10 check digit (0 to 9) of one code line: the characters at even byte
// offsets weigh 3, those at odd offsets weigh 1, and the last byte of a line of even length is
// left out (neither added nor examined). Fails with ParseDigit's failure at the first examined
// character that is not an ASCII digit.
Result<int> CheckDigit(std::string_view upc);

// Converts the UTF-8 text of one character as a decimal integer. Only "0" to "9" succeed; the
// failure reads `std::from_chars: parsing "C": invalid syntax`, C quoted by QuoteCharacter.
Result<int> ParseDigit(std::string_view character);
