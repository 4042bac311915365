#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// What a stretch of plain lines comes to.
struct PlainLines {
  size_t lines;        // a last line without a line feed included
  size_t answerBytes;  // written to `out`
};

// The room ExtendPlainLines may write to beyond the answer's last byte.
inline constexpr size_t kPlainSlack = 32;

// The fast path for lists as they nearly always are. When every byte of `bytes` is an ASCII
// digit, a line feed, or a carriage return right before a line feed, and no 32 KiB stretch
// lacks a line feed, returns what the lines come to and, when `out` is given, writes each
// line followed by its check digit (as CheckDigit gives it) and a line feed there. Otherwise
// returns nothing, and what it wrote means nothing: the walk line by line knows the failure.
std::optional<PlainLines> ExtendPlainLines(std::string_view bytes, char* out);
