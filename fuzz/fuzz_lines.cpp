// Reading, splitting and extending a code list in chunks small enough that short inputs cross
// many of them, from a file and through a pipe, and trimming a name, on arbitrary bytes; every
// answer held to the plain walk of the rules the tests use.

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/plain_walk.h"
#include "check_digit.h"
#include "code_list.h"
#include "extend_lines.h"
#include "lines.h"
#include "pass.h"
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

// The message the pass must end with, or nothing when it must write `walked.answer`.
std::optional<std::string> ExpectedFailure(const PlainList& walked) {
  if (walked.tooLongLine != 0) {
    return "read codes.txt: line " + std::to_string(walked.tooLongLine) + ": token too long";
  }
  if (walked.badLine) {
    return CheckDigit(*walked.badLine).failure.message;
  }
  return std::nullopt;
}

// Runs the pass over `list` and requires what the plain walk says.
void CheckPass(CodeList& list, const PlainList& walked, const Chunking& chunking) {
  Result<Pass> pass = PreparePass(list, chunking);
  Require(!pass.failure);
  const int answer = memfd_create("answer", 0);
  Require(answer >= 0);
  const PassOutcome outcome = ExtendCodes(list, pass.value, answer, "answer.txt");
  Require(!outcome.writeFailure);
  const std::optional<std::string> failure =
      outcome.listFailure ? outcome.listFailure.message : outcome.badLine.message;
  Require(failure == ExpectedFailure(walked));
  if (!failure) {
    std::string written(walked.answer.size() + 1, '\0');
    Require(pread(answer, written.data(), written.size(), 0) ==
            static_cast<ssize_t>(walked.answer.size()));
    written.pop_back();
    Require(written == walked.answer);
  }
  close(answer);
}

// Feeds `list` through a pipe, as a list that can only be read in order, from a thread of its
// own; the reader may stop early on a line too long, and the writer then only sees an error.
class Piped {
 public:
  explicit Piped(std::string_view list) {
    int ends[2];
    Require(pipe(ends) == 0);
    reader_ = ends[0];
    writer_ = std::thread([list, end = ends[1]] {
      for (std::string_view rest = list; !rest.empty();) {
        const ssize_t written = write(end, rest.data(), std::min<size_t>(rest.size(), 4096));
        if (written <= 0) {
          break;
        }
        rest.remove_prefix(static_cast<size_t>(written));
      }
      close(end);
    });
  }
  ~Piped() {
    close(reader_);
    writer_.join();
  }
  int reader() const { return reader_; }

 private:
  int reader_;
  std::thread writer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  signal(SIGPIPE, SIG_IGN);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckTrim(input);
  if (size == 0) {
    return 0;
  }
  // The first byte picks the chunk size, the workers, the pass and whether one line is
  // stretched; the rest is the list. Chunks are kept to a few dozen, which is where the time of an
  // input goes.
  static constexpr size_t kChunkBytes[] = {1, 2, 3, 5, 8, 13, 64, 4096};
  std::string stretched;
  std::string_view list = input.substr(1);
  if ((data[0] & 0x80) != 0 && list.size() >= 2) {
    // A line near the longest there may be, from a few bytes of input: the byte after the
    // first says how near, the rest is split where the line goes in.
    const auto near = static_cast<unsigned char>(list[0]);
    const std::string_view rest = list.substr(1);
    const size_t at = near % (rest.size() + 1);
    stretched = std::string(rest.substr(0, at)) +
                std::string(kMaxLineBytes - 8 + near % 16, "0123456789"[near % 10]) +
                std::string(rest.substr(at));
    list = stretched;
  }
  const size_t chunkBytes = std::max(kChunkBytes[data[0] % 8], list.size() / 48 + 1);
  const size_t workers = data[0] / 8 % 2 == 1 ? 2 : 1;
  const PlainList walked = PlainWalk(list);

  // The fast path on the whole list at once, odd lines and all, on the widest instructions this
  // CPU has, on the baseline, byte by byte, and with the answer streamed a piece at a time.
  const auto streamed = [](std::string_view bytes, char* out) {
    static std::vector<std::max_align_t> staging(kStagingBytes / sizeof(std::max_align_t));
    return ExtendLinesStreamed(bytes, out, reinterpret_cast<char*>(staging.data()));
  };
  for (const auto extend : {ExtendLines, ExtendLinesBaseline, ExtendLinesByteByByte, +streamed}) {
    std::vector<std::max_align_t> out(AnswerRoom(list.size()) / sizeof(std::max_align_t) + 1);
    const ChunkLines lines = extend(list, reinterpret_cast<char*>(out.data()));
    Require(lines.tooLong == (walked.tooLongLine != 0));
    Require(lines.badCharacter.message ==
            (walked.badLine ? CheckDigit(*walked.badLine).failure.message : std::nullopt));
    Require(std::string_view(reinterpret_cast<const char*>(out.data()), lines.answerBytes) ==
            walked.answer);
  }

  // One pass over the list, as the first byte picks: read in order through a pipe, or at the
  // chunks' offsets in a file. A pass costs its workers and their memory, the most of an input.
  if ((data[0] & 0x40) != 0) {
    const Piped piped(list);
    Result<CodeList> opened = CodeListOf(piped.reader(), "codes.txt");
    Require(!opened.failure && (opened.value.stream != nullptr));
    CheckPass(opened.value, walked, {chunkBytes, workers});
    return 0;
  }

  // A regular file, each chunk read at its offset with 64 KiB past its end, so the chunks are
  // kept few.
  const int file = memfd_create("codes", 0);
  Require(file >= 0 && write(file, list.data(), list.size()) == static_cast<ssize_t>(list.size()));
  Result<CodeList> opened = CodeListOf(file, "codes.txt");
  Require(!opened.failure && (list.empty() || opened.value.stream == nullptr));
  CheckPass(opened.value, walked, {std::max(chunkBytes, list.size() / 16 + 1), workers});
  close(file);
  return 0;
}
