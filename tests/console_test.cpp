#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

// Returns two inputs that give `bytes`: one that can seek, read a piece at a time, and a socket,
// read a byte at a time.
std::array<int, 2> Inputs(const std::string& bytes) {
  const int file = memfd_create("stdin", 0);
  EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(lseek(file, 0, SEEK_SET), 0);
  int ends[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  // A writer of its own, since the socket holds less than the longest input.
  if (fork() == 0) {
    close(ends[0]);
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t written = write(ends[1], bytes.data() + at, bytes.size() - at);
      if (written <= 0) {
        _exit(0);
      }
      at += static_cast<size_t>(written);
    }
    _exit(0);
  }
  close(ends[1]);
  return {file, ends[0]};
}

const std::string kSpaces = "\u3000\u00a0 \t";  // white space of three, two and one bytes

std::string Repeated(const std::string& piece, size_t times) {
  std::string repeated;
  for (size_t i = 0; i < times; ++i) {
    repeated += piece;
  }
  return repeated;
}

TEST(ReadName, ReadsTheFirstLineAndNotAByteMoreAndTrimsIt) {
  // Whatever follows the name belongs to whoever reads the input next: a list named
  // /dev/stdin, say. White space around the name may be longer than any buffer.
  const std::string rest = std::string(10000, '7') + "\n8\n";
  struct Case {
    std::string line;
    std::string name;
  };
  const std::string longest(kMostNameBytes - 1, 'a');
  const Case cases[] = {
      {"codes.txt\n", "codes.txt"},
      {" \t" + longest + " \r\n", longest},
      {"\n", ""},
      {Repeated(kSpaces, 5000) + "a b" + Repeated(kSpaces, 5000) + "\n", "a b"},
      {longest + Repeated(kSpaces, 5000) + "\n", longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    for (const int fd : Inputs(c.line + rest)) {
      const Result<std::string> read = ReadName(fd);
      ASSERT_FALSE(read.failure) << *read.failure.message;
      EXPECT_TRUE(read.value == c.name);
      EXPECT_TRUE(Rest(fd) == rest);
      close(fd);
    }
  }
}

TEST(ReadName, FailsWithEofWhenTheInputEndsBeforeALineFeed) {
  const std::string inputs[] = {"", "codes.txt", std::string(9000, 'a'), Repeated(kSpaces, 5000)};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    for (const int fd : Inputs(input)) {
      const Result<std::string> read = ReadName(fd);
      ASSERT_TRUE(read.failure);
      EXPECT_EQ(*read.failure.message, "EOF");
      close(fd);
    }
  }
}

TEST(ReadName, CutsANameLongerThanAnyPathAndStopsReadingAHugeOne) {
  // A name of kMostNameBytes bytes or more can only fail to open: it is cut at a character's
  // end, and a line too long to hold stops being read, line feed or not.
  struct Case {
    std::string line;
    std::string name;
    bool readsToTheEnd;
  };
  const std::string longest(kMostNameBytes - 1, 'a');
  const Case cases[] = {
      {longest + "b\n", longest + "b...", true},
      {longest + "\u00e9\n", longest + "\u00e9...", true},  // a character across the cut
      {longest + "b" + std::string(5000, ' ') + "c\n", longest + "b...", true},
      {std::string(1 << 20, 'a'), std::string(kMostNameBytes, 'a') + "...", false},
      {std::string(1 << 20, '\0'), std::string(kMostNameBytes, '\0') + "...", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    for (const int fd : Inputs(c.line + "rest\n")) {
      const Result<std::string> read = ReadName(fd);
      ASSERT_FALSE(read.failure) << *read.failure.message;
      EXPECT_TRUE(read.value == c.name) << read.value.size();
      const std::string rest = Rest(fd);
      if (c.readsToTheEnd) {
        EXPECT_EQ(rest, "rest\n");
      } else {
        EXPECT_GT(rest.size(), c.line.size() / 2);
      }
      close(fd);
    }
  }
}

}  // namespace
