// Reading, splitting and extending a code list, and trimming a name, on arbitrary bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check_digit.h"
#include "code_list.h"
#include "extend_codes.h"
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

// Returns the line number of the first line of kMaxLineBytes bytes or more, or 0.
size_t FirstTooLong(std::string_view bytes) {
  size_t lineNumber = 1;
  while (!bytes.empty()) {
    const size_t feed = bytes.find('\n');
    if (std::min(feed, bytes.size()) >= kMaxLineBytes) {
      return lineNumber;
    }
    if (feed == std::string_view::npos) {
      return 0;
    }
    bytes.remove_prefix(feed + 1);
    ++lineNumber;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckTrim(input);

  const int file = memfd_create("codes", 0);
  Require(file >= 0 && write(file, data, size) == static_cast<ssize_t>(size));
  lseek(file, 0, SEEK_SET);
  Result<Buffer> upcs = ReadCodeList(file, "codes.txt");
  close(file);
  if (const size_t tooLong = FirstTooLong(input); tooLong != 0) {
    Require(*upcs.failure.message ==
            "read codes.txt: line " + std::to_string(tooLong) + ": token too long");
    return 0;
  }
  Require(!upcs.failure && upcs.value.bytes() == input);

  // Lines and their terminators put back together give the input; the answer is each line,
  // its own check digit and a line feed, up to the first bad line.
  std::string rebuilt;
  std::string answer;
  Failure bad;
  for (std::string_view rest = input; !rest.empty();) {
    const SplitLine split = SplitFirstLine(rest);
    Require(split.line.find('\n') == std::string_view::npos);
    const std::string_view terminator =
        rest.substr(split.line.size(), rest.size() - split.line.size() - split.rest.size());
    Require(terminator == "" || terminator == "\n" || terminator == "\r\n" || terminator == "\r");
    Require(terminator != "\r" || split.rest.empty());
    rebuilt += std::string(split.line) + std::string(terminator);
    if (!bad) {
      Result<int> digit = CheckDigit(split.line);
      bad = std::move(digit.failure);
      answer += std::string(split.line) + static_cast<char>('0' + digit.value) + "\n";
    }
    rest = split.rest;
  }
  Require(rebuilt == input);
  const Result<Buffer> gtins = ExtendCodes(std::move(upcs.value));
  Require(gtins.failure.message == bad.message);
  Require(bad || gtins.value.bytes() == answer);
  return 0;
}
