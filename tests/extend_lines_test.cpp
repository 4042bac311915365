#include "extend_lines.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "check_digit.h"
#include "lines.h"
#include "plain_walk.h"

namespace {

struct Walked {
  size_t lines = 0;
  bool tooLong = false;
  std::string badMessage;  // of the first line that does not check
  std::string answer;      // up to that line
  bool operator==(const Walked&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Walked& walked) {
  return out << walked.lines << " lines, too long " << walked.tooLong << ", bad \""
             << walked.badMessage << "\", " << walked.answer.size() << " bytes of answer";
}

// What the plain walk of the rules makes of `bytes`.
Walked PlainWalked(std::string_view bytes) {
  const PlainList walked = PlainWalk(bytes);
  // What the message says is CheckDigit's to tell; which line it names is the walk's.
  return {walked.lines, walked.tooLongLine != 0,
          walked.badLine ? *CheckDigit(*walked.badLine).failure.message : "", walked.answer};
}

// Memory on a cache line of its own, as a run's answer slots and its workers' memory are.
class AlignedBytes {
 public:
  explicit AlignedBytes(size_t size) : lines_((size + 63) / 64) {}
  char* data() { return lines_.data()->bytes; }

 private:
  struct alignas(64) Line {
    char bytes[64];
  };
  std::vector<Line> lines_;
};

ChunkLines ExtendStreamed(std::string_view bytes, char* out) {
  static AlignedBytes staging(kStagingBytes);
  return ExtendLinesStreamed(bytes, out, staging.data());
}

// What ExtendLines makes of `bytes`, which every other kernel must make too, and the answer
// streamed a piece at a time.
Walked Extended(std::string_view bytes) {
  struct Kernel {
    const char* name;
    ChunkLines (*extend)(std::string_view, char*);
  };
  const Kernel kernels[] = {{"the widest", ExtendLines},
                            {"the baseline", ExtendLinesBaseline},
                            {"byte by byte", ExtendLinesByteByByte},
                            {"streamed", ExtendStreamed}};
  Walked walked[std::size(kernels)];
  for (size_t k = 0; k < std::size(kernels); ++k) {
    SCOPED_TRACE(kernels[k].name);
    AlignedBytes out(AnswerRoom(bytes.size()));
    const ChunkLines extended = kernels[k].extend(bytes, out.data());
    walked[k] = {extended.lines, extended.tooLong, extended.badCharacter.message.value_or(""),
                 std::string(out.data(), extended.answerBytes)};
    EXPECT_EQ(walked[k], walked[0]);
  }
  return walked[0];
}

TEST(ExtendLines, FollowsTheRulesOnPlainAndOddLines) {
  const std::string cases[] = {
      "",
      "\n",
      "\r",
      "03600029145\r\n9638507\n12\n7",
      "1\r",
      "1\r\r\n",
      "0\r\r\n5",
      "1a\n",
      "12 \n",
      "1\xFF\n2\n",
      "\xEF\xBB\xBF"  // NOLINT(bugprone-suspicious-missing-comma): a byte order mark, then a line
      "123\n",
      "1\n2\n\t3\n4\n" + std::string(70000, '5') + "\n6\n",  // measured on after a bad line
      std::string(63, '1') + "\r\n",                         // a terminator across two blocks
      std::string(63, '1') + "\r1\n",
      std::string(127, '1') + "\r",
      // The skipped last byte ends a block, its terminator in the next one, or is examined.
      std::string(63, '1') + "x\n2\n",
      std::string(1, '\n').append(61, '1') + "x\r\n2\n",
      std::string(63, '1') + "x2\n",
      std::string(63, '1') + "x\r2\n",
      std::string(63, '1') + "x",
      std::string(65535, '1') + "\n" + std::string(65534, '2') + "\r\n3",
      std::string(65536, '1') + "\n",
      "7\n" + std::string(65535, '1') + "\r\n",
      "7\n" + std::string(65536, '1'),
      "7\n" + std::string(200000, '1'),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 70));
    EXPECT_EQ(Extended(bytes), PlainWalked(bytes));
  }
}

