// Check digits and the quoting of a bad character, on arbitrary bytes taken as one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check_digit.h"
#include "quote.h"
#include "utf8.h"

namespace {

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Reads one double-quoted literal as QuoteCharacter writes it; returns the character, or
// U+110000 when `quoted` is not such a literal.
char32_t Unquote(std::string_view quoted) {
  constexpr char32_t kInvalid = 0x110000;
  if (quoted.size() < 3 || quoted.front() != '"' || quoted.back() != '"') {
    return kInvalid;
  }
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  if (body[0] != '\\') {
    const Rune rune = DecodeRune(body);
    const bool plain = body[0] != '"' && (rune.codePoint != kReplacementCharacter ||
                                          body.substr(0, 3) == "\xEF\xBF\xBD");
    return plain && rune.size == body.size() ? rune.codePoint : kInvalid;
  }
  const std::string_view escape = body.substr(1);
  static constexpr std::string_view kShort = "abfnrtv";
  static constexpr char32_t kShortValues[] = {'\a', '\b', '\f', '\n', '\r', '\t', '\v'};
  if (escape.size() == 1) {
    if (escape[0] == '"' || escape[0] == '\\') {
      return static_cast<char32_t>(escape[0]);
    }
    const size_t at = kShort.find(escape[0]);
    return at == std::string_view::npos ? kInvalid : kShortValues[at];
  }
  const size_t digits = escape[0] == 'x' ? 2 : escape[0] == 'u' ? 4 : escape[0] == 'U' ? 8 : 0;
  if (digits == 0 || escape.size() != digits + 1) {
    return kInvalid;
  }
  char32_t value = 0;
  for (const char c : escape.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) {
      return kInvalid;
    }
    value = value * 16 + static_cast<char32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

// The rule itself, walked one character at a time as it is written.
Result<int> Reference(std::string_view line) {
  std::int64_t oddNumber = 0;
  std::int64_t evenNumber = 0;
  const size_t n = line.size();
  for (size_t i = 0; i < n;) {
    const Rune rune = DecodeRune(line.substr(i));
    if (i % 2 == 1 && i == n - 1) {
      break;
    }
    Result<int> digit = ParseDigit(EncodeRune(rune.codePoint));
    if (digit.failure) {
      return {0, std::move(digit.failure)};
    }
    (i % 2 == 0 ? oddNumber : evenNumber) += digit.value;
    i += rune.size;
  }
  const int remainder = static_cast<int>((oddNumber * 3 + evenNumber) % 10);
  return {remainder == 0 ? 0 : 10 - remainder, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const Result<int> digit = CheckDigit(line);
  const Result<int> expected = Reference(line);
  Require(digit.failure.message == expected.failure.message);
  if (!digit.failure) {
    Require(digit.value >= 0 && digit.value <= 9 && digit.value == expected.value);
    return 0;
  }
  // The message quotes the first examined character that is not a digit.
  size_t at = 0;
  while (at < size && data[at] >= '0' && data[at] <= '9') {
    ++at;
  }
  Require(at < size);
  const std::string& message = *digit.failure.message;
  const std::string_view prefix = "std::from_chars: parsing ";
  const std::string_view suffix = ": invalid syntax";
  Require(message.size() > prefix.size() + suffix.size() && message.starts_with(prefix) &&
          message.ends_with(suffix));
  const std::string_view quoted = std::string_view(message).substr(
      prefix.size(), message.size() - prefix.size() - suffix.size());
  Require(Unquote(quoted) == DecodeRune(line.substr(at)).codePoint);

  // Any code point, not only those a line can hold, quotes and reads back.
  if (size >= 3) {
    const char32_t any = (static_cast<char32_t>(data[0]) << 16 | data[1] << 8 | data[2]) % 0x110000;
    if (any < 0xD800 || any > 0xDFFF) {
      Require(Unquote(QuoteCharacter(any)) == any);
    }
  }
  return 0;
}
