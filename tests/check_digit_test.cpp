#include "check_digit.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(ParseDigit, ConvertsOnlyTheTenAsciiDigits) {
  for (int value = 0; value <= 9; ++value) {
    const Result<int> digit = ParseDigit(std::string(1, static_cast<char>('0' + value)));
    EXPECT_FALSE(digit.failure);
    EXPECT_EQ(digit.value, value);
  }
  for (const char* character : {"+", "-", "a", " ", "\xEF\xBC\x91"}) {
    EXPECT_TRUE(ParseDigit(character).failure) << character;
  }
}

}  // namespace
