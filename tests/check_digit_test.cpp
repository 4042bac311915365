#include "check_digit.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "plain_walk.h"

namespace {

TEST(CheckDigit, GivesTheDigitOfEveryKindOfLine) {
  struct Case {
    std::string upc;
    int digit;
  };
  const Case cases[] = {
      {"03600029145", 2},  // UPC-A
      {"04210000526", 4},  // UPC-A
      {"9638507", 4},      // EAN-8
      {"4006381", 2},      // EAN-8
      {"", 0},
      {"0", 0},
      {"5", 5},
      {"7", 9},
      {"12", 7},  // the last byte of an even line is skipped
      {"1A", 7},  // ... and never examined
      {"03600029145 ", 2},
      {"036000291452", 2},
      {"1\xFF", 7},  // an invalid byte in the skipped place
      {"1\r", 7},
      {"99999999999", 3},
      {std::string(65535, '9'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upc.substr(0, 20));
    const Result<int> digit = CheckDigit(c.upc);
    EXPECT_FALSE(digit.failure) << *digit.failure.message;
    EXPECT_EQ(digit.value, c.digit);
  }
}

TEST(CheckDigit, AgreesWithAPlainWalkOverTheBytes) {
  std::vector<std::string> lines = {
      "03600029145",
      "9638507",
      "",
      "5",
      "12",
      "1A",
      "A1",
      "1 ",
      "00000000",
      "99999999",
      "123456789012345678901234567890123",
      std::string(63, '7') + "8",
      std::string(1000, '9'),
  };
  // Every length across several eight-byte words, digits from a fixed seed, and then each
  // place in turn holding a byte just outside '0'..'9', or a digit with its top bit set.
  std::mt19937 random(20261220);
  const char bad[] = {'\0', ' ', '/', ':', 'p', '\x7F', '\xB0', '\xB9', '\xFF'};
  for (size_t length = 0; length <= 40; ++length) {
    std::string digits(length, '0');
    for (char& digit : digits) {
      digit = static_cast<char>('0' + random() % 10);
    }
    lines.push_back(digits);
    for (size_t at = 0; at < length; ++at) {
      for (const char byte : bad) {
        std::string line = digits;
        line[at] = byte;
        lines.push_back(line);
      }
    }
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    const Result<int> digit = CheckDigit(line);
    const std::optional<int> expected = PlainDigit(line);
    ASSERT_EQ(!digit.failure, expected.has_value());
    if (expected) {
      EXPECT_EQ(digit.value, *expected);
    }
  }
}

TEST(CheckDigit, FailsAtTheFirstExaminedCharacterThatIsNotADigit) {
  struct Case {
    std::string upc;
    std::string shown;
  };
  const Case cases[] = {
      {"A1", "\"A\""},
      {" 1", "\" \""},
      {"123\t45", "\"\\t\""},
      {"1\xC3\xA9", "\"\xC3\xA9\""},  // é starts before the last byte
      {"\xFF"
       "1",
       "\"\xEF\xBF\xBD\""},  // an invalid byte shows as U+FFFD
      {"1\xE2\x82"
       "1",
       "\"\xEF\xBF\xBD\""},  // so does a sequence cut short
      {"\xEF\xBB\xBF"
       "123",
       "\"\\ufeff\""},  // byte order mark
      {"12+45", "\"+\""},
      {"-1", "\"-\""},
      {"1\xD9\xA3"
       "1",
       "\"\xD9\xA3\""},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
      {"1\xC2\xA0"
       "1",
       "\"\\u00a0\""},
      {"1234\"6", "\"\\\"\""},
      // Four bytes: a symbol shown as it is, and a format character beyond U+FFFF escaped.
      {"1\xF0\x9F\x98\x80"
       "1",
       "\"\xF0\x9F\x98\x80\""},
      {"1\xF3\xA0\x80\x81"
       "1",
       "\"\\U000e0001\""},
      {"A\n", "\"A\""},
      {"12A45B", "\"A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upc);
    const Result<int> digit = CheckDigit(c.upc);
    ASSERT_TRUE(digit.failure);
    EXPECT_EQ(*digit.failure.message, "std::from_chars: parsing " + c.shown + ": invalid syntax");
  }
}

}  // namespace
