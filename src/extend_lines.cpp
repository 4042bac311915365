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

#include <array>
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

// A column is lines all of one length, digits alone, ended alike: a line and its terminator
// take at most this many bytes, and its answer line too.
constexpr size_t kColumnBytes = 16;

// The digit, as a character, of each weighted sum a short line can have, at most 9 × 3 at each
// of its even offsets and 9 at each odd one: a load instead of a division on the path of every
// line.
using ShortLineDigitTable = std::array<char, kShortLine / 2 * 36 + 1>;

constexpr ShortLineDigitTable MakeShortLineDigits() {
  ShortLineDigitTable digits{};
  for (size_t sum = 0; sum < digits.size(); ++sum) {
    digits[sum] = static_cast<char>('0' + DigitOfWeightedSum(static_cast<std::uint32_t>(sum)));
  }
  return digits;
}

constexpr ShortLineDigitTable kShortLineDigits = MakeShortLineDigits();

// The bytes kShortLine - n to 2 kShortLine - n keep the value of each of a line's first n bytes,
// a digit's low four bits, and drop the rest.
alignas(64) constexpr unsigned char kExaminedMask[2 * kShortLine] = {
    0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F,
    0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};

// The same, kept only at the even offsets of the line, which weigh 3: n is odd or 0
// (ExaminedBytes), so those are the odd bytes of the table.
alignas(64) constexpr unsigned char kEvenExaminedMask[2 * kShortLine] = {
    0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F,
    0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F, 0, 0x0F};

// The weight of each of the kShortLine bytes a short line of each size is read in, 0 past its
// examined bytes: one aligned load for the line's size.
using ShortLineWeights = std::array<std::array<unsigned char, kShortLine>, kShortLine + 1>;

constexpr ShortLineWeights MakeShortLineWeights() {
  ShortLineWeights weights{};
  for (size_t size = 0; size <= kShortLine; ++size) {
    for (size_t i = 0; i < ExaminedBytes(size); ++i) {
      weights[size][i] = static_cast<unsigned char>(WeightAt(i));
    }
  }
  return weights;
}

alignas(32) constexpr ShortLineWeights kShortLineWeights = MakeShortLineWeights();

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
      } else if (!IsDigit(static_cast<char>(byte))) {
        masks.others |= bit;
      }
    }
    return masks;
  }

  static char ShortLine(const char* line, size_t size, char* out) {
    std::memcpy(out, line, kShortLine);
    return static_cast<char>('0' + DigitOfDigits({line, ExaminedBytes(size)}));
  }

  struct Column {
    size_t size;
    size_t feedBytes;
  };

  static Column MakeColumn(size_t size, size_t feedBytes) { return {size, feedBytes}; }

  static int ColumnLine(const Column& column, const char* line, char* out) {
    for (size_t i = 0; i < column.size; ++i) {
      if (!IsDigit(line[i])) {
        return -1;
      }
    }
    const bool ended = column.feedBytes == 2
                           ? line[column.size] == '\r' && line[column.size + 1] == '\n'
                           : line[column.size] == '\n';
    if (!ended) {
      return -1;
    }
    const int digit = DigitOfDigits({line, ExaminedBytes(column.size)});
    std::memcpy(out, line, column.size);
    out[column.size] = static_cast<char>('0' + digit);
    out[column.size + 1] = '\n';
    return digit;
  }
};

}  // namespace

#if defined(__SSE2__)
#include <immintrin.h>

// The instructions the wide kernel is compiled for: AVX2, and the bit instructions that come
// with it on every CPU that has it, which the loop around the masks gains from too.
#define CHECKDIGIT_WIDE __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace {

