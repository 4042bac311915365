// Check digits and the quoting of a bad character, on arbitrary bytes taken as one line,
// against the plain walk of the rules the tests share, with UTF-8 decoding and quoting of its own.

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "../tests/plain_walk.h"
#include "check_digit.h"
#include "quote.h"

namespace {

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Returns the character that `bytes` (not empty) start with, or U+FFFD unless they start with
// a complete UTF-8 sequence that is not overlong, not a surrogate and at most U+10FFFF.
char32_t FirstCharacter(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) {
    return lead;
  }
  size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return kReplacement;
  }
  if (bytes.size() < length) {
    return kReplacement;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if ((byte & 0xC0) != 0x80) {
      return kReplacement;
    }
    value = value << 6 | (byte & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return kReplacement;
  }
  return value;
}

std::string Utf8(char32_t character) {
  if (character < 0x80) {
    return std::string(1, static_cast<char>(character));
  }
  const size_t length = character < 0x800 ? 2 : character < 0x10000 ? 3 : 4;
  std::string bytes(length, '\0');
  for (size_t i = length - 1; i > 0; --i) {
    bytes[i] = static_cast<char>(0x80 | (character & 0x3F));
    character >>= 6;
  }
  static constexpr char32_t kLeads[] = {0, 0, 0xC0, 0xE0, 0xF0};
  bytes[0] = static_cast<char>(kLeads[length] | character);
  return bytes;
}

// The literal a message shows: letters, marks, numbers, punctuation, symbols and the space as
// they are, a backslash before " and \, short escapes for seven controls, hex for the rest.
std::string Quoted(char32_t character) {
  constexpr std::uint32_t kShown =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "abfnrtv";
  std::string body;
  if (character == U'"' || character == U'\\') {
    body = "\\" + std::string(1, static_cast<char>(character));
  } else if (character == U' ' ||
             (U_MASK(u_charType(static_cast<UChar32>(character))) & kShown) != 0) {
    body = Utf8(character);
  } else if (character < 0x80 && kControls.find(static_cast<char>(character)) != kControls.npos) {
    body = "\\" + std::string(1, kLetters[kControls.find(static_cast<char>(character))]);
  } else {
    const char* format = character < 0x20 || character == 0x7F ? "\\x%02x"
                         : character <= 0xFFFF                 ? "\\u%04x"
                                                               : "\\U%08x";
    char text[16];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(character));
    body = text;
  }
  return "\"" + body + "\"";
}

struct Expected {
  int digit = 0;
  std::optional<std::string> message;
};

// The rule as the plain walk the tests share has it, and the message quoting the character
// that starts at the first examined byte that is not an ASCII digit, which, when the walk
// rejects the line, is its first byte that is not one.
Expected Reference(std::string_view line) {
  if (const std::optional<int> digit = PlainDigit(line)) {
    return {*digit, std::nullopt};
  }
  size_t first = 0;
  while (line[first] >= '0' && line[first] <= '9') {
    ++first;
  }
  return {0, "std::from_chars: parsing " + Quoted(FirstCharacter(line.substr(first))) +
                 ": invalid syntax"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Result<int> digit = CheckDigit(line);
  const Expected expected = Reference(line);
  Require(digit.failure.message == expected.message);
  Require(digit.failure || digit.value == expected.digit);

  // Any code point, not only one a line can hold, quotes as the rule says.
  if (size >= 3) {
    const char32_t any = (static_cast<char32_t>(data[0]) << 16 | data[1] << 8 | data[2]) % 0x110000;
    if (any < 0xD800 || any > 0xDFFF) {
      Require(QuoteCharacter(any) == Quoted(any));
    }
  }
  return 0;
}
