#pragma once

#include <optional>
#include <string>
#include <string_view>

// The outcome of one operation: nothing failed, or a failure with its one-line message.
struct [[nodiscard]] Failure {
  std::optional<std::string> message;

  explicit operator bool() const { return message.has_value(); }
};

// A value together with the failure that kept it from being produced; `value` is meaningful
// only when `failure` holds nothing.
template <typename T>
struct [[nodiscard]] Result {
  T value;
  Failure failure;
};

// Returns the failure "WHAT: REASON", REASON being ErrnoDescription(errnum).
Failure SystemFailure(std::string_view what, int errnum);

// Returns the C library's English description of errnum, independent of the locale, with its
// first letter in lower case: "no such file or directory".
std::string ErrnoDescription(int errnum);