[[maybe_unused]] bool HasWide() {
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

  // Copies the kShortLine bytes at `line` to `out`, and returns as a character the digit of
  // the line of the first `size` of them, at most kShortLine: each examined digit's value
  // weighted where it stands (one at an even offset added in twice more), the weighted bytes of
  // the two halves and then of their halves added bytewise (no sum passes a byte), and those
  // summed.
  static char ShortLine(const char* line, size_t size, char* out) {
    const size_t examined = ExaminedBytes(size);
    __m128i weighted = _mm_setzero_si128();
    for (size_t half = 0; half < 2; ++half) {
      const size_t maskAt = kShortLine - examined + 16 * half;
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + 16 * half));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * half), bytes);
      const __m128i values = _mm_and_si128(
          bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kExaminedMask + maskAt)));
      const __m128i even = _mm_and_si128(
          bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kEvenExaminedMask + maskAt)));
      weighted = _mm_add_epi8(weighted, _mm_add_epi8(values, _mm_add_epi8(even, even)));
    }
    return DigitOfFolded(weighted);
  }

  // The digit character of the sum of 16 weighted bytes of at most 54 each.
  static char DigitOfFolded(__m128i weighted) {
    const __m128i folded = _mm_add_epi8(weighted, _mm_srli_si128(weighted, 8));
    const auto sum =
        static_cast<unsigned>(_mm_cvtsi128_si32(_mm_sad_epu8(folded, _mm_setzero_si128())));
    return kShortLineDigits[sum];
  }

  // What a line of a column must be, and what its answer is made of, byte by byte.
  struct Column {
    __m128i digits;        // 0xFF at the line's bytes, each of which must be a digit
    __m128i terminator;    // the terminator's bytes, at their places
    __m128i terminatorAt;  // 0xFF at the terminator's places
    __m128i weightsLow;    // the weight of each of bytes 0 to 7, 0 where not examined
    __m128i weightsHigh;   // ... and of bytes 8 to 15
    __m128i tail;          // '0' at the digit's place and a line feed after it
    __m128i digitAt;       // 0xFF at the digit's place
    unsigned checked;      // a bit for each byte of the line and its terminator
  };

  static Column MakeColumn(size_t size, size_t feedBytes) {
    alignas(16) unsigned char digits[kColumnBytes] = {};
    alignas(16) unsigned char terminator[kColumnBytes] = {};
    alignas(16) unsigned char terminatorAt[kColumnBytes] = {};
    alignas(16) unsigned char tail[kColumnBytes] = {};
    alignas(16) unsigned char digitAt[kColumnBytes] = {};
    alignas(16) std::int16_t weights[kColumnBytes] = {};
    for (size_t i = 0; i < size; ++i) {
      digits[i] = 0xFF;
      weights[i] = static_cast<std::int16_t>(i < ExaminedBytes(size) ? WeightAt(i) : 0);
    }
    if (feedBytes == 2) {
      terminator[size] = '\r';
      terminatorAt[size] = 0xFF;
    }
    terminator[size + feedBytes - 1] = '\n';
    terminatorAt[size + feedBytes - 1] = 0xFF;
    tail[size] = '0';
    tail[size + 1] = '\n';
    digitAt[size] = 0xFF;
    const auto load = [](const void* bytes) {
      return _mm_load_si128(static_cast<const __m128i*>(bytes));
    };
    return {
        load(digits),      load(terminator), load(terminatorAt), load(weights),
        load(weights + 8), load(tail),       load(digitAt),      (1u << (size + feedBytes)) - 1};
  }

  // Extends the line at `line` into `out`, reading and writing kColumnBytes bytes, when it is a
  // line of the column; returns its digit, or -1 when it is not.
  static int ColumnLine(const Column& column, const char* line, char* out) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
    const __m128i values = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i digit = _mm_cmpeq_epi8(_mm_max_epu8(values, nine), nine);
    const __m128i fits =
        _mm_or_si128(_mm_and_si128(digit, column.digits),
                     _mm_and_si128(_mm_cmpeq_epi8(bytes, column.terminator), column.terminatorAt));
    if ((static_cast<unsigned>(_mm_movemask_epi8(fits)) & column.checked) != column.checked) {
      return -1;
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i sums =
        _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(values, zero), column.weightsLow),
                      _mm_madd_epi16(_mm_unpackhi_epi8(values, zero), column.weightsHigh));
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0x4E));
    sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, 0xB1));
    const int checkDigit = DigitOfWeightedSum(static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)));
    const __m128i digits = _mm_and_si128(bytes, column.digits);
    const __m128i ending = _mm_add_epi8(
        column.tail, _mm_and_si128(_mm_set1_epi8(static_cast<char>(checkDigit)), column.digitAt));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(digits, ending));
    return checkDigit;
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

  // Sse2::ShortLine on the 32 bytes at once, each value multiplied by its weight from a table
  // of weights for the line's size and added to its neighbour's in one instruction.
  CHECKDIGIT_WIDE static char ShortLine(const char* line, size_t size, char* out) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    const __m256i pairs = _mm256_maddubs_epi16(
        _mm256_and_si256(bytes, _mm256_set1_epi8(0x0F)),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kShortLineWeights[size].data())));
    // Each of the 16 sums is at most 36, in its low byte: folded twice, still in bytes.
    return Sse2::DigitOfFolded(
        _mm_add_epi16(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1)));
  }

  using Column = Sse2::Column;
  static Column MakeColumn(size_t size, size_t feedBytes) {
    return Sse2::MakeColumn(size, feedBytes);
  }
  static int ColumnLine(const Column& column, const char* line, char* out) {
    return Sse2::ColumnLine(column, line, out);
  }
};