// Plain lines of every length from 0 to 70, so that lines and terminators fall at every place
// of a 64-byte block, past the 32 bytes summed at once, some ending in CR LF.
std::string PlainLines(std::mt19937& random) {
  std::string bytes;
  for (size_t length = 0; length <= 70; ++length) {
    for (size_t i = 0; i < length; ++i) {
      bytes += static_cast<char>('0' + random() % 10);
    }
    bytes += random() % 2 == 0 ? "\n" : "\r\n";
  }
  return bytes;
}

TEST(ExtendLines, TakesOddLinesOneAtATimeWhereverTheyStand) {
  std::mt19937 random(3);
  const std::string plain = PlainLines(random);
  ASSERT_EQ(Extended(plain), PlainWalked(plain));
  // A stray byte at each place: in an examined byte the line fails; in the skipped last byte
  // of an even line it is carried along, and the fast path must carry on after that line.
  for (size_t at = 0; at < 400; ++at) {
    // Bytes just outside '0'..'9', and digits with their top bit set, which a signed or an
    // unsigned compare may take for digits.
    for (const char stray : {'\r', '\n', 'x', ' ', '\0', '\x80', '/', ':', '\xB0', '\xB9'}) {
      std::string changed = plain;
      changed[at] = stray;
      for (const size_t length : {at + 1, at + 2, changed.size()}) {
        const std::string_view part = std::string_view(changed).substr(0, length);
        ASSERT_EQ(Extended(part), PlainWalked(part)) << at << " " << int{stray} << " " << length;
      }
    }
  }
}

TEST(ExtendLines, CarriesOnAfterManyOddLines) {
  // Every other line of even length ends in a byte only the walk accepts; the rest are plain.
  std::mt19937 random(5);
  std::string bytes;
  for (int i = 0; i < 3000; ++i) {
    const size_t length = random() % 21;
    for (size_t j = 0; j < length; ++j) {
      bytes += static_cast<char>('0' + random() % 10);
    }
    if (length % 2 == 1 && i % 2 == 0) {
      bytes += "x #"[random() % 3];
    }
    bytes += random() % 2 == 0 ? "\n" : "\r\n";
  }
  const Walked walked = PlainWalked(bytes);
  ASSERT_TRUE(walked.badMessage.empty());
  EXPECT_EQ(Extended(bytes), walked);
}

TEST(ExtendLines, TakesColumnsOfEveryWidthAndLeavesThemAtEveryBreak) {
  // Lines all of one length are taken as a column, which must stop at the first line that is
  // not one of it: another length, a stray byte anywhere in a line or its terminator, the other
  // terminator, or the end of the list.
  std::mt19937 random(7);
  for (size_t width = 1; width <= 16; ++width) {
    for (const std::string terminator : {"\n", "\r\n"}) {
      std::string column;
      for (int line = 0; line < 24; ++line) {
        for (size_t i = 0; i < width; ++i) {
          column += static_cast<char>('0' + random() % 10);
        }
        column += terminator;
      }
      SCOPED_TRACE(std::to_string(width) + (terminator.size() == 2 ? " CR LF" : " LF"));
      const std::string otherEnd = terminator.size() == 2 ? "\n" : "\r\n";
      const std::string breaks[] = {"",
                                    "7" + terminator,
                                    "x" + terminator,
                                    otherEnd,
                                    "\r",
                                    std::string(width + 1, '4') + terminator};
      for (const std::string& odd : breaks) {
        // The break at each line's start, and each byte of one line changed in turn.
        for (size_t at = 0; at <= column.size(); at += width + terminator.size()) {
          const std::string bytes = column.substr(0, at) + odd + column.substr(at);
          ASSERT_EQ(Extended(bytes), PlainWalked(bytes)) << at << " " << odd.size();
        }
      }
      const size_t middle = 10 * (width + terminator.size());
      for (size_t at = middle; at < middle + width + terminator.size(); ++at) {
        for (const char stray : {'x', '\n', '\r', '/', ':'}) {
          std::string bytes = column;
          bytes[at] = stray;
          ASSERT_EQ(Extended(bytes), PlainWalked(bytes)) << at << " " << int{stray};
          bytes.pop_back();  // the last line without its line feed
          ASSERT_EQ(Extended(bytes), PlainWalked(bytes)) << at << " " << int{stray};
        }
      }
    }
  }
}

