#include "utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace {

const std::uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Strings are far shorter than ICU's lengths can count: the name line is one line, and a code
// line at most kMaxLineBytes bytes.
std::int32_t Length(std::string_view text) { return static_cast<std::int32_t>(text.size()); }

}  // namespace

Rune DecodeRune(std::string_view bytes) {
  std::int32_t at = 0;
  UChar32 character = 0;
  U8_NEXT_OR_FFFD(Bytes(bytes), at, Length(bytes), character);
  return {static_cast<char32_t>(character), static_cast<size_t>(at)};
}

Rune DecodeLastRune(std::string_view bytes) {
  std::int32_t at = Length(bytes);
  UChar32 character = 0;
  U8_PREV_OR_FFFD(Bytes(bytes), 0, at, character);
  return {static_cast<char32_t>(character), bytes.size() - static_cast<size_t>(at)};
}

std::string EncodeRune(char32_t codePoint) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t size = 0;
  U8_APPEND_UNSAFE(bytes, size, static_cast<UChar32>(codePoint));
  return {bytes, static_cast<size_t>(size)};
}
