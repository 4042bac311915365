// Throughput of the inner loops, in bytes per second of code list.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "check_digit.h"
#include "extend_codes.h"
#include "lines.h"

namespace {

std::string Codes(size_t lines, size_t length) {
  std::mt19937_64 random(1);
  std::string codes;
  for (size_t i = 0; i < lines; ++i) {
    for (size_t j = 0; j < length; ++j) {
      codes += static_cast<char>('0' + random() % 10);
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
BENCHMARK(BM_CheckDigit)->Arg(7)->Arg(11)->Arg(12)->Arg(100);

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

// One chunk's lines, checked only (as first read) or extended into an answer (as then written).
void BM_ExtendChunk(benchmark::State& state) {
  const std::string codes = Codes(48000, 11);  // about a chunk
  std::string answer(AnswerBytes(codes.size()) + kPlainSlack, '\0');
  char* out = state.range(0) != 0 ? answer.data() : nullptr;
  for (auto _ : state) {
    const ChunkLines lines = ExtendChunk({codes, 0, codes.size()}, out);
    benchmark::DoNotOptimize(lines.answerBytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * codes.size()));
}
BENCHMARK(BM_ExtendChunk)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