TEST(ExtendLines, StreamsTheAnswerPieceByPieceAsTheWalkMakesIt) {
  // Short lines over many pieces of the staging memory, and lines longer than a piece, which
  // are made in place: every piece's answer must follow the last one's to the byte, whatever
  // its length leaves over, and a line that does not check or is too long must end the answer
  // where it stands, in any piece.
  std::mt19937 random(11);
  std::string lines;
  while (lines.size() < 3 * kStagingBytes) {
    const size_t length = random() % 21;
    for (size_t j = 0; j < length; ++j) {
      lines += static_cast<char>('0' + random() % 10);
    }
    lines += random() % 2 == 0 ? "\n" : "\r\n";
  }
  const std::string longLine = std::string(kStagingBytes / 2 + 7, '3') + "\n";
  const std::string longest = std::string(kMaxLineBytes - 2, '8') + "\r\n";
  const std::string tooLong = std::string(kMaxLineBytes, '9') + "\n";
  const std::string cases[] = {
      lines,
      lines + longLine + lines,
      longLine + longest + lines + longLine,
      lines + longest + "7",
      lines + "12x4\n" + lines,
      lines + lines + "5\r5\n" + longLine,
      longLine + "a\n" + lines + tooLong + lines,
      lines + tooLong,
      lines.substr(0, lines.size() - 1),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(Extended(bytes), PlainWalked(bytes));
  }
}

TEST(ExtendLines, ReadsNothingPastTheEndOfItsBytes) {
  // Lines that end where the readable memory ends, against a page no one may read: a load of a
  // block or a line past their end faults.
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* const pages = static_cast<char*>(mapped);
  ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
  const std::string cases[] = {
      "1",
      "7\n",
      "03600029145\n",
      "03600029145\r\n9638507",
      "1\n2\n3\n4\n5\n",
      std::string(31, '1') + "\n",
      std::string(40, '2') + "\n" + std::string(7, '3') + "\n",
      "12\n12x\n" + std::string(20, '4') + "\n",
      "0\r\r\n",
      std::string(100, '5') + "\n" + std::string(13, '6') + "\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 40));
    char* const at = pages + page - bytes.size();
    std::copy(bytes.begin(), bytes.end(), at);
    const std::string_view guarded(at, bytes.size());
    EXPECT_EQ(Extended(guarded), PlainWalked(bytes));
  }
  munmap(mapped, 2 * page);
}

#if defined(__x86_64__)
// Returns true when this CPU has every instruction the wide kernel is built for, as the system
// lists them.
bool CpuHasWideInstructions() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("flags")) {
      std::istringstream words(line);
      std::set<std::string> flags{std::istream_iterator<std::string>(words), {}};
      return flags.contains("avx2") && flags.contains("bmi1") && flags.contains("bmi2") &&
             flags.contains("popcnt");
    }
  }
  return false;
}

TEST(ExtendLines, TakesTheWidestKernelTheCpuHas) {
  EXPECT_STREQ(ExtendLinesKernel(), CpuHasWideInstructions() ? "avx2" : "sse2");
}
#else
TEST(ExtendLines, TakesTheWidestKernelTheCpuHas) {
  EXPECT_STREQ(ExtendLinesKernel(), "byte by byte");
}
#endif

}  // namespace
