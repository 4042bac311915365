/*
 * Compares QuoteCharacter with a table of code points and the exact text expected for each,
 * surrounding double quotes included.
 */
#include "quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuoteCharacter, ShowsPrintableCharactersAndEscapesTheRest) {
  struct Case {
    char32_t character;
    std::string quoted;
  };
  const Case cases[] = {
      {U'A', "\"A\""},
      {U' ', "\" \""},
      {U'"', "\"\\\"\""},
      {U'\\', "\"\\\\\""},
      {U'\a', "\"\\a\""},
      {U'\b', "\"\\b\""},
      {U'\f', "\"\\f\""},
      {U'\n', "\"\\n\""},
      {U'\r', "\"\\r\""},
      {U'\t', "\"\\t\""},
      {U'\v', "\"\\v\""},
      {0x00, "\"\\x00\""},
      {0x1B, "\"\\x1b\""},
      {0x7F, "\"\\x7f\""},
      {0x85, "\"\\u0085\""},
      {0xA0, "\"\\u00a0\""},
      {0xAD, "\"\\u00ad\""},   // soft hyphen: a format character
      {0xE9, "\"\xC3\xA9\""},  // é
      {0x2028, "\"\\u2028\""},
      {0xFEFF, "\"\\ufeff\""},
      {0xFFFD, "\"\xEF\xBF\xBD\""},
      {0xE000, "\"\\ue000\""},            // private use
      {0x0378, "\"\\u0378\""},            // unassigned
      {0x1F600, "\"\xF0\x9F\x98\x80\""},  // an emoji is a symbol
      {0xE0001, "\"\\U000e0001\""},       // LANGUAGE TAG
      {0x10FFFF, "\"\\U0010ffff\""},
  };
  for (const Case& c : cases) {
    // Streams take no char32_t in C++20, so the trace shows the number.
    SCOPED_TRACE(static_cast<unsigned>(c.character));
    EXPECT_EQ(QuoteCharacter(c.character), c.quoted);
  }
}

}  // namespace