using Baseline = Sse2;
[[maybe_unused]] constexpr const char* kBaselineName = "sse2";

}  // namespace
#else
#define CHECKDIGIT_WIDE

namespace {

[[maybe_unused]] bool HasWide() { return false; }

using Baseline = ByteByByte;
using Avx2 = ByteByByte;
[[maybe_unused]] constexpr const char* kBaselineName = "byte by byte";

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
  // of digits alone; after a bad line, only counts them. `returnFeeds` marks those of the line
  // feeds that follow a carriage return, which ends their line with them (LineEnd).
  void TakeDigitLines(size_t at, std::uint64_t feeds, std::uint64_t returnFeeds) {
    if (feeds == 0) {
      return;
    }
    if (result_.badCharacter) {
      result_.lines += CountOnes(feeds);
      lineStart_ = at + kBlock - static_cast<size_t>(std::countl_zero(feeds));
      return;
    }
    result_.lines += CountOnes(feeds);
    // Most blocks are far from the end, and their line feeds all follow a carriage return or
    // none does: each case has a loop of its own, with less to do for each line.
    if (at + kBlock + kShortLine > bytes_.size()) {
      TakeLines<true, Returns::kSome>(at, feeds, returnFeeds);
    } else if ((feeds & returnFeeds) == 0) {
      TakeLines<false, Returns::kNone>(at, feeds, returnFeeds);
    } else if ((feeds & ~returnFeeds) == 0) {
      TakeLines<false, Returns::kAll>(at, feeds, returnFeeds);
    } else {
      TakeLines<false, Returns::kSome>(at, feeds, returnFeeds);
    }
  }

