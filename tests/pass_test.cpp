#include "pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <string>
#include <thread>

#include "check_digit.h"
#include "plain_walk.h"

namespace {

// A code list held in a regular file, or fed through a pipe by a thread of its own.
class List {
 public:
  List(const std::string& bytes, bool piped) {
    if (!piped) {
      file_ = memfd_create("codes", 0);
      EXPECT_EQ(write(file_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    } else {
      // The reader may stop early; the writer must then see an error, not be killed.
      signal(SIGPIPE, SIG_IGN);
      int ends[2];
      EXPECT_EQ(pipe(ends), 0);
      file_ = ends[0];
      writer_ = std::thread([bytes, end = ends[1]] {
        for (std::string_view rest = bytes; !rest.empty();) {
          const ssize_t written = write(end, rest.data(), std::min<size_t>(rest.size(), 5000));
          if (written <= 0) {
            break;
          }
          rest.remove_prefix(static_cast<size_t>(written));
        }
        close(end);
      });
    }
    Result<CodeList> opened = CodeListOf(file_, "codes.txt");
    EXPECT_FALSE(opened.failure);
    list = std::move(opened.value);
  }
  ~List() {
    close(file_);
    if (writer_.joinable()) {
      writer_.join();
    }
  }

  CodeList list;

 private:
  int file_ = -1;
  std::thread writer_;
};

// Runs the pass over `list`; returns the answer written, or the first failure's message.
std::string Extended(CodeList& list, const Chunking& chunking) {
  Result<Pass> pass = PreparePass(list, chunking);
  EXPECT_FALSE(pass.failure);
  const int answer = memfd_create("answer", 0);
  PassOutcome outcome = ExtendCodes(list, pass.value, answer, "answer.txt");
  std::string written(static_cast<size_t>(lseek(answer, 0, SEEK_CUR)), '\0');
  EXPECT_EQ(pread(answer, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  close(answer);
  for (const Failure* failure : {&outcome.listFailure, &outcome.badLine, &outcome.writeFailure}) {
    if (*failure) {
      return *failure->message;
    }
  }
  return written;
}

// What the plain walk says the pass must give.
std::string Expected(const std::string& bytes) {
  const PlainList walked = PlainWalk(bytes);
  if (walked.tooLongLine != 0) {
    return "read codes.txt: line " + std::to_string(walked.tooLongLine) + ": token too long";
  }
  if (walked.badLine) {
    return *CheckDigit(*walked.badLine).failure.message;
  }
  return walked.answer;
}

// Lists whose lines cross chunk boundaries in every way: CR LF split across chunks, empty
// lines, lines of every length up to the limit and past it, no line feed at the end.
std::vector<std::string> Lists() {
  std::mt19937 random(7);
  const auto digits = [&](size_t length) {
    std::string line;
    for (size_t i = 0; i < length; ++i) {
      line += static_cast<char>('0' + random() % 10);
    }
    return line;
  };
  const std::string longest(65535, '1');
  std::vector<std::string> lists = {"", "\n", "\r", "7", "7\r", "\n\n\n", "1\r\n2\r\n3"};
  std::string mixed;
  for (int i = 0; i < 3000; ++i) {
    mixed += digits(random() % 21) + (random() % 2 == 0 ? "\n" : "\r\n");
  }
  lists.push_back(mixed);
  lists.push_back(mixed + "12");
  lists.push_back(digits(65535) + "\n" + digits(65534) + "\r\n" + digits(3) + "\n" + digits(65535));
  // Read in order, a line's length counts from the last line feed of what came before it.
  lists.push_back("1\n" + digits(40000) + "\n" + digits(40001) + "\n" + std::string(200000, '\n'));
  // Which failure wins: a line too long anywhere, before it the first bad character.
  lists.push_back("1\nx\n2\ny\n");
  lists.push_back("12\n1A\n\xEF\xBB\xBF\n");
  lists.push_back("x\n" + longest + "1\n");
  lists.push_back("1\n2\n3\n" + longest + "\r\n" + longest + "11\n");
  lists.push_back("1\n" + longest + "\n3\n" + std::string(300000, '1') + "\n" + longest + "1");
  lists.push_back(std::string(1 << 20, '0'));
  return lists;
}

TEST(ExtendCodes, GivesWhatThePlainWalkGivesWhereverTheChunksEnd) {
  for (const std::string& bytes : Lists()) {
    const std::string expected = Expected(bytes);
    for (const bool piped : {false, true}) {
      for (const size_t chunkBytes : {1, 2, 3, 7, 64, 4096, 100003, 256 << 10}) {
        // Each chunk is a hand-over between threads, and a file's reads 64 KiB past its end:
        // a few thousand chunks a list show every kind of edge.
        if (bytes.size() / chunkBytes > 2000) {
          continue;
        }
        for (const size_t workers : {1, 3}) {
          SCOPED_TRACE(std::to_string(bytes.size()) + " bytes, piped " + std::to_string(piped) +
                       ", chunks of " + std::to_string(chunkBytes) + ", workers " +
                       std::to_string(workers));
          List list(bytes, piped);
          EXPECT_TRUE(Extended(list.list, {chunkBytes, workers}) == expected);
        }
      }
    }
  }
}

TEST(ExtendCodes, TakesTheListAsLongAsReadingFindsIt) {
  // A file's size only plans the run: a file of /sys states a page and holds a few bytes, and a
  // list may grow before it is read.
  std::string bytes;
  for (int i = 0; i < 20000; ++i) {
    bytes += std::to_string(10000000000LL + i * 7919LL) + "\n";
  }
  for (const std::uint64_t plannedSize : {std::uint64_t{1}, std::uint64_t{1} << 40}) {
    for (const size_t workers : {1, 3}) {
      SCOPED_TRACE(std::to_string(plannedSize) + " bytes planned, workers " +
                   std::to_string(workers));
      List list(bytes, false);
      list.list.plannedSize = plannedSize;
      EXPECT_TRUE(Extended(list.list, {4096, workers}) == PlainWalk(bytes).answer);
    }
  }
}

TEST(ExtendCodes, ChecksEveryLineAfterAWriteFails) {
  // The answer goes to a descriptor that takes no writes: the write fails, and a bad line
  // later in the list still wins.
  std::string bytes;
  for (int i = 0; i < 50000; ++i) {
    bytes += "03600029145\n";
  }
  for (const bool bad : {false, true}) {
    SCOPED_TRACE(bad);
    List list(bytes + (bad ? "x\n" : ""), false);
    Result<Pass> pass = PreparePass(list.list, {4096, 3});
    ASSERT_FALSE(pass.failure);
    const int unwritable = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(unwritable, 0);
    PassOutcome outcome = ExtendCodes(list.list, pass.value, unwritable, "answer.txt");
    close(unwritable);
    EXPECT_FALSE(outcome.listFailure);
    EXPECT_EQ(outcome.writeFailure.message, "write answer.txt: bad file descriptor");
    EXPECT_EQ(outcome.badLine.message,
              bad ? CheckDigit("x").failure.message : std::optional<std::string>());
  }
}

}  // namespace
