#include "plain_lines.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  for (int i = 0; i < 4; ++i) {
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

}  // namespace

std::optional<size_t> CountPlainLines(std::string_view bytes) {
  size_t feeds = 0;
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
    feeds += static_cast<size_t>(std::popcount(masks.feeds));
    sinceFeed =
        masks.feeds != 0 ? static_cast<size_t>(std::countl_zero(masks.feeds)) : sinceFeed + kBlock;
    if (sinceFeed >= kMostWithoutFeed) {
      return std::nullopt;
    }
  }
  if (returnAtEnd) {
    return std::nullopt;
  }
  return feeds;
}