  // Takes the lines from LineStart() on while they are a column, all of the first one's length,
  // digits alone and ended alike, the common case of a list exported from one column: each is
  // extended without looking for its end.
  void TakeColumn() {
    const size_t start = lineStart_;
    if (result_.badCharacter || bytes_.size() - start < kColumnBytes) {
      return;
    }
    const char* first = bytes_.data() + start;
    const void* feed = std::memchr(first, '\n', kColumnBytes);
    if (feed == nullptr) {
      return;
    }
    const auto end = static_cast<size_t>(static_cast<const char*>(feed) - first);
    const size_t feedBytes = end > 0 && first[end - 1] == '\r' ? 2 : 1;
    const size_t size = end + 1 - feedBytes;
    if (size == 0 || size + 2 > kColumnBytes) {
      return;
    }
    const typename Kernel::Column column = Kernel::MakeColumn(size, feedBytes);
    size_t at = start;
    char* out = out_ + result_.answerBytes;
    while (bytes_.size() - at >= kColumnBytes &&
           Kernel::ColumnLine(column, bytes_.data() + at, out) >= 0) {
      at += size + feedBytes;
      out += size + 2;
    }
    const size_t lines = (at - start) / (size + feedBytes);
    result_.lines += lines;
    result_.answerBytes += lines * (size + 2);
    lineStart_ = at;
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
      } else {
        std::memcpy(out_ + result_.answerBytes, split.line.data(), split.line.size());
        Finish(split.line.size(), digit.value);
      }
    }
    lineStart_ += split.length;
    return lineStart_;
  }

 private:
  // Which of the line feeds a loop takes follow a carriage return.
  enum class Returns { kNone, kAll, kSome };

  // The loop of TakeDigitLines. Only a block near the end (`kNearEnd`) may hold a line whose
  // short-line read would pass the end of the bytes: every line that ends in a block starts in
  // it or before it. The loop keeps what it works on in locals: every byte written to the
  // answer could otherwise be a member of its own.
  template <bool kNearEnd, Returns kReturns>
  void TakeLines(size_t at, std::uint64_t feeds, std::uint64_t returnFeeds) {
    const std::string_view bytes = bytes_;
    char* out = out_ + result_.answerBytes;
    size_t start = lineStart_;
    for (; feeds != 0; feeds &= feeds - 1) {
      const auto bit = static_cast<unsigned>(std::countr_zero(feeds));
      const size_t feed = at + bit;
      size_t size = feed - start;
      if constexpr (kReturns == Returns::kAll) {
        --size;
      } else if constexpr (kReturns == Returns::kSome) {
        size -= (returnFeeds >> bit) & 1;
      }
      const char* const line = bytes.data() + start;
      if (size <= kShortLine && (!kNearEnd || start + kShortLine <= bytes.size())) [[likely]] {
        // A fixed size is one load and one store; the slack past the answer takes the rest.
        out[size] = Kernel::ShortLine(line, size, out);
      } else {
        std::memcpy(out, line, size);
        out[size] = static_cast<char>('0' + DigitOfDigits({line, ExaminedBytes(size)}));
      }
      out[size + 1] = '\n';
      out += size + 2;
      start = feed + 1;
    }
    result_.answerBytes = static_cast<size_t>(out - out_);
    lineStart_ = start;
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
  walk.TakeColumn();
  size_t at = walk.LineStart();  // the block being looked at starts here
  bool returnBefore = false;     // the byte before `at` is a carriage return
  Masks masks = MasksAt<Kernel>(bytes, at);
  while (at < bytes.size()) {
    // Each block's masks are taken a block ahead, since a line may end in its first two bytes.
    const Masks after = MasksAt<Kernel>(bytes, at + kBlock);
    // LineEnd in bit form: a carriage return belongs to the terminator only right before a line
    // feed; any other is a byte of the line, which only the walk knows what to do with.
    const bool returnInLine = returnBefore && (masks.feeds & 1) == 0;
    const std::uint64_t returnFeeds =
        masks.feeds & ((masks.returns << 1) | static_cast<std::uint64_t>(returnBefore));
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
          at, unusual == 0 ? masks.feeds : masks.feeds & ((unusual & (0 - unusual)) - 1),
          returnFeeds);
      walkLine = unusual != 0;
    }
    if (!walkLine) {
      at += kBlock;
      masks = after;
      continue;
    }
    walk.TakeLine();
    if (walk.TooLong()) {
      break;
    }
    // Past an unusual line, the lines may be a column again.
    walk.TakeColumn();
    at = walk.LineStart();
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
[[maybe_unused]] CHECKDIGIT_WIDE __attribute__((flatten)) ChunkLines ExtendWide(
    std::string_view bytes, char* out) {
  return ExtendWith<Avx2>(bytes, out);
}

}  // namespace

// The tests build the program once more for each narrower kernel (CHECKDIGIT_KERNEL), so that
// the tests of the whole program run every kernel on any machine; nothing a user sets chooses.
#if defined(CHECKDIGIT_KERNEL_BYTES)
ChunkLines ExtendLines(std::string_view bytes, char* out) {
  return ExtendLinesByteByByte(bytes, out);
}

