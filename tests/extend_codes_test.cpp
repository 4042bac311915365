#include "extend_codes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "check_digit.h"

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

TEST(ExtendCodes, GivesTheSameAnswerWhileHandingBackTheListsMemory) {
  // Large enough for several pages of the list to be given back on the way.
  std::string codes;
  std::string answer;
  for (int i = 0; i < 3000000; ++i) {
    const std::string code = std::to_string(1000000 + i * 7);
    codes += code + "\n";
    const Result<int> digit = CheckDigit(code);
    answer += code + static_cast<char>('0' + digit.value) + "\n";
  }
  const Result<Buffer> gtins = ExtendCodes(BufferOf(codes));
  ASSERT_FALSE(gtins.failure);
  EXPECT_TRUE(gtins.value.bytes() == answer);
}

}  // namespace
