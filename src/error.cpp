#include "error.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The time zone was loaded when the process started (PrepareProcess): loading it now could
// fail for want of a descriptor, and the stamp would silently be in UTC.
void WriteLogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm when{};
  localtime_r(&now, &when);
  std::array<char, 20> stamp = LogStamp(when);
  char feed = '\n';
  iovec pieces[] = {{stamp.data(), stamp.size()},
                    {const_cast<char*>(message.data()), message.size()},
                    {&feed, message.ends_with('\n') ? 0u : 1u}};
  // Nothing is left to do if standard error is gone; the exit status still tells.
  if (writev(STDERR_FILENO, pieces, 3) < 0) {
  }
}

void (*fatalCleanup)() = nullptr;

#ifdef CHECKDIGIT_COVERAGE
extern "C" void __gcov_dump();  // NOLINT(bugprone-reserved-identifier): gcov's own
#endif

[[noreturn]] void End(std::string_view message) {
  WriteLogLine(message);
  if (fatalCleanup != nullptr) {
    fatalCleanup();
  }
#ifdef CHECKDIGIT_COVERAGE
  // _Exit skips what a normal exit runs, the coverage counts' flush among it.
  __gcov_dump();
#endif
  std::_Exit(1);
}

}  // namespace

void Error(const Failure& failure) {
  if (failure) {
    End(*failure.message);
  }
}

void OnFatal(void (*cleanup)()) { fatalCleanup = cleanup; }

void Notice(std::string_view message) { WriteLogLine(message); }

void OutOfMemory() { End("operator new: cannot allocate memory"); }

std::array<char, 20> LogStamp(const std::tm& when) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::array<char, 20> stamp{};
  for (size_t i = 0; i < stamp.size(); ++i) {
    stamp[i] = text[i];
  }
  return stamp;
}
