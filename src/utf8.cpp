#include "utf8.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace {

const std::uint8_t* Unsigned(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// A character takes at most U8_MAX_LENGTH bytes: those are all ICU is given to look at, so that
// its 32-bit lengths hold whatever the size of the text.
std::int32_t Length(std::string_view text) {
  return static_cast<std::int32_t>(text.size() < U8_MAX_LENGTH ? text.size() : U8_MAX_LENGTH);
}

}  // namespace

Rune DecodeRune(std::string_view bytes) {
  std::int32_t at = 0;
  UChar32 character = 0;
  U8_NEXT_OR_FFFD(Unsigned(bytes), at, Length(bytes), character);
  return {static_cast<char32_t>(character), static_cast<size_t>(at)};
}

Rune DecodeLastRune(std::string_view bytes) {
  const std::int32_t length = Length(bytes);
  const std::string_view last = bytes.substr(bytes.size() - static_cast<size_t>(length));
  std::int32_t at = length;
  UChar32 character = 0;
  U8_PREV_OR_FFFD(Unsigned(last), 0, at, character);
  return {static_cast<char32_t>(character), static_cast<size_t>(length - at)};
}

std::string EncodeRune(char32_t codePoint) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t size = 0;
  U8_APPEND_UNSAFE(bytes, size, static_cast<UChar32>(codePoint));
  return {bytes, static_cast<size_t>(size)};
}
