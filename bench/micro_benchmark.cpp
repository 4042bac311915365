// Throughput of the inner loops, in bytes per second of code list.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "check_digit.h"
#include "extend_lines.h"
#include "lines.h"

namespace {

// `lines` lines of `length` digits; with `odd`, every other line of even length ends in a
// space, which only the walk line by line accepts.
std::string Codes(size_t lines, size_t length, bool odd = false) {
  std::mt19937_64 random(1);
  std::string codes;
  for (size_t i = 0; i < lines; ++i) {
    const size_t size = length != 0 ? length : random() % 21;
    for (size_t j = 0; j < size; ++j) {
      codes += static_cast<char>('0' + random() % 10);
    }
    if (odd && size % 2 == 1 && i % 2 == 0) {
      codes += ' ';
    }
    codes += '\n';
  }
  return codes;
}

void BM_CheckDigit(benchmark::State& state) {
  const size_t length = static_cast<size_t>(state.range(0));
  const std::string codes = Codes(1000, length);
  for (auto _ : state) {
    int sum = 0;
    for (size_t at = 0; at < codes.size(); at += length + 1) {
      sum += CheckDigit(std::string_view(codes).substr(at, length)).value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * codes.size()));
}

BENCHMARK(BM_CheckDigit)->Arg(7)->Arg(11)->Arg(12)->Arg(20)->Arg(100);

void BM_SplitFirstLine(benchmark::State& state) {
  const std::string codes = Codes(100000, 11);
  for (auto _ : state) {
    size_t lines = 0;
    for (std::string_view rest = codes; !rest.empty(); ++lines) {
      rest.remove_prefix(SplitFirstLine(rest).length);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * codes.size()));
}
BENCHMARK(BM_SplitFirstLine);

// A chunk's lines checked and extended into an answer, as the workers do, by each kernel: the
// widest this CPU has (0), the baseline (1), byte by byte (2); on 11-digit lines, a column of
// one length, on lines of 0 to 20 digits, and on those with odd lines among them.
void BM_ExtendLines(benchmark::State& state) {
  static constexpr ChunkLines (*kKernels[])(std::string_view, char*) = {
      ExtendLines, ExtendLinesBaseline, ExtendLinesByteByByte};
  const auto kernel = kKernels[state.range(0)];
  const size_t length = static_cast<size_t>(state.range(1));
  const bool odd = state.range(2) != 0;
  const std::string codes = Codes(length == 11 ? 21000 : 24000, length, odd);  // about a chunk
  std::string answer(AnswerRoom(codes.size()), '\0');
  for (auto _ : state) {
    const ChunkLines lines = kernel(codes, answer.data());
    benchmark::DoNotOptimize(lines.answerBytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * codes.size()));
}
BENCHMARK(BM_ExtendLines)
    ->ArgNames({"kernel", "length", "odd"})
    ->ArgsProduct({{0, 1, 2}, {11, 0}, {0}})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1});

}  // namespace

BENCHMARK_MAIN();