const char* ExtendLinesKernel() { return "byte by byte"; }
#elif defined(CHECKDIGIT_KERNEL_BASELINE) || !defined(__SSE2__)
ChunkLines ExtendLines(std::string_view bytes, char* out) {
  return ExtendLinesBaseline(bytes, out);
}

const char* ExtendLinesKernel() { return kBaselineName; }
#else
namespace {

// Whether ExtendLines takes the wide kernel: asked of the CPU once.
bool TakesWide() {
  static const bool wide = HasWide();
  return wide;
}

}  // namespace

ChunkLines ExtendLines(std::string_view bytes, char* out) {
  return TakesWide() ? ExtendWide(bytes, out) : ExtendLinesBaseline(bytes, out);
}

const char* ExtendLinesKernel() { return TakesWide() ? "avx2" : kBaselineName; }
#endif

namespace {

// The most bytes a piece of ExtendLinesStreamed holds whose answer, after the bytes carried
// over from the piece before, fits the staging memory.
constexpr size_t kPieceBytes = (kStagingBytes - 64) / 2;

// Copies the `bytes` (a multiple of 16) at `from` to `to`, both aligned to 16, past the caches.
void Stream(char* to, const char* from, size_t bytes) {
#if defined(__SSE2__)
  for (size_t i = 0; i < bytes; i += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
#else
  std::memcpy(to, from, bytes);
#endif
}

// Returns how many of `bytes` the next piece takes: up to its last line feed within
// kPieceBytes, or the whole of a longer first line, or the rest.
size_t PieceBytes(std::string_view bytes) {
  if (bytes.size() <= kPieceBytes) {
    return bytes.size();
  }
  if (const void* feed = memrchr(bytes.data(), '\n', kPieceBytes); feed != nullptr) {
    return static_cast<size_t>(static_cast<const char*>(feed) - bytes.data()) + 1;
  }
  const size_t feed = bytes.find('\n', kPieceBytes);
  return feed == std::string_view::npos ? bytes.size() : feed + 1;
}

}  // namespace

ChunkLines ExtendLinesStreamed(std::string_view bytes, char* out, char* staging) {
  ChunkLines total;
  size_t streamed = 0;  // bytes of answer in `out`, a multiple of 16
  size_t carried = 0;   // bytes of answer after them, at the start of `staging`
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, PieceBytes(bytes));
    bytes.remove_prefix(piece.size());
    // A piece of one long line is made in `out` itself, after the bytes carried.
    const bool staged = carried + AnswerRoom(piece.size()) <= kStagingBytes;
    char* const made = staged ? staging : out + streamed;
    if (!staged) {
      std::memcpy(made, staging, carried);
    }
    ChunkLines part = ExtendLines(piece, made + carried);
    total.lines += part.lines;
    // After a line that does not check, the rest is only walked for its lines.
    if (!total.badCharacter) {
      total.badCharacter = std::move(part.badCharacter);
      const size_t bytesMade = carried + part.answerBytes;
      const size_t whole = bytesMade / 16 * 16;
      if (staged) {
        Stream(out + streamed, staging, whole);
      }
      std::memmove(staging, made + whole, bytesMade - whole);
      streamed += whole;
      carried = bytesMade - whole;
    }
    if (part.tooLong) {
      total.tooLong = true;
      break;
    }
  }
#if defined(__SSE2__)
  // The streamed stores are seen by other threads only once they are fenced.
  _mm_sfence();
#endif
  std::memcpy(out + streamed, staging, carried);
  total.answerBytes = streamed + carried;
  return total;
}

ChunkLines ExtendLinesBaseline(std::string_view bytes, char* out) {
  return ExtendWith<Baseline>(bytes, out);
}

ChunkLines ExtendLinesByteByByte(std::string_view bytes, char* out) {
  return ExtendWith<ByteByByte>(bytes, out);
}
