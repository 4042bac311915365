/*
 * Narrows a view from each end by whole decoded characters, copying no text.
 */
#include "trim.h"

#include <unicode/uchar.h>

#include "utf8.h"

bool IsSpace(char32_t character) { return u_isUWhiteSpace(static_cast<UChar32>(character)) != 0; }

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const Rune first = DecodeRune(text);
    if (!IsSpace(first.codePoint)) {
      break;
    }
    text.remove_prefix(first.size);
  }
  // Text that was all white space is empty by now, and DecodeLastRune must not get that.
  while (!text.empty()) {
    const Rune last = DecodeLastRune(text);
    if (!IsSpace(last.codePoint)) {
      break;
    }
    text.remove_suffix(last.size);
  }
  return text;
}
