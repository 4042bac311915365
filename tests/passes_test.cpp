#include "passes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// The answer for `list` the plain way, byte by byte: a line ends at a line feed, one carriage
// return before it (or before the end) is dropped, digits weigh 3 and 1 from the left and the
// last byte of a line of even length is skipped. Lists here hold digits only.
std::string PlainAnswer(std::string_view list) {
  std::string answer;
  for (size_t start = 0; start < list.size();) {
    const size_t feed = list.find('\n', start);
    const size_t end = feed == std::string_view::npos ? list.size() : feed;
    std::string line(list.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    int sum = 0;
    for (size_t i = 0; i < line.size() && !(i % 2 == 1 && i + 1 == line.size()); ++i) {
      sum += (line[i] - '0') * (i % 2 == 0 ? 3 : 1);
    }
    answer += line + static_cast<char>('0' + (10 - sum % 10) % 10) + '\n';
    start = end + 1;
  }
  return answer;
}

// A code list, either as a regular file read twice or held in memory as a pipe leaves it.
struct List {
  List(const std::string& bytes, bool held) {
    file = memfd_create("codes", 0);
    EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    Result<CodeList> opened = CodeListOf(file, "codes.txt");
    EXPECT_FALSE(opened.failure);
    upcs = std::move(opened.value);
    if (held) {
      EXPECT_TRUE(upcs.held.Reserve(bytes.size() + 1));
      std::memcpy(upcs.held.data(), bytes.data(), bytes.size());
      upcs.held.Resize(bytes.size());
    }
  }
  ~List() { close(file); }

  int file;
  CodeList upcs;
};

// Returns what `answer` holds.
std::string Contents(int answer) {
  std::string written(static_cast<size_t>(lseek(answer, 0, SEEK_CUR)), '\0');
  EXPECT_EQ(pread(answer, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  return written;
}

// Runs both passes over `list`; returns the answer, or the failure's message.
std::string BothPasses(const CodeList& list, const Chunking& chunking) {
  Result<Passes> passes = PreparePasses(list, chunking);
  EXPECT_FALSE(passes.failure);
  Result<CheckedLines> checked = CheckCodes(list, passes.value);
  if (checked.failure) {
    return *checked.failure.message;
  }
  const int answer = memfd_create("answer", 0);
  const Failure failure = WriteAnswer(checked.value, list, passes.value, answer, "answer.txt");
  const std::string written = Contents(answer);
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
    const std::string expected = PlainAnswer(bytes);
    for (const bool held : {false, true}) {
      for (const size_t chunkBytes : {1, 2, 3, 7, 64, 4096, 100003, 256 << 10}) {
        if (!held && bytes.size() / chunkBytes > 1000) {
          continue;  // each chunk reads a window of 64 KiB: too slow, and nothing new
        }
        for (const size_t workers : {1, 3}) {
          SCOPED_TRACE(std::to_string(bytes.size()) + " bytes, held " + std::to_string(held) +
                       ", chunks of " + std::to_string(chunkBytes) + ", workers " +
                       std::to_string(workers));
          const List list(bytes, held);
          EXPECT_TRUE(BothPasses(list.upcs, {chunkBytes, workers}) == expected);
        }
      }
    }
  }
}

TEST(Passes, TakeTheListAsLongAsReadingFindsIt) {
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
      list.upcs.plannedSize = plannedSize;
      EXPECT_TRUE(BothPasses(list.upcs, {4096, workers}) == PlainAnswer(bytes));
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
    for (const bool held : {false, true}) {
      for (const size_t chunkBytes : {3, 4096, 256 << 10}) {
        if (!held && c.bytes.size() / chunkBytes > 1000) {
          continue;
        }
        SCOPED_TRACE(c.message + " in chunks of " + std::to_string(chunkBytes) + ", held " +
                     std::to_string(held));
        const List list(c.bytes, held);
        Result<Passes> passes = PreparePasses(list.upcs, {chunkBytes, 3});
        const Result<CheckedLines> checked = CheckCodes(list.upcs, passes.value);
        ASSERT_TRUE(checked.failure);
        EXPECT_EQ(*checked.failure.message, c.message);
      }
    }
  }
}

TEST(WriteAnswer, WritesOnlyBytesThatPassOneChecked) {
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
  std::string same = before;
  same.replace(80001, 2, "33");  // still plain, and the same length
  struct Case {
    const char* change;
    std::string after;
    size_t answerBefore;  // bytes of the answer before the changed place
  };
  const Case cases[] = {
      {"bad character", bad, 26667 * 4},
      {"other digits", same, 26667 * 4},
      {"longer", before + "5\n", answer.size()},
      {"shorter", before.substr(0, before.size() - 2), 29999 * 4},
  };
  for (const Case& c : cases) {
    for (const size_t workers : {1, 2}) {
      SCOPED_TRACE(std::string(c.change) + ", workers " + std::to_string(workers));
      List list(before, false);
      Result<Passes> passes = PreparePasses(list.upcs, {4096, workers});
      const Result<CheckedLines> checked = CheckCodes(list.upcs, passes.value);
      ASSERT_FALSE(checked.failure);
      ASSERT_EQ(ftruncate(list.file, 0), 0);
      ASSERT_EQ(pwrite(list.file, c.after.data(), c.after.size(), 0),
                static_cast<ssize_t>(c.after.size()));
      const int file = memfd_create("answer", 0);
      const Failure failure = WriteAnswer(checked.value, list.upcs, passes.value, file, "a");
      const std::string written = Contents(file);
      close(file);
      ASSERT_TRUE(failure);
      EXPECT_EQ(*failure.message, "read codes.txt: file changed while it was read");
      EXPECT_GT(written.size(), 0u);
      EXPECT_LE(written.size(), c.answerBefore);
      EXPECT_TRUE(written == answer.substr(0, written.size()));
    }
  }
}

}  // namespace
