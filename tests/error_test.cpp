#include "error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(LogStamp, PadsEveryField) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  const auto text = [](const std::array<char, 20>& stamp) {
    return std::string(stamp.data(), stamp.size());
  };
  EXPECT_EQ(text(LogStamp(when)), "2026/01/02 03:04:05 ");
  when.tm_mon = 11;
  when.tm_mday = 31;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_sec = 59;
  EXPECT_EQ(text(LogStamp(when)), "2026/12/31 23:59:59 ");
}

TEST(ErrorDeathTest, ReturnsWhenNothingFailed) {
  // In a child, so that an Error that ends the process fails the test instead of the run: the
  // caller must go on, and only its own line may reach standard error.
  EXPECT_EXIT(
      {
        Error({});
        std::_Exit(write(STDERR_FILENO, "went on\n", 8) == 8 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "^went on\n$");
}

TEST(ErrorDeathTest, WritesOneLogLineAndExitsWithStatusOne) {
  constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(Error({"EOF"}), testing::ExitedWithCode(1), std::string(kStamp) + "EOF\n$");
  EXPECT_EXIT(Error({"ends in a line feed\n"}), testing::ExitedWithCode(1),
              std::string(kStamp) + "ends in a line feed\n$");
  EXPECT_EXIT(OutOfMemory(), testing::ExitedWithCode(1),
              std::string(kStamp) + "operator new: cannot allocate memory\n$");
}

TEST(ErrnoDescription, IsTheEnglishTextInLowerCaseWhateverTheLocale) {
  // Under a locale in which the C library speaks German, strerror does; the messages do not.
  // The build makes the locale in its own tree.
  setenv("LOCPATH", CHECKDIGIT_LOCALE_DIR, 1);
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  if (!german) {
    const char* why =
        "needs the locales package, from whose sources the build makes a German "
        "locale";
    if (std::getenv("CI") != nullptr) {
      FAIL() << why << ", which CI makes";
    }
    GTEST_SKIP() << why;
  }
  ASSERT_STRNE(std::strerror(ENOENT), "No such file or directory")
      << "the C library has no German texts (libc-l10n)";
  EXPECT_EQ(ErrnoDescription(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoDescription(EIO), "input/output error");
  EXPECT_EQ(ErrnoDescription(ENOTEMPTY), "directory not empty");
  EXPECT_EQ(ErrnoDescription(ENOSPC), "no space left on device");
  EXPECT_EQ(ErrnoDescription(100000), "unknown error 100000");
  EXPECT_EQ(*SystemFailure("open codes.txt", EACCES).message, "open codes.txt: permission denied");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
