#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One character decoded from UTF-8 and the number of bytes it takes.
struct Rune {
  char32_t codePoint;
  size_t size;
};

// Returns the character at the start of `bytes`, which must not be empty. A sequence that is
// not valid and complete (overlong forms and surrogates included) decodes as U+FFFD.
Rune DecodeRune(std::string_view bytes);

// Returns the character that ends `bytes`, which must not be empty, by the same rules.
Rune DecodeLastRune(std::string_view bytes);

// Returns the UTF-8 encoding of a valid code point.
std::string EncodeRune(char32_t codePoint);
