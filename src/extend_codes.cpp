#include "extend_codes.h"

#include <cerrno>
#include <cstring>

#include "check_digit.h"
#include "code_list.h"

namespace {

constexpr size_t kShortLine = 16;

// Returns the length of the line feed, or carriage return and line feed, that starts
// `rest`, or 0 when neither does.
size_t TerminatorLength(std::string_view rest) {
  if (!rest.empty() && rest[0] == '\n') {
    return 1;
  }
  return rest.size() >= 2 && rest[0] == '\r' && rest[1] == '\n' ? 2 : 0;
}

}  // namespace

Result<Buffer> ExtendCodes(Buffer upcs) {
  Buffer gtins;
  // A line grows by its digit and at most one line feed; short lines are copied as a whole
  // word, which may reach a little past the end.
  if (!Reserve(gtins, 2 * upcs.size + 1 + kShortLine)) {
    return {{}, SystemFailure("mmap", ENOMEM)};
  }
  // Locals only in the loop: a store through `out` may alias any object in memory, so the
  // compiler would otherwise reload the buffers' fields after every byte written.
  const std::string_view list = upcs.bytes();
  const char* const listEnd = list.data() + list.size();
  char* out = gtins.data.get();
  const char* const answerBegin = out;
  size_t moved = 0;   // bytes of the list whose memory now serves the answer
  size_t backed = 0;  // bytes of the answer past which nothing has been touched
  for (std::string_view rest = list; !rest.empty();) {
    // Nearly every line is digits and a terminator: one scan finds its end and its sums.
    const DigitScan scan = ScanDigits(rest.data(), rest.data() + rest.size());
    std::string_view line = rest.substr(0, scan.run);
    int digit = 0;
    if (const size_t terminator = TerminatorLength(rest.substr(scan.run)); terminator != 0) {
      // The scan summed every digit; a line of even length leaves its last one out.
      const bool even = scan.run % 2 == 0 && scan.run > 0;
      digit = DigitFor(scan.oddNumber, scan.evenNumber - (even ? line.back() - '0' : 0));
      rest.remove_prefix(scan.run + terminator);
    } else {
      const SplitLine split = SplitFirstLine(rest);
      Result<int> checked = CheckDigit(split.line);
      if (checked.failure) {
        return {{}, std::move(checked.failure)};
      }
      line = split.line;
      digit = checked.value;
      rest = split.rest;
    }
    // Fresh memory must be cleared by the kernel first, once the largest share of the time;
    // instead, whole pages of the list that are done with are moved under the answer.
    if (const size_t written = static_cast<size_t>(out - answerBegin);
        written + kMaxLineBytes + 2 + kShortLine > backed) {
      const size_t read = static_cast<size_t>(line.data() - list.data());
      if (moved + kHugePage <= read && MovePage(upcs, moved, gtins, backed)) {
        moved += kHugePage;
      }
      backed += kHugePage;
    }
    if (line.size() <= kShortLine && line.data() + kShortLine <= listEnd) {
      std::memcpy(out, line.data(), kShortLine);
    } else {
      std::memcpy(out, line.data(), line.size());
    }
    out += line.size();
    *out++ = static_cast<char>('0' + digit);
    *out++ = '\n';
  }
  gtins.size = static_cast<size_t>(out - gtins.data.get());
  return {std::move(gtins), {}};
}
