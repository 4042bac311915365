#include "extend_codes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "check_digit.h"

namespace {

// The answer for `list` the plain way, byte by byte: a line ends at a line feed, one carriage
// return before it (or before the end) is dropped, digits weigh 3 and 1 from the left and the
// last byte of a line of even length is skipped. Sets `badLine` to the number of the first
// line holding something else, and `longLine` to the first of 65,536 bytes or more.
std::string PlainAnswer(std::string_view list, size_t& badLine, size_t& longLine) {
  std::string answer;
  badLine = 0;
  longLine = 0;
  size_t lineNumber = 0;
  for (size_t start = 0; start < list.size();) {
    ++lineNumber;
    const size_t feed = list.find('\n', start);
    const size_t end = feed == std::string_view::npos ? list.size() : feed;
    if (end - start >= 65536) {
      longLine = lineNumber;
      break;
    }
    std::string line(list.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    int sum = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      if (i % 2 == 1 && i == line.size() - 1) {
        break;
      }
      if (line[i] < '0' || line[i] > '9') {
        badLine = badLine == 0 ? lineNumber : badLine;
        break;
      }
      sum += (line[i] - '0') * (i % 2 == 0 ? 3 : 1);
    }
    answer += line + static_cast<char>('0' + (10 - sum % 10) % 10) + '\n';
    start = end + 1;
  }
  return answer;
}

// A code list, either as a regular file read twice or held in memory.
struct List {
  explicit List(const std::string& bytes, bool held) {
    file = memfd_create("codes", 0);
    EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    upcs.file = file;
    upcs.name = "codes.txt";
    upcs.size = bytes.size();
    if (held) {
      upcs.held.reset(static_cast<char*>(std::malloc(bytes.size() + 1)));
      std::memcpy(upcs.held.get(), bytes.data(), bytes.size());
    }
  }
  ~List() { close(file); }

