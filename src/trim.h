#pragma once

#include <string_view>

// Returns true for a character of the Unicode White_Space property.
bool IsSpace(char32_t character);

// Returns `text` without the Unicode White_Space characters (tab to carriage return, space,
// U+0085, no-break spaces, U+2000 to U+200A, line and paragraph separators, ...) at either
// end, decoded as UTF-8. White space inside stays; an invalid byte is not white space.
std::string_view TrimSpace(std::string_view text);
