// The fast path for lists as they nearly always are: lines of ASCII digits ended by a line feed,
// or a carriage return and a line feed. The bytes are looked at 64 at a time, as bit masks of
// line feeds, carriage returns and all else; a line made only of digits and its terminator is
// extended straight from the masks, and any other line, the unusual one with a space or a
// letter in it, goes through the walk line by line, after which the fast path carries on.
//
// Each kernel takes the two steps that pay for vector instructions, the masks of a block and the
// digit of a short line: byte by byte everywhere, SSE2 on every x86-64 CPU, and masks 32 bytes
// at a time with AVX2 on the CPUs that have it.

#include "extend_lines.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "check_digit.h"
#include "lines.h"

namespace {

constexpr size_t kBlock = 64;
constexpr std::uint64_t kLastBit = std::uint64_t{1} << 63;

// One bit per byte of a block, the first byte in the lowest bit.
struct Masks {
  std::uint64_t feeds;
  std::uint64_t returns;
  std::uint64_t others;  // neither a digit nor a line feed nor a carriage return
};

// The longest line the short-line digit takes: its examined bytes and what follows them may be
// read, up to this many from the line's start.
constexpr size_t kShortLine = 32;

struct ByteByByte {
  static Masks BlockMasks(const char* block) {
    Masks masks{0, 0, 0};
    for (size_t i = 0; i < kBlock; ++i) {
      const auto byte = static_cast<unsigned char>(block[i]);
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

  static int ShortLineDigit(const char* line, size_t examined) {
    return DigitOfDigits({line, examined});
  }
};

}  // namespace

#if defined(__SSE2__)
#include <immintrin.h>

// The instructions the wide kernel is compiled for: AVX2, and the bit instructions that come
// with it on every CPU that has it, which the loop around the masks gains from too.
#define CHECKDIGIT_WIDE __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace {

bool HasWide() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

struct Sse2 {
  static Masks BlockMasks(const char* block) {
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

  // DigitOfDigits on up to 32 bytes: two 16-byte halves summed at once, the bytes past the
  // examined ones masked off.
  static int ShortLineDigit(const char* line, size_t examined) {
    alignas(16) static constexpr unsigned char kOffsets[kShortLine] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const __m128i limit = _mm_set1_epi8(static_cast<char>(examined));
    const __m128i evenOffsets = _mm_set1_epi16(0x00FF);
    __m128i all = _mm_setzero_si128();
    __m128i atEvenOffsets = _mm_setzero_si128();
    for (size_t half = 0; half < 2; ++half) {
      const __m128i offsets =
          _mm_load_si128(reinterpret_cast<const __m128i*>(kOffsets + 16 * half));
      // Offsets are below 32, so the signed compare is safe.
      const __m128i kept = _mm_cmplt_epi8(offsets, limit);
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16 * half));
      const __m128i values = _mm_and_si128(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), kept);
      all = _mm_add_epi64(all, _mm_sad_epu8(values, _mm_setzero_si128()));
      atEvenOffsets = _mm_add_epi64(
          atEvenOffsets, _mm_sad_epu8(_mm_and_si128(values, evenOffsets), _mm_setzero_si128()));
    }
    const auto sum = [](__m128i lanes) {
      return _mm_cvtsi128_si32(lanes) + _mm_cvtsi128_si32(_mm_srli_si128(lanes, 8));
    };
    const int oddNumber = sum(atEvenOffsets);  // the 1st, 3rd, 5th ... characters
    return DigitFor(oddNumber, sum(all) - oddNumber);
  }
};

struct Avx2 {
  CHECKDIGIT_WIDE static Masks BlockMasks(const char* block) {
    Masks masks{0, 0, 0};
    std::uint64_t digits = 0;
    for (size_t i = 0; i < 2; ++i) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32 * i));
      // A digit is at most 9 past '0'; every other byte, those from 0x80 up too, is further.
      const __m256i nine = _mm256_set1_epi8(9);
      const __m256i digit = _mm256_cmpeq_epi8(
          _mm256_max_epu8(_mm256_sub_epi8(bytes, _mm256_set1_epi8('0')), nine), nine);
      const __m256i feeds = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'));
      const __m256i returns = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r'));
      const auto bits = [i](__m256i mask) CHECKDIGIT_WIDE {
        return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(mask))} << (32 * i);
      };
      masks.feeds |= bits(feeds);
      masks.returns |= bits(returns);
      digits |= bits(digit);
    }
    masks.others = ~(digits | masks.feeds | masks.returns);
    return masks;
  }

  static int ShortLineDigit(const char* line, size_t examined) {
    return Sse2::ShortLineDigit(line, examined);
  }
};