  int file;
  CodeList upcs;
};

// Runs both passes over `bytes`; returns the answer, or the failure's message.
std::string BothPasses(const std::string& bytes, bool held, const Chunking& chunking) {
  List list(bytes, held);
  if (Failure failure = CheckCodes(list.upcs, chunking)) {
    return *failure.message;
  }
  const int answer = memfd_create("answer", 0);
  const Failure failure = WriteAnswer(list.upcs, answer, "answer.txt", chunking);
  std::string written(static_cast<size_t>(lseek(answer, 0, SEEK_CUR)), '\0');
  EXPECT_EQ(pread(answer, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  close(answer);
  return failure ? *failure.message : written;
}

// Lists whose lines cross chunk boundaries in every way: CR LF split across chunks, empty
// lines, lines of every length up to the limit, no line feed at the end.
std::vector<std::string> Lists() {
  std::mt19937 random(7);
  const auto digits = [&](size_t length) {
    std::string line;
    for (size_t i = 0; i < length; ++i) {
      line += static_cast<char>('0' + random() % 10);
    }
    return line;
  };
  std::vector<std::string> lists = {"", "\n", "\r", "7", "7\r", "\n\n\n", "1\r\n2\r\n3"};
  std::string mixed;
  for (int i = 0; i < 3000; ++i) {
    mixed += digits(random() % 21) + (random() % 2 == 0 ? "\n" : "\r\n");
  }
  lists.push_back(mixed);
  lists.push_back(mixed + "12");
  lists.push_back(digits(65535) + "\n" + digits(65534) + "\r\n" + digits(3) + "\n" + digits(65535));
  return lists;
}

TEST(Passes, GiveThePlainAnswerWhereverTheChunksEnd) {
  for (const std::string& bytes : Lists()) {
    size_t badLine = 0;
    size_t longLine = 0;
    const std::string expected = PlainAnswer(bytes, badLine, longLine);
    ASSERT_EQ(badLine, 0u);
    ASSERT_EQ(longLine, 0u);
    for (const bool held : {false, true}) {
      for (const size_t chunkBytes : {1, 2, 3, 7, 64, 4096, 100003, 512 << 10}) {
        if (!held && bytes.size() / chunkBytes > 1000) {
          continue;  // each chunk reads a window of 64 KiB: too slow, and nothing new
        }
        for (const size_t workers : {1, 3}) {
          if (workers > 1 && chunkBytes < 64) {
            continue;  // a hand-over between threads for every few bytes: slow, nothing new
          }
          SCOPED_TRACE(std::to_string(bytes.size()) + " bytes, held " + std::to_string(held) +
                       ", chunks of " + std::to_string(chunkBytes) + ", workers " +
                       std::to_string(workers));
          EXPECT_TRUE(BothPasses(bytes, held, {chunkBytes, workers}) == expected);
        }
      }
    }
  }
}

TEST(CheckCodes, ReportsALineTooLongBeforeAnyBadCharacterAndTheFirstBadCharacterFirst) {
  const std::string longest(65535, '1');
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"1\nx\n2\ny\n", "std::from_chars: parsing \"x\": invalid syntax"},
      {"12\n1A\n\xEF\xBB\xBF\n", "std::from_chars: parsing \"\\ufeff\": invalid syntax"},
      {"x\n" + longest + "1\n", "read codes.txt: line 2: token too long"},
      {"1\n2\n3\n" + longest + "\r\n" + longest + "11\n", "read codes.txt: line 4: token too long"},
      {"1\n" + longest + "\n3\n" + std::string(300000, '1') + "\n" + longest + "1",
       "read codes.txt: line 4: token too long"},
      {std::string(4 << 20, '0'), "read codes.txt: line 1: token too long"},
  };
  for (const Case& c : cases) {
    for (const size_t chunkBytes : {3, 4096, 512 << 10}) {
      SCOPED_TRACE(c.message + " in chunks of " + std::to_string(chunkBytes));
      List list(c.bytes, true);
      const Failure failure = CheckCodes(list.upcs, {chunkBytes, 3});
      ASSERT_TRUE(failure);
      EXPECT_EQ(*failure.message, c.message);
    }
  }
}

// Checks a list, then changes it before it is written.
std::string WrittenAfterAChange(const std::string& before, const std::string& after,
                                size_t chunkBytes, std::string& message) {
  List list(before, false);
  EXPECT_FALSE(CheckCodes(list.upcs, {chunkBytes, 2}));
  EXPECT_EQ(ftruncate(list.file, 0), 0);
  EXPECT_EQ(pwrite(list.file, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
  const int answer = memfd_create("answer", 0);
  const Failure failure = WriteAnswer(list.upcs, answer, "answer.txt", {chunkBytes, 2});
  message = failure ? *failure.message : "";
  std::string written(static_cast<size_t>(lseek(answer, 0, SEEK_CUR)), '\0');
  EXPECT_EQ(pread(answer, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  close(answer);
  return written;
}

TEST(WriteAnswer, NeverWritesALineThatNoLongerChecks) {
  std::string before;
  for (int i = 0; i < 30000; ++i) {
    before += "11\n";
  }
  std::string answer;
  for (int i = 0; i < 30000; ++i) {
    answer += "117\n";
  }
  std::string bad = before;
  bad.replace(80001, 2, "x3");  // line 26,668
  struct Case {
    const char* change;
    std::string after;
    size_t answerBefore;  // bytes of the answer before the changed place
  };
  const Case cases[] = {
      {"bad character", bad, 26667 * 4},
      {"longer", before + "5\n", answer.size()},
      {"shorter", before.substr(0, before.size() - 2), 29999 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    std::string message;
    const std::string written = WrittenAfterAChange(before, c.after, 4096, message);
    EXPECT_EQ(message, "read codes.txt: file changed while it was read");
    EXPECT_GT(written.size(), 0u);
    EXPECT_LE(written.size(), c.answerBefore);
    EXPECT_TRUE(written == answer.substr(0, written.size()));
  }
}

}  // namespace
