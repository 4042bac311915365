#include "error.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void Error(const Failure& failure) {
  if (!failure) {
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm when{};
  tzset();
  localtime_r(&now, &when);
  const std::string line = LogLine(when, *failure.message);
  // Nothing is left to do if standard error is gone; the exit status still tells.
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
  std::_Exit(1);
}

std::string LogLine(const std::tm& when, std::string_view message) {
  char stamp[64];
  const int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                    when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string line(stamp, length > 0 ? static_cast<size_t>(length) : 0);
  line += message;
  if (line.back() != '\n') {
    line += '\n';
  }
  return line;
}
