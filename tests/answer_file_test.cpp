/*
 * Runs WriteAnswer on real descriptors: a scratch file, read back to compare bytes, and a device
 * that refuses writes, for the error text.
 */
#include "answer_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes the answer to a scratch file and returns what the file holds.
std::string Written(const std::string& answer, size_t blockBytes) {
  char name[] = "/tmp/checkdigit-answer-XXXXXX";
  const int file = mkstemp(name);
  EXPECT_FALSE(WriteAnswer(file, name, answer, blockBytes));
  std::string bytes(1 << 16, '\0');
  // pread takes its own offset, so it reads from the start wherever the writing left the file
  // position.
  const ssize_t got = pread(file, bytes.data(), bytes.size(), 0);
  close(file);
  std::remove(name);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

TEST(WriteAnswer, WritesTheSameBytesWhateverTheBlockSize) {
  const std::string answer = "1a\n22b\nc\n333d\n4444e\n55555f\n";
  // The answer has 27 bytes, so blocks run from 1 byte to 28, one more than the whole.
  for (size_t blockBytes = 1; blockBytes <= answer.size() + 1; ++blockBytes) {
    SCOPED_TRACE(blockBytes);
    EXPECT_EQ(Written(answer, blockBytes), answer);
  }
}

TEST(WriteAnswer, ReportsTheFailingWriteWithThePath) {
  // Linux fails writes to /dev/full with ENOSPC; the message names the path passed in, not this
  // one.
  const int file = open("/dev/full", O_WRONLY);
  ASSERT_GE(file, 0);
  const Failure failure = WriteAnswer(file, "/x/answer.txt", "13\n");
  close(file);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure.message, "write /x/answer.txt: no space left on device");
}

}  // namespace