using Baseline = Sse2;

}  // namespace
#else
#define CHECKDIGIT_WIDE

namespace {

bool HasWide() { return false; }

using Baseline = ByteByByte;
using Avx2 = ByteByByte;

}  // namespace
#endif

namespace {

// Counts the bits set, in a few instructions on every machine: std::popcount is a call into
// the compiler's library where the baseline instruction set has no such instruction.
unsigned CountOnes(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555;
  bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<unsigned>((bits * 0x0101010101010101) >> 56);
}

// The masks of the 64 bytes from `at`; a short last block is padded with digits, and past the
// end there are no line feeds, no carriage returns and nothing unusual.
template <typename Kernel>
Masks MasksAt(std::string_view bytes, size_t at) {
  if (at >= bytes.size()) {
    return {0, 0, 0};
  }
  if (bytes.size() - at >= kBlock) {
    return Kernel::BlockMasks(bytes.data() + at);
  }
  char block[kBlock];
  std::memset(block, '0', kBlock);
  std::memcpy(block, bytes.data() + at, bytes.size() - at);
  return Kernel::BlockMasks(block);
}

// Returns true when every unusual byte of the block at `at` is the last byte of a line of even
// length, which is never examined (ExaminedBytes): the unusual lines of a valid list, which must
// not cost a walk. `lineStart` is where the line that runs into the block starts; `after` holds the
// masks of the block after it, in which such a line may end. All from the masks at once: a byte
// is such a last byte when a terminator follows it (LineEnd) and the line feed before its line
// stands at a position of the same parity.
bool OnlySkippedBytesUnusual(const Masks& masks, const Masks& after, std::uint64_t unusual,
                             size_t at, size_t lineStart) {
  const std::uint64_t even = at % 2 == 0 ? 0x5555555555555555 : 0xAAAAAAAAAAAAAAAA;
  const std::uint64_t feedNext = (masks.feeds >> 1) | (after.feeds << 63);
  const std::uint64_t returnNext = (masks.returns >> 1) | (after.returns << 63);
  const std::uint64_t feedSecond = (masks.feeds >> 2) | (after.feeds << 62);
  const std::uint64_t terminated = feedNext | (returnNext & feedSecond);
  // The bytes whose last line feed before them (or at them) is at an even position: the stretch
  // from each such line feed to the next line feed, found by carrying a bit through the stretch.
  // The line that runs into the block counts as one that starts after an even line feed when
  // lineStart is odd; the start of the list follows a line feed at -1.
  const std::uint64_t evenFeeds =
      (masks.feeds & even) | (lineStart % 2 == 1 && (masks.feeds & 1) == 0 ? 1 : 0);
  const std::uint64_t open = ~masks.feeds | evenFeeds;
  const std::uint64_t afterEvenFeed = (((open + evenFeeds) ^ open) & open) | evenFeeds;
  return (unusual & ~terminated) == 0 && (unusual & (afterEvenFeed ^ even)) == 0;
}

// The walk over the lines of some bytes, the answer written as it goes.
template <typename Kernel>
class Walk {
 public:
  Walk(std::string_view bytes, char* out) : bytes_(bytes), out_(out) {}

  ChunkLines Outcome() && { return std::move(result_); }
  bool TooLong() const { return result_.tooLong; }

  // Where the line being walked starts.
  size_t LineStart() const { return lineStart_; }

  // Takes the lines of the block at `at` that end at the line feeds of `feeds`, all of them made
  // of digits alone; counts them only, when there is no answer to write.
  void TakeDigitLines(size_t at, std::uint64_t feeds) {
    if (out_ == nullptr && feeds != 0) {
      result_.lines += CountOnes(feeds);
      lineStart_ = at + kBlock - static_cast<size_t>(std::countl_zero(feeds));
    }
    for (; out_ != nullptr && feeds != 0; feeds &= feeds - 1) {
      const size_t feed = at + static_cast<size_t>(std::countr_zero(feeds));
      TakeDigitLine(LineEnd(bytes_, lineStart_, feed));
      lineStart_ = feed + 1;
    }
  }

  // Walks the line that starts at LineStart() by the rules themselves, and returns where the
  // next one starts. A line too long sets TooLong() instead.
  size_t TakeLine() {
    const SplitLine split = SplitFirstLine(bytes_.substr(lineStart_));
    if (split.tooLong) {
      result_.tooLong = true;
      return lineStart_;
    }
    ++result_.lines;
    if (!result_.badCharacter) {
      const Result<int> digit = CheckDigit(split.line);
      if (digit.failure) {
        result_.badCharacter = digit.failure;
      } else if (out_ != nullptr) {
        std::memcpy(out_ + result_.answerBytes, split.line.data(), split.line.size());
        Finish(split.line.size(), digit.value);
      }
    }
    lineStart_ += split.length;
    return lineStart_;
  }

