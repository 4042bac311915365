#include "plain_lines.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "check_digit.h"

namespace {

// One bit per byte of a 64-byte block.
struct Masks {
  std::uint64_t feeds;
  std::uint64_t returns;
  std::uint64_t others;  // neither a digit nor a line feed nor a carriage return
};

#if defined(__SSE2__)
Masks BlockMasks(const char* block) {
  Masks masks{0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    // Signed compares: bytes from 0x80 up are below '0' too.
    const __m128i nonDigits = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8('0')),
                                           _mm_cmpgt_epi8(bytes, _mm_set1_epi8('9')));
    const __m128i feeds = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'));
    const __m128i returns = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r'));
    const __m128i others = _mm_andnot_si128(_mm_or_si128(feeds, returns), nonDigits);
    const auto bits = [i](__m128i mask) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(mask))} << (16 * i);
    };
    masks.feeds |= bits(feeds);
    masks.returns |= bits(returns);
    masks.others |= bits(others);
  }
  return masks;
}
#else
Masks BlockMasks(const char* block) {
  Masks masks{0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    const char byte = block[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (byte == '\n') {
      masks.feeds |= bit;
    } else if (byte == '\r') {
      masks.returns |= bit;
    } else if (byte < '0' || byte > '9') {
      masks.others |= bit;
    }
  }
  return masks;
}
#endif

constexpr size_t kBlock = 64;
constexpr size_t kMostWithoutFeed = 32 << 10;
constexpr std::uint64_t kLastByte = std::uint64_t{1} << 63;

#if defined(__SSE2__)
// Sums the digits of a line at even and at odd offsets, two 16-byte halves at a time. The
// bytes past the examined ones are masked off, so the line's own skipped byte and its
// terminator add nothing.
int DigitOfShortLine(const char* line, size_t examined) {
  alignas(16) static constexpr unsigned char kCount[32] = {
      0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  const __m128i limit = _mm_set1_epi8(static_cast<char>(examined));
  const __m128i zeros = _mm_set1_epi8('0');
  const __m128i evenBytes = _mm_set1_epi16(0x00FF);
  __m128i all = _mm_setzero_si128();
  __m128i even = _mm_setzero_si128();
  for (size_t half = 0; half < 2; ++half) {
    const __m128i count = _mm_load_si128(reinterpret_cast<const __m128i*>(kCount + 16 * half));
    // Offsets are below 32, so the signed compare is safe.
    const __m128i kept = _mm_cmplt_epi8(count, limit);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16 * half));
    const __m128i values = _mm_and_si128(_mm_sub_epi8(bytes, zeros), kept);
    all = _mm_add_epi64(all, _mm_sad_epu8(values, _mm_setzero_si128()));
    even = _mm_add_epi64(even, _mm_sad_epu8(_mm_and_si128(values, evenBytes), _mm_setzero_si128()));
  }
  const auto sum = [](__m128i lanes) {
    return _mm_cvtsi128_si32(lanes) + _mm_cvtsi128_si32(_mm_srli_si128(lanes, 8));
  };
  const int oddNumber = sum(even);  // offsets 0, 2, 4, ...
  return DigitFor(oddNumber, sum(all) - oddNumber);
}
#endif

// Writes the line bytes[start, end), all digits, its check digit and a line feed to `out`.
size_t ExtendLine(std::string_view bytes, size_t start, size_t end, char* out) {
  const std::string_view line = bytes.substr(start, end - start);
  const size_t examined = line.size() % 2 == 0 && !line.empty() ? line.size() - 1 : line.size();
  int digit = 0;
#if defined(__SSE2__)
  if (examined <= 32 && start + 32 <= bytes.size()) {
    digit = DigitOfShortLine(line.data(), examined);
    std::memcpy(out, line.data(), 32);  // a fixed size: two moves, no call
  } else
#endif
  {
    digit = CheckDigit(line).value;  // digits only: it cannot fail
    std::memcpy(out, line.data(), line.size());
  }
  out[line.size()] = static_cast<char>('0' + digit);
  out[line.size() + 1] = '\n';
  return line.size() + 2;
}

}  // namespace

std::optional<PlainLines> ExtendPlainLines(std::string_view bytes, char* out) {
  PlainLines plain{0, 0};
  size_t lineStart = 0;
  size_t sinceFeed = 0;      // bytes since the last line feed, to a block's end
  bool returnAtEnd = false;  // a carriage return ended the block before
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const size_t length = std::min(kBlock, bytes.size() - at);
    Masks masks;
    if (length == kBlock) {
      masks = BlockMasks(bytes.data() + at);
    } else {
      // The last, short block is padded with digits.
      char block[kBlock];
      std::memset(block, '0', kBlock);
      std::memcpy(block, bytes.data() + at, length);
      masks = BlockMasks(block);
    }
    // Each carriage return needs a line feed right after it, in this block or the next.
    const std::uint64_t lonelyReturns = masks.returns & ~(masks.feeds >> 1) & ~kLastByte;
    if (masks.others != 0 || lonelyReturns != 0 || (returnAtEnd && (masks.feeds & 1) == 0)) {
      return std::nullopt;
    }
    returnAtEnd = (masks.returns & kLastByte) != 0;
    sinceFeed =
        masks.feeds != 0 ? static_cast<size_t>(std::countl_zero(masks.feeds)) : sinceFeed + kBlock;
    if (sinceFeed >= kMostWithoutFeed) {
      return std::nullopt;
    }
    plain.lines += static_cast<size_t>(std::popcount(masks.feeds));
    if (out == nullptr) {
      continue;
    }
    for (std::uint64_t feeds = masks.feeds; feeds != 0; feeds &= feeds - 1) {
      const size_t feed = at + static_cast<size_t>(std::countr_zero(feeds));
      const size_t end = feed > lineStart && bytes[feed - 1] == '\r' ? feed - 1 : feed;
      plain.answerBytes += ExtendLine(bytes, lineStart, end, out + plain.answerBytes);
      lineStart = feed + 1;
    }
  }
  if (returnAtEnd) {
    return std::nullopt;
  }
  const size_t lastFeed = bytes.find_last_of('\n');
  const size_t lastStart = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
  if (lastStart < bytes.size()) {
    ++plain.lines;
    if (out != nullptr) {
      plain.answerBytes += ExtendLine(bytes, lastStart, bytes.size(), out + plain.answerBytes);
    }
  }
  return plain;
}
