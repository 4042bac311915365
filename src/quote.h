#pragma once

#include <string>

// Returns true for the characters a message may show as they are: the Unicode general
// categories L, M, N, P and S, and the ASCII space.
bool IsPrintable(char32_t character);

// Returns `character` as a double-quoted literal: printable characters as they are (a double
// quote and a backslash escaped), the controls with a short escape as \a \b \f \n \r \t \v,
// other controls below U+0020 and U+007F as \xhh, and the rest as \uhhhh or \Uhhhhhhhh.
std::string QuoteCharacter(char32_t character);