 private:
  // Extends the line [LineStart(), end): digits only, but for a byte that is never examined.
  void TakeDigitLine(size_t end) {
    ++result_.lines;
    if (result_.badCharacter) {
      return;
    }
    const std::string_view line = bytes_.substr(lineStart_, end - lineStart_);
    const size_t examined = ExaminedBytes(line.size());
    if (examined <= kShortLine && lineStart_ + kShortLine <= bytes_.size()) {
      // A fixed size is two moves and no call; the slack past the answer takes the rest.
      std::memcpy(out_ + result_.answerBytes, line.data(), kShortLine);
      Finish(line.size(), Kernel::ShortLineDigit(line.data(), examined));
      return;
    }
    std::memcpy(out_ + result_.answerBytes, line.data(), line.size());
    Finish(line.size(), DigitOfDigits(line.substr(0, examined)));
  }

  // Ends the answer line of `size` bytes already in place with its digit and a line feed.
  void Finish(size_t size, int digit) {
    char* const at = out_ + result_.answerBytes;
    at[size] = static_cast<char>('0' + digit);
    at[size + 1] = '\n';
    result_.answerBytes += size + 2;
  }

  std::string_view bytes_;
  char* out_;
  ChunkLines result_;
  size_t lineStart_ = 0;
};

template <typename Kernel>
ChunkLines ExtendWith(std::string_view bytes, char* out) {
  Walk<Kernel> walk(bytes, out);
  size_t at = 0;              // the block being looked at starts here
  bool returnBefore = false;  // the byte before `at` is a carriage return
  Masks masks = MasksAt<Kernel>(bytes, at);
  while (at < bytes.size()) {
    // Each block's masks are taken a block ahead, since a line may end in its first two bytes.
    const Masks after = MasksAt<Kernel>(bytes, at + kBlock);
    // LineEnd in bit form: a carriage return belongs to the terminator only right before a line
    // feed; any other is a byte of the line, which only the walk knows what to do with.
    const bool returnInLine = returnBefore && (masks.feeds & 1) == 0;
    returnBefore = (masks.returns & kLastBit) != 0;
    std::uint64_t unusual = masks.others | (masks.returns & ~(masks.feeds >> 1) & ~kLastBit);
    const size_t firstFeed =
        masks.feeds != 0 ? at + static_cast<size_t>(std::countr_zero(masks.feeds)) : at + kBlock;
    // Only the line that runs into the block can be too long; the walk measures it exactly.
    bool walkLine = returnInLine || IsTooLong(firstFeed - walk.LineStart());
    if (!walkLine && unusual != 0 &&
        OnlySkippedBytesUnusual(masks, after, unusual, at, walk.LineStart())) {
      unusual = 0;
    }
    if (!walkLine) {
      // The lines that end before the first unusual byte are digits alone; the line that holds
      // it goes to the walk.
      walk.TakeDigitLines(
          at, unusual == 0 ? masks.feeds : masks.feeds & ((unusual & (0 - unusual)) - 1));
      walkLine = unusual != 0;
    }
    if (!walkLine) {
      at += kBlock;
      masks = after;
      continue;
    }
    at = walk.TakeLine();
    if (walk.TooLong()) {
      break;
    }
    masks = MasksAt<Kernel>(bytes, at);
    returnBefore = false;
  }
  // A last line without a line feed, perhaps with a carriage return before the end: one line,
  // left to the walk.
  if (!walk.TooLong() && walk.LineStart() < bytes.size()) {
    walk.TakeLine();
  }
  return std::move(walk).Outcome();
}

// The wide masks and the loop around them compiled into one function for the wide
// instructions, which a function compiled for the baseline could not take in.
CHECKDIGIT_WIDE __attribute__((flatten)) ChunkLines ExtendWide(std::string_view bytes, char* out) {
  return ExtendWith<Avx2>(bytes, out);
}

}  // namespace

ChunkLines ExtendLines(std::string_view bytes, char* out) {
  static const bool wide = HasWide();
  return wide ? ExtendWide(bytes, out) : ExtendLinesBaseline(bytes, out);
}

ChunkLines ExtendLinesBaseline(std::string_view bytes, char* out) {
  return ExtendWith<Baseline>(bytes, out);
}

ChunkLines ExtendLinesByteByByte(std::string_view bytes, char* out) {
  return ExtendWith<ByteByByte>(bytes, out);
}
