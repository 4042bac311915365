// Reading, splitting and extending a code list in chunks small enough that short inputs cross
// many of them, and trimming a name, on arbitrary bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "check_digit.h"
#include "code_list.h"
#include "extend_lines.h"
#include "passes.h"
#include "trim.h"
#include "utf8.h"

namespace {

void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

bool IsSpace(std::string_view text) {
  const Rune rune = DecodeRune(text);
  return TrimSpace(text.substr(0, rune.size)).empty();
}

void CheckTrim(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  Require(trimmed.data() >= text.data() &&
          trimmed.data() + trimmed.size() <= text.data() + text.size());
  if (!trimmed.empty()) {
    Require(!IsSpace(trimmed));
    Require(TrimSpace(trimmed.substr(trimmed.size() - DecodeLastRune(trimmed).size)).size() > 0);
  }
  // What was cut from the front is white space, character by character.
  for (std::string_view cut = text.substr(0, static_cast<size_t>(trimmed.data() - text.data()));
       !cut.empty(); cut.remove_prefix(DecodeRune(cut).size)) {
    Require(IsSpace(cut));
  }
}

// What the list should give, worked out the plain way, one byte at a time.
struct Expected {
  std::string answer;    // up to the first bad line
  std::string badLine;   // the first line with an examined byte that is not a digit
  size_t longLine = 0;   // the number of the first line of 65,536 bytes or more
  size_t longStart = 0;  // where it starts
  bool bad = false;
};

Expected Plain(std::string_view list) {
  Expected expected;
  size_t lineNumber = 0;
  for (size_t start = 0; start < list.size();) {
    ++lineNumber;
    const size_t feed = list.find('\n', start);
    const size_t end = feed == std::string_view::npos ? list.size() : feed;
    if (end - start >= 65536) {
      expected.longLine = lineNumber;
      expected.longStart = start;
      return expected;
    }
    std::string line(list.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    int sum = 0;
    for (size_t i = 0; i < line.size() && !(i % 2 == 1 && i == line.size() - 1); ++i) {
      if (line[i] < '0' || line[i] > '9') {
        if (!expected.bad) {
          expected.bad = true;
          expected.badLine = line;
        }
        break;
      }
      sum += (line[i] - '0') * (i % 2 == 0 ? 3 : 1);
    }
    if (!expected.bad) {
      expected.answer += line + static_cast<char>('0' + (10 - sum % 10) % 10) + '\n';
    }
    start = end + 1;
  }
  return expected;
}

// Runs both passes over `list` and requires what Plain says.
void CheckPasses(const CodeList& list, const Expected& expected, const Chunking& chunking) {
  Result<Passes> passes = PreparePasses(list, chunking);
  Require(!passes.failure);
  Result<CheckedLines> checked = CheckCodes(list, passes.value);
  if (expected.longLine != 0) {
    Require(checked.failure && *checked.failure.message == "read codes.txt: line " +
                                                               std::to_string(expected.longLine) +
                                                               ": token too long");
    return;
  }
  if (expected.bad) {
    Require(checked.failure &&
            checked.failure.message == CheckDigit(expected.badLine).failure.message);
    return;
  }
  Require(!checked.failure);
  const int answer = memfd_create("answer", 0);
  Require(answer >= 0 && !WriteAnswer(checked.value, list, passes.value, answer, "answer.txt"));
  std::string written(expected.answer.size() + 1, '\0');
  Require(pread(answer, written.data(), written.size(), 0) ==
          static_cast<ssize_t>(expected.answer.size()));
  close(answer);
  written.pop_back();
  Require(written == expected.answer);
}

// Reads `list` through a pipe, as a list that cannot be read twice.
CodeList ThroughPipe(std::string_view list) {
  int ends[2];
  Require(pipe(ends) == 0);
  std::thread writer([&] {
    // The reader stops early on a line too long; the writer then only sees an error.
    for (std::string_view rest = list; !rest.empty();) {
      const ssize_t written = write(ends[1], rest.data(), std::min<size_t>(rest.size(), 4096));
      if (written <= 0) {
        break;
      }
      rest.remove_prefix(static_cast<size_t>(written));
    }
    close(ends[1]);
  });
  Result<CodeList> piped = CodeListOf(ends[0], "codes.txt");
  writer.join();
  close(ends[0]);
  Require(!piped.failure);
  return std::move(piped.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  signal(SIGPIPE, SIG_IGN);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckTrim(input);
  if (size == 0) {
    return 0;
  }
  // The first byte picks the chunk size; the rest is the list. Chunks are kept to a few
  // thousand, which is where the time of a long input would go.
  static constexpr size_t kChunkBytes[] = {1, 2, 3, 5, 8, 13, 64, 4096};
  const std::string_view list = input.substr(1);
  const size_t chunkBytes = std::max(kChunkBytes[data[0] % 8], list.size() / 2048 + 1);
  // Threads hand over every chunk: they are kept for lists of a few chunks.
  const size_t workers = data[0] / 8 % 2 == 1 && list.size() / chunkBytes < 64 ? 2 : 1;
  const Expected expected = Plain(list);

  // The fast path on the whole list at once, odd lines and all, on the widest instructions this
  // CPU has and on the baseline.
  for (const auto extend : {ExtendLines, ExtendLinesBaseline}) {
    std::string out(AnswerRoom(list.size()), '\0');
    const ChunkLines lines = extend(list, out.data());
    Require(lines.tooLong == (expected.longLine != 0));
    Require(lines.badCharacter.message ==
            (expected.bad ? CheckDigit(expected.badLine).failure.message : std::nullopt));
    Require(out.substr(0, lines.answerBytes) == expected.answer);
  }

  // Held in memory, as a pipe leaves it: read no further than a line certain to be too long.
  const CodeList piped = ThroughPipe(list);
  const std::string_view held = piped.held.view();
  Require(held == list.substr(0, held.size()));
  Require(expected.longLine != 0 ? held.size() >= expected.longStart + 65536
                                 : held.size() == list.size());
  CheckPasses(piped, expected, {chunkBytes, workers});

  // A regular file, read twice; each chunk reads 64 KiB past its end, so the chunks are kept
  // few.
  const int file = memfd_create("codes", 0);
  Require(file >= 0 && write(file, list.data(), list.size()) == static_cast<ssize_t>(list.size()));
  Result<CodeList> opened = CodeListOf(file, "codes.txt");
  Require(!opened.failure && (list.empty() || !opened.value.held));
  CheckPasses(opened.value, expected, {std::max(chunkBytes, list.size() / 16 + 1), workers});
  close(file);
  return 0;
}
