#include "utf8.h"

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Returns the range the second byte must fall in after `lead`, or an empty range.
struct ByteRange {
  unsigned char low;
  unsigned char high;
};

ByteRange SecondByteRange(unsigned char lead) {
  // Narrowed ranges rule out overlong forms, surrogates and code points beyond U+10FFFF.
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

}  // namespace

Rune DecodeRune(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const size_t length = SequenceLength(lead);
  const Rune invalid{kReplacementCharacter, 1};
  if (length == 1) {
    return {lead, 1};
  }
  if (length == 0 || bytes.size() < length) {
    return invalid;
  }
  const ByteRange second = SecondByteRange(lead);
  const auto next = static_cast<unsigned char>(bytes[1]);
  if (next < second.low || next > second.high) {
    return invalid;
  }
  char32_t codePoint = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!IsContinuation(byte)) {
      return invalid;
    }
    codePoint = (codePoint << 6) | (byte & 0x3F);
  }
  return {codePoint, length};
}

Rune DecodeLastRune(std::string_view bytes) {
  const size_t end = bytes.size();
  if (static_cast<unsigned char>(bytes[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(bytes[end - 1]), 1};
  }
  // A character takes at most four bytes: look no further back for its first byte.
  const size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && IsContinuation(static_cast<unsigned char>(bytes[start]))) {
    --start;
  }
  const Rune rune = DecodeRune(bytes.substr(start));
  if (start + rune.size != end) {
    return {kReplacementCharacter, 1};
  }
  return rune;
}

std::string EncodeRune(char32_t codePoint) {
  std::string bytes;
  if (codePoint < 0x80) {
    bytes += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    bytes += static_cast<char>(0xC0 | (codePoint >> 6));
    bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    bytes += static_cast<char>(0xE0 | (codePoint >> 12));
    bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (codePoint >> 18));
    bytes += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return bytes;
}
