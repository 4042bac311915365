#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Returns what is left to read from `fd`.
std::string Rest(int fd) {
  std::string rest;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
    rest.append(buffer, static_cast<size_t>(got));
  }
  return rest;
}

TEST(ReadLine, ReadsTheFirstLineAndNotAByteMore) {
  // Whatever follows the name belongs to whoever reads the input next: a list named
  // /dev/stdin, say. Inputs that can seek and inputs that cannot.
  const std::string rest = std::string(10000, '7') + "\n8\n";
  const std::string lines[] = {"codes.txt\n", std::string(5000, 'a') + "\n", "\n"};
  for (const std::string& line : lines) {
    const std::string input = line + rest;
    SCOPED_TRACE(line.size());
    const int file = memfd_create("stdin", 0);
    ASSERT_EQ(write(file, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(ends[1]);
    for (const int fd : {file, ends[0]}) {
      const Result<Bytes> read = ReadLine(fd);
      ASSERT_FALSE(read.failure) << *read.failure.message;
      EXPECT_TRUE(read.value.view() == line);
      EXPECT_TRUE(Rest(fd) == rest);
      close(fd);
    }
  }
}

TEST(ReadLine, FailsWithEofWhenTheInputEndsBeforeALineFeed) {
  const std::string inputs[] = {"", "codes.txt", std::string(9000, 'a')};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    const int file = memfd_create("stdin", 0);
    ASSERT_EQ(write(file, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    const Result<Bytes> read = ReadLine(file);
    ASSERT_TRUE(read.failure);
    EXPECT_EQ(*read.failure.message, "EOF");
    close(file);
  }
}

}  // namespace
