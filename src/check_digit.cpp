/*
 * Words the failure for a non-digit, quoting the whole decoded character, not its first byte.
 */
#include "check_digit.h"

#include <string>

#include "quote.h"
#include "utf8.h"

Failure NotADigit(std::string_view rest) {
  return {"std::from_chars: parsing " + QuoteCharacter(DecodeRune(rest).codePoint) +
          ": invalid syntax"};
}
