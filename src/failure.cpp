#include "failure.h"

#include <cstring>

Failure SystemFailure(std::string_view what, int errnum) {
  std::string message(what);
  message += ": ";
  message += ErrnoDescription(errnum);
  return {std::move(message)};
}

std::string ErrnoDescription(int errnum) {
  // strerror would follow the locale; the messages are meant to read the same everywhere.
  const char* description = strerrordesc_np(errnum);
  std::string text = description ? description : "unknown error " + std::to_string(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}
