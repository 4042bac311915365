#include "code_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "lines.h"

namespace {

// Feeds `bytes` through a pipe in pieces of `piece` bytes and reads it as a code list.
Result<CodeList> ReadThroughPipe(const std::string& bytes, size_t piece) {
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
  Result<CodeList> list = CodeListOf(ends[0], "codes.txt");
  close(ends[0]);
  writer.join();
  return list;
}

std::string Held(const CodeList& list) {
  return list.held ? std::string(list.held.view()) : "<not held>";
}

TEST(CodeListOf, HoldsAListThatCannotBeReadTwice) {
  const std::string longest(kMaxLineBytes - 1, '1');
  const std::string cases[] = {
      "",
      "1\n\n3",
      std::string(3000000, '\n'),  // grows the memory several times
      longest + "\n" + longest + "\n\n" + longest,
      longest + "\n" + std::string(kMaxLineBytes - 2, '2') + "\r\n",
  };
  for (const std::string& bytes : cases) {
    for (const size_t piece : {size_t{1000}, kMaxLineBytes, size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(bytes.size()) + " bytes in pieces of " + std::to_string(piece));
      const Result<CodeList> list = ReadThroughPipe(bytes, piece);
      ASSERT_FALSE(list.failure) << *list.failure.message;
      EXPECT_TRUE(Held(list.value) == bytes);
    }
  }
}

TEST(CodeListOf, StopsReadingOnceALineIsCertainToBeTooLong) {
  const std::string line(kMaxLineBytes, '1');
  // What is held still shows the whole of the first line too long.
  const std::string more(4 * kMaxLineBytes, '\n');  // never to be read
  for (const std::string& bytes : {line + "\n2\n" + more, "1\n" + line + line + more,
                                   "1\n" + std::string(10 * kMaxLineBytes, '1')}) {
    SCOPED_TRACE(bytes.size());
    const Result<CodeList> list = ReadThroughPipe(bytes, 1000);
    ASSERT_FALSE(list.failure);
    EXPECT_LT(list.value.held.size(), bytes.size());
    const std::string held = Held(list.value);
    EXPECT_TRUE(held == bytes.substr(0, held.size()));
    const size_t start = bytes.find('1', bytes.starts_with("1\n") ? 2 : 0);
    EXPECT_GE(held.size(), start + kMaxLineBytes);
  }
}

// Returns a regular file holding `bytes`, open for reading.
int FileWith(const std::string& bytes) {
  const int file = memfd_create("codes", 0);
  EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return file;
}

TEST(ReadWindow, GivesEachChunkTheByteBeforeItAndTheLongestLineAfterIt) {
  const std::string bytes = "0123456789" + std::string(kMaxLineBytes + 100, 'x');
  const int file = FileWith(bytes);
  Result<CodeList> list = CodeListOf(file, "codes.txt");
  ASSERT_FALSE(list.failure);
  EXPECT_FALSE(list.value.held);
  const size_t chunkBytes = 4;
  std::string buffer(WindowBytes(chunkBytes), '\0');
  for (const size_t start : {size_t{0}, size_t{4}, size_t{8}, bytes.size() - 2}) {
    SCOPED_TRACE(start);
    const Result<Window> window = ReadWindow(list.value, start, chunkBytes, buffer.data());
    ASSERT_FALSE(window.failure) << *window.failure.message;
    const size_t from = start == 0 ? 0 : start - 1;
    const size_t to = std::min(start + chunkBytes + kMaxLineBytes, bytes.size());
    EXPECT_TRUE(window.value.bytes == bytes.substr(from, to - from));
    EXPECT_EQ(window.value.from, from);
    EXPECT_EQ(window.value.listEnds, to == bytes.size());
  }
  close(file);
}

TEST(ReadWindow, StopsSoonAfterTheLineFeedThatEndsTheChunksLastLine) {
  std::string bytes;
  while (bytes.size() < 3 * kMaxLineBytes) {
    bytes += "123456789\n";
  }
  const int file = FileWith(bytes);
  Result<CodeList> list = CodeListOf(file, "codes.txt");
  const size_t chunkBytes = 1000;
  std::string buffer(WindowBytes(chunkBytes), '\0');
  const Result<Window> window = ReadWindow(list.value, 3000, chunkBytes, buffer.data());
  ASSERT_FALSE(window.failure);
  EXPECT_GT(window.value.bytes.size(), chunkBytes + 10);
  EXPECT_LT(window.value.bytes.size(), chunkBytes + kMaxLineBytes);
  EXPECT_TRUE(window.value.bytes == bytes.substr(2999, window.value.bytes.size()));
  EXPECT_FALSE(window.value.listEnds);
  close(file);
}

TEST(ReadAgain, ReportsAFileThatGrewOrShrankSinceItWasFirstRead) {
  const std::string bytes = "1\n2\n3\n";
  struct Case {
    off_t newSize;
    std::uint64_t to;
    bool listEnds;
  };
  const Case cases[] = {{4, 6, true}, {7, 6, true}, {1000000, 6, true}, {4, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newSize);
    const int file = FileWith(bytes);
    Result<CodeList> list = CodeListOf(file, "codes.txt");
    ASSERT_EQ(ftruncate(file, c.newSize), 0);
    std::string buffer(8, '\0');
    const Result<std::string_view> again =
        ReadAgain(list.value, 2, c.to, c.listEnds, buffer.data());
    ASSERT_TRUE(again.failure);
    EXPECT_EQ(*again.failure.message, "read codes.txt: file changed while it was read");
    close(file);
  }
  const int file = FileWith(bytes);
  Result<CodeList> list = CodeListOf(file, "codes.txt");
  std::string buffer(8, '\0');
  EXPECT_TRUE(ReadAgain(list.value, 2, 6, true, buffer.data()).value == "2\n3\n");
  close(file);
}

TEST(CodeListOf, ReportsAReadFailureWithTheName) {
  const Result<CodeList> list = CodeListOf(-1, "codes.txt");
  ASSERT_TRUE(list.failure);
  EXPECT_EQ(*list.failure.message, "read codes.txt: bad file descriptor");
}

}  // namespace
