#include "trim.h"

#include <gtest/gtest.h>

#include <string>

#include "utf8.h"

namespace {

TEST(TrimSpace, RemovesEveryUnicodeWhiteSpaceCharacterAtBothEnds) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t space : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(space));
    const std::string s = EncodeRune(space);
    EXPECT_EQ(TrimSpace(s + s + "a" + s + "b" + s), "a" + s + "b");
  }
}

TEST(TrimSpace, KeepsWhatIsNotWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \r\n", ""},
      {"codes.txt\r\n", "codes.txt"},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // zero width space is not White_Space
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},               // neither is the byte order mark
      {"a\x85", "a\x85"},  // a lone continuation byte is invalid
      {"\xC2", "\xC2"},    // so is a cut-short sequence
      {"a\xC2\x85", "a"},  // U+0085 encoded properly
      {"\xE3\x80\x80\xE3\x80", "\xE3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimSpace(c.text), c.trimmed);
  }
}

}  // namespace
