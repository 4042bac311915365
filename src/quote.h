#pragma once

#include <string>

// Returns `character` as a double-quoted literal: printable characters as they are (a double
// quote and a backslash escaped), the controls with a short escape as \a \b \f \n \r \t \v,
// other controls below U+0020 and U+007F as \xhh, and the rest as \uhhhh or \Uhhhhhhhh.
std::string QuoteCharacter(char32_t character);
