// Throughput of the inner loops, in bytes per second of code list.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "check_digit.h"
#include "code_list.h"
#include "extend_codes.h"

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
      rest = SplitFirstLine(rest).rest;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * codes.size()));
}
BENCHMARK(BM_SplitFirstLine);

void BM_ExtendCodes(benchmark::State& state) {
  const std::string codes = Codes(1000000, 11);
  for (auto _ : state) {
    state.PauseTiming();
    Buffer upcs;
    if (!Reserve(upcs, codes.size() + 1)) {
      state.SkipWithError("no memory");
      break;
    }
    std::memcpy(upcs.data.get(), codes.data(), codes.size());
    upcs.size = codes.size();
    state.ResumeTiming();
    Result<Buffer> gtins = ExtendCodes(std::move(upcs));
    benchmark::DoNotOptimize(gtins.value.size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * codes.size()));
}
BENCHMARK(BM_ExtendCodes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
