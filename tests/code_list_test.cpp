#include "code_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> Lines(std::string_view bytes) {
  std::vector<std::string> lines;
  for (std::string_view rest = bytes; !rest.empty();) {
    const SplitLine split = SplitFirstLine(rest);
    lines.emplace_back(split.line);
    rest = split.rest;
  }
  return lines;
}

TEST(SplitFirstLine, EndsLinesAtLineFeedsAndDropsOneCarriageReturn) {
  using Strings = std::vector<std::string>;
  struct Case {
    std::string bytes;
    Strings lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"a\n\r", {"a", ""}},
      {"a\r", {"a"}},
      {"\xEF\xBB\xBF"
       "a\n",
       {"\xEF\xBB\xBF"
        "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Lines(c.bytes), c.lines);
  }
}

// Feeds `bytes` through a pipe in pieces of `piece` bytes, so that lines cross reads.
Result<Buffer> ReadThroughPipe(const std::string& bytes, size_t piece) {
  // The reader may stop early; the writer must then see an error, not be killed.
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const std::string_view part = std::string_view(bytes).substr(at, piece);
      if (write(ends[1], part.data(), part.size()) != static_cast<ssize_t>(part.size())) {
        break;
      }
    }
    close(ends[1]);
  });
  Result<Buffer> list = ReadCodeList(ends[0], "codes.txt");
  close(ends[0]);
  writer.join();
  return list;
}

TEST(ReadCodeList, ReadsEveryByteOfLinesThatFit) {
  const std::string longest(kMaxLineBytes - 1, '1');
  const std::string cases[] = {
      "",
      "1\n\n3",
      std::string(5000000, '\n'),  // grows the buffer several times
      longest + "\n" + longest + "\n\n" + longest,
      longest + "\n" + std::string(kMaxLineBytes - 2, '2') + "\r\n",
  };
  for (const std::string& bytes : cases) {
    for (const size_t piece : {size_t{1000}, size_t{65536}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(bytes.size()) + " bytes in pieces of " + std::to_string(piece));
      Result<Buffer> list = ReadThroughPipe(bytes, piece);
      ASSERT_FALSE(list.failure) << *list.failure.message;
      EXPECT_TRUE(list.value.bytes() == bytes);
    }
  }
}

TEST(ReadCodeList, StopsAtTheFirstLineOfTheLimitOrLonger) {
  const std::string line(kMaxLineBytes - 1, '1');
  struct Case {
    std::string bytes;
    size_t lineNumber;
  };
  const Case cases[] = {
      {line + "1", 1},
      {line + "1\n", 1},
      {line + "\r\n", 1},
      {"\n" + line + "\n1\n" + line + "11", 4},
      {std::string(10 * kMaxLineBytes, '1'), 1},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes in pieces of " + std::to_string(piece));
      Result<Buffer> list = ReadThroughPipe(c.bytes, piece);
      ASSERT_TRUE(list.failure);
      EXPECT_EQ(*list.failure.message,
                "read codes.txt: line " + std::to_string(c.lineNumber) + ": token too long");
    }
  }
}

TEST(ReadCodeList, ReportsAReadFailureWithTheName) {
  Result<Buffer> list = ReadCodeList(-1, "codes.txt");
  ASSERT_TRUE(list.failure);
  EXPECT_EQ(*list.failure.message, "read codes.txt: bad file descriptor");
}

}  // namespace
