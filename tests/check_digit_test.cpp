#include "check_digit.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The rule in its plainest form: weights 3 and 1 from the left over every byte but the last of
// a line of even length; nullopt when one of those bytes is not an ASCII digit.
std::optional<int> PlainWalk(std::string_view line) {
  const size_t examined = line.size() % 2 == 0 && !line.empty() ? line.size() - 1 : line.size();
  int sum = 0;
  for (size_t i = 0; i < examined; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      return std::nullopt;
    }
    sum += (i % 2 == 0 ? 3 : 1) * (line[i] - '0');
  }
  return (10 - sum % 10) % 10;
}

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
    const std::optional<int> expected = PlainWalk(line);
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
