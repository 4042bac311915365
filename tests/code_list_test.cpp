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

// Returns a regular file holding `bytes`, open for reading.
int FileWith(const std::string& bytes) {
  const int file = memfd_create("codes", 0);
  EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return file;
}

// Reads every chunk of `list` in turn on this thread, as one worker would, and returns the
// lines they own, joined, with how many chunks it took; stops at the chunk that ends the list.
struct Read {
  std::string lines;
  size_t chunks = 0;
  Chunk last;
};

Read ReadAll(CodeList& list, size_t chunkBytes) {
  Read read;
  std::string buffer(ChunkBufferBytes(chunkBytes), '\0');
  for (std::uint64_t chunk = 0;; ++chunk) {
    Chunk got = ReadChunk(list, chunk, chunkBytes, buffer.data());
    EXPECT_FALSE(got.failure) << *got.failure.message;
    EXPECT_EQ(got.start, read.lines.size());
    // Each chunk's lines end with a line feed, but for the last chunk's.
    EXPECT_TRUE(got.listEnds || got.lines.empty() || got.lines.back() == '\n');
    read.lines += got.lines;
    ++read.chunks;
    if (got.listEnds) {
      read.last = std::move(got);
      return read;
    }
  }
}

// Feeds `bytes` through a pipe in pieces of `piece` bytes and reads it as a code list.
Read ThroughPipe(const std::string& bytes, size_t piece, size_t chunkBytes) {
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
  EXPECT_FALSE(list.failure);
  EXPECT_TRUE(list.value.stream);
  Read read = ReadAll(list.value, chunkBytes);
  close(ends[0]);
  writer.join();
  return read;
}

TEST(ReadChunk, ReadsAListThatIsNoFileInOrderOnce) {
  const std::string longest(kMaxLineBytes - 1, '1');
  const std::string cases[] = {
      "",
      "1\n\n3",
      std::string(300000, '\n'),
      longest + "\n" + longest + "\n\n" + longest,
      longest + "\n" + std::string(kMaxLineBytes - 2, '2') + "\r\n",
  };
  for (const std::string& bytes : cases) {
    for (const size_t piece : {size_t{1000}, kMaxLineBytes, size_t{1} << 20}) {
      for (const size_t chunkBytes : {size_t{7}, size_t{4096}, size_t{128} << 10}) {
        if (bytes.size() / chunkBytes > 2000) {
          continue;  // a few thousand chunks a list show every kind of edge
        }
        SCOPED_TRACE(std::to_string(bytes.size()) + " bytes in pieces of " + std::to_string(piece) +
                     ", chunks of " + std::to_string(chunkBytes));
        const Read read = ThroughPipe(bytes, piece, chunkBytes);
        EXPECT_TRUE(read.lines == bytes);
      }
    }
  }
}

TEST(ReadChunk, StopsReadingInOrderOnceALineIsCertainToBeTooLong) {
  const std::string line(kMaxLineBytes, '1');
  const std::string more(4 * kMaxLineBytes, '\n');  // never to be read
  for (const std::string& bytes : {line + "\n2\n" + more, "1\n" + line + line + more,
                                   "1\n" + std::string(10 * kMaxLineBytes, '1')}) {
    SCOPED_TRACE(bytes.size());
    const Read read = ThroughPipe(bytes, 1000, 4096);
    EXPECT_LT(read.lines.size(), bytes.size() - kMaxLineBytes);
    EXPECT_TRUE(read.lines == bytes.substr(0, read.lines.size()));
    // The last chunk holds the whole of the first line too long, for the walk to measure.
    const size_t start = bytes.find('1', bytes.starts_with("1\n") ? 2 : 0);
    EXPECT_GE(read.lines.size(), start + kMaxLineBytes);
  }
}

TEST(ReadChunk, GivesEachChunkOfAFileTheLinesThatStartInIt) {
  const std::string bytes = "0123456789\n1\n\n" + std::string(kMaxLineBytes + 100, '2') + "\n3";
  struct Case {
    std::uint64_t chunk;
    size_t chunkBytes;
    std::string lines;
    bool listEnds;
  };
  const Case cases[] = {
      {0, 4, "0123456789\n", false},  // the last line runs past the chunk to its line feed
      {1, 4, "", false},              // no line starts in it
      {2, 4, "1\n", false},           // a line that starts at its last byte
      // A line too long is read no further than the longest line past the chunk.
      {3, 4, bytes.substr(13, 16 + kMaxLineBytes - 13), false},
      {0, 100, bytes.substr(0, 100 + kMaxLineBytes), false},
      {0, bytes.size(), bytes, true},
      {1, bytes.size() - 1, "3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunk) + " of " + std::to_string(c.chunkBytes));
    const int file = FileWith(bytes);
    Result<CodeList> list = CodeListOf(file, "codes.txt");
    ASSERT_FALSE(list.failure);
    EXPECT_FALSE(list.value.stream);
    std::string buffer(ChunkBufferBytes(c.chunkBytes), '\0');
    const Chunk chunk = ReadChunk(list.value, c.chunk, c.chunkBytes, buffer.data());
    ASSERT_FALSE(chunk.failure) << *chunk.failure.message;
    EXPECT_TRUE(chunk.lines == c.lines) << chunk.lines.size() << " bytes";
    EXPECT_EQ(chunk.listEnds, c.listEnds);
    close(file);
  }
}

TEST(ReadChunk, ReadsEveryByteOfAFileOnceWhateverTheChunks) {
  std::string bytes;
  while (bytes.size() < 3 * kMaxLineBytes) {
    bytes += "123456789\n";
  }
  bytes += "12";
  for (const size_t chunkBytes : {size_t{1}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(chunkBytes);
    const int file = FileWith(bytes);
    Result<CodeList> list = CodeListOf(file, "codes.txt");
    const Read read = ReadAll(list.value, chunkBytes);
    EXPECT_TRUE(read.lines == bytes);
    close(file);
  }
}

TEST(CodeListOf, ReportsAReadFailureWithTheName) {
  const Result<CodeList> list = CodeListOf(-1, "codes.txt");
  ASSERT_TRUE(list.failure);
  EXPECT_EQ(*list.failure.message, "read codes.txt: bad file descriptor");
}

TEST(ReadChunk, ReportsAReadFailureWithTheName) {
  const int file = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Result<CodeList> list = CodeListOf(file, "codes.txt");
  std::string buffer(ChunkBufferBytes(4096), '\0');
  const Chunk chunk = ReadChunk(list.value, 0, 4096, buffer.data());
  ASSERT_TRUE(chunk.failure);
  EXPECT_EQ(*chunk.failure.message, "read codes.txt: is a directory");
  EXPECT_TRUE(chunk.listEnds);
  close(file);
}

}  // namespace
