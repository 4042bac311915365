/*
 * Turns one character into a double-quoted literal by trying forms in order: a backslash before a
 * quote or backslash, the character itself if printable, a short escape, then hex of a width set
 * by its value.
 */
#include "quote.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "utf8.h"

namespace {

// Returns true for the characters a message may show as they are: the Unicode general
// categories L, M, N, P and S, and the ASCII space.
bool IsPrintable(char32_t character) {
  // The space is in category Zs, which the switch leaves out, so U+00A0 and other Zs spaces come
  // out escaped.
  if (character == U' ') {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(character))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// An empty result means no short escape exists, and Escape goes on to hex.
std::string ShortEscape(char32_t character) {
  switch (character) {
    case U'\a':
      return "\\a";
    case U'\b':
      return "\\b";
    case U'\f':
      return "\\f";
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    case U'\v':
      return "\\v";
    default:
      return "";
  }
}

// The longest form, \U with eight digits, takes 11 bytes with its terminator.
std::string HexEscape(const char* format, char32_t character) {
  char text[16];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(character));
  return text;
}

std::string Escape(char32_t character) {
  // Both count as punctuation, so after the printable test they would go out bare.
  if (character == U'"' || character == U'\\') {
    return std::string("\\") + static_cast<char>(character);
  }
  if (IsPrintable(character)) {
    return EncodeRune(character);
  }
  if (std::string shortEscape = ShortEscape(character); !shortEscape.empty()) {
    return shortEscape;
  }
  if (character < U' ' || character == 0x7F) {
    return HexEscape("\\x%02x", character);
  }
  if (character < 0x10000) {
    return HexEscape("\\u%04x", character);
  }
  return HexEscape("\\U%08x", character);
}

}  // namespace

std::string QuoteCharacter(char32_t character) { return '"' + Escape(character) + '"'; }
