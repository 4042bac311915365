#include "console.h"

#include <unistd.h>

#include <cstring>

#include "io.h"
#include "trim.h"
#include "utf8.h"

void Print(std::string_view text) { static_cast<void>(WriteAll(STDOUT_FILENO, text)); }

namespace {

// A character that starts closer than this to the end of what was read may be cut short.
constexpr size_t kLastCharacter = 3;

// Returns where the white space that starts at `at` in the `size` bytes of `line` ends, or the
// start of a character too near the end to be decoded yet.
size_t SpaceEnd(const char* line, size_t size, size_t at) {
  while (at + kLastCharacter < size) {
    const Rune rune = DecodeRune({line + at, size - at});
    if (!IsSpace(rune.codePoint)) {
      break;
    }
    at += rune.size;
  }
  return at;
}

// Makes room in the `size` bytes of the name line held in `line`: drops the white space before
// the name, and past the longest name the white space that can only trail it. Returns false
// when a character other than white space stands past the longest name, which is then cut to
// its first kMostNameBytes bytes and a character's end.
bool MakeRoom(char* line, size_t& size) {
  const size_t lead = SpaceEnd(line, size, 0);
  std::memmove(line, line + lead, size - lead);
  size -= lead;
  size_t name = 0;  // the longest name's bytes, to a character's end
  while (name < kMostNameBytes && name + kLastCharacter < size) {
    name += DecodeRune({line + name, size - name}).size;
  }
  if (name < kMostNameBytes) {
    return true;
  }
  const size_t end = SpaceEnd(line, size, name);
  if (end + kLastCharacter < size) {
    size = name;
    return false;
  }
  std::memmove(line + name, line + end, size - end);
  size -= end - name;
  return true;
}

// Returns the name the line holds, cut as MakeRoom cuts it when it is longer than any path.
std::string NameOf(std::string_view line) {
  const std::string_view name = TrimSpace(line);
  if (name.size() < kMostNameBytes) {
    return std::string(name);
  }
  size_t cut = 0;
  while (cut < kMostNameBytes) {
    cut += DecodeRune(name.substr(cut)).size;
  }
  return std::string(name.substr(0, cut)) + "...";
}

}  // namespace

Result<std::string> ReadName(int fd) {
  // Input that can seek is read a piece at a time and given back past the line feed; a pipe or
  // a terminal cannot give anything back, so it is read one byte at a time.
  constexpr size_t kPieceBytes = 4096;
  const bool seekable = Seek(fd, 0, SEEK_CUR).error == 0;
  const size_t piece = seekable ? kPieceBytes : 1;
  // On the heap: a run may be started with a stack of a few KiB, which this would overflow.
  std::string held(4 * kMostNameBytes, '\0');
  char* const line = held.data();
  size_t size = 0;
  for (;;) {
    if (held.size() - size < piece && !MakeRoom(line, size)) {
      return {NameOf({line, size}), {}};  // no path is that long: the open says so
    }
    const Call<size_t> got = ReadSome(fd, line + size, piece);
    if (got.error != 0) {
      return {{}, SystemFailure("read /dev/stdin", got.error)};
    }
    if (got.value == 0) {
      return {{}, {"EOF"}};
    }
    const std::string_view read(line + size, got.value);
    const size_t feed = read.find('\n');
    if (feed == std::string_view::npos) {
      size += read.size();
      continue;
    }
    size += feed;
    const auto unused = static_cast<off_t>(read.size() - feed - 1);
    if (const Call<off_t> back = unused > 0 ? Seek(fd, -unused, SEEK_CUR) : Call<off_t>{};
        back.error != 0) {
      return {{}, SystemFailure("read /dev/stdin", back.error)};
    }
    return {NameOf({line, size}), {}};
  }
}
