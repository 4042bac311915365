#include "extend_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "check_digit.h"
#include "code_list.h"

namespace {

Buffer BufferOf(const std::string& bytes) {
  Buffer buffer;
  EXPECT_TRUE(Reserve(buffer, bytes.size() + 1));
  std::memcpy(buffer.data.get(), bytes.data(), bytes.size());
  buffer.size = bytes.size();
  return buffer;
}

TEST(ExtendCodes, AppendsEachLinesDigitAndALineFeed) {
  struct Case {
    std::string codes;
    std::string answer;
  };
  const Case cases[] = {
      {"", ""},
      {"\n", "0\n"},
      {"03600029145\r\n\n9638507\n12", "036000291452\n0\n96385074\n127\n"},
      {"1\xFF\r\n1\r\r\n1\r",
       "1\xFF"
       "7\n1\r7\n17\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes);
    const Result<Buffer> gtins = ExtendCodes(BufferOf(c.codes));
    ASSERT_FALSE(gtins.failure) << *gtins.failure.message;
    EXPECT_EQ(gtins.value.bytes(), c.answer);
  }
}

TEST(ExtendCodes, StopsAtTheFirstBadCharacter) {
  const Result<Buffer> gtins = ExtendCodes(BufferOf("1\n2\n3x5\n\xFF\n"));
  ASSERT_TRUE(gtins.failure);
  EXPECT_EQ(*gtins.failure.message, "std::from_chars: parsing \"x\": invalid syntax");
}

// Returns the answer for `codes` line by line, the plain way.
std::string Expected(std::string_view codes) {
  std::string answer;
  for (std::string_view rest = codes; !rest.empty();) {
    const SplitLine split = SplitFirstLine(rest);
    answer +=
        std::string(split.line) + static_cast<char>('0' + CheckDigit(split.line).value) + "\n";
    rest = split.rest;
  }
  return answer;
}

TEST(ExtendCodes, GivesTheSameAnswerWhileTheListsPagesMoveUnderIt) {
  // Lists of several huge pages, so that pages are moved on the way, in shapes that make the
  // answer grow faster than the list (short lines), as fast (CR LF) or in jumps (long lines).
  struct Shape {
    const char* name;
    size_t length;
    const char* terminator;
  };
  const Shape shapes[] = {{"11 digits", 11, "\n"},
                          {"empty lines", 0, "\n"},
                          {"CR LF", 12, "\r\n"},
                          {"long lines", 60000, "\n"}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string codes;
    for (int i = 0; codes.size() < 3 * kHugePage + 12345; ++i) {
      const std::string digits = std::to_string(1000000007LL * (i + 1));
      std::string line;
      while (line.size() < shape.length) {
        line += digits;
      }
      line.resize(shape.length);
      codes += line + shape.terminator;
      if (i % 1000 == 999) {
        codes += "7\n\n";  // a few lines of other lengths
      }
    }
    const Result<Buffer> gtins = ExtendCodes(BufferOf(codes));
    ASSERT_FALSE(gtins.failure);
    EXPECT_TRUE(gtins.value.bytes() == Expected(codes));
  }
}

}  // namespace
