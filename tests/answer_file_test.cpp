#include "answer_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

CodeList ListOf(const std::string& bytes, size_t lineCount) {
  CodeList list;
  list.data.reset(new char[bytes.size() + 1]);
  std::memcpy(list.data.get(), bytes.data(), bytes.size());
  list.size = bytes.size();
  list.lineCount = lineCount;
  return list;
}

TEST(ExtendCodes, GivesOneDigitPerLineOrTheFirstBadCharacter) {
  const Result<std::string> digits = ExtendCodes(ListOf("03600029145\r\n\n9638507\n12", 4));
  EXPECT_FALSE(digits.failure);
  EXPECT_EQ(digits.value, "2047");

  const Result<std::string> bad = ExtendCodes(ListOf("1\n2\n3x5\n\xFF\n", 4));
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(*bad.failure.message, "std::from_chars: parsing \"x\": invalid syntax");
}

// Writes the answer to a scratch file and returns what the file holds.
std::string Written(const CodeList& upcs, const std::string& gtins, size_t blockBytes) {
  char name[] = "/tmp/checkdigit-answer-XXXXXX";
  const int file = mkstemp(name);
  EXPECT_FALSE(WriteAnswer(file, name, upcs, gtins, blockBytes));
  std::string bytes(1 << 16, '\0');
  const ssize_t got = pread(file, bytes.data(), bytes.size(), 0);
  close(file);
  std::remove(name);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

TEST(WriteAnswer, WritesTheSameBytesWhateverTheBlockSize) {
  const CodeList upcs = ListOf("1\r\n22\n\n333\n4444\r\n55555", 6);
  const std::string expected = "1a\n22b\nc\n333d\n4444e\n55555f\n";
  for (size_t blockBytes = 7; blockBytes <= expected.size() + 1; ++blockBytes) {
    SCOPED_TRACE(blockBytes);
    EXPECT_EQ(Written(upcs, "abcdef", blockBytes), expected);
  }
}

TEST(WriteAnswer, ReportsTheFailingWriteWithThePath) {
  const int file = open("/dev/full", O_WRONLY);
  ASSERT_GE(file, 0);
  const Failure failure = WriteAnswer(file, "/x/answer.txt", ListOf("1\n", 1), "3");
  close(file);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure.message, "write /x/answer.txt: no space left on device");
}

}  // namespace
