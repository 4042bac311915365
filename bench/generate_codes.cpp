// Writes a deterministic code list to standard output: generate_codes SHAPE LINES, SHAPE being
//   upca        lines of 11 digits ending in LF
//   upca-crlf   lines of 11 digits ending in CR LF
//   short       lines of 0 to 20 digits ending in LF
//   short-crlf  lines of 0 to 20 digits ending in CR LF
//   mixed       lines of 11, 7 and 12 digits and empty lines ending in CR LF
// The same arguments give the same bytes on every machine (a fixed seed, std::mt19937_64).

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view shape = argc == 3 ? argv[1] : "";
  const bool upca = shape == "upca" || shape == "upca-crlf";
  const bool shortLines = shape == "short" || shape == "short-crlf";
  if (!upca && !shortLines && shape != "mixed") {
    std::fprintf(stderr, "usage: generate_codes upca|upca-crlf|short|short-crlf|mixed LINES\n");
    return 2;
  }
  const char* terminator = shape == "upca" || shape == "short" ? "\n" : "\r\n";
  const long long lines = std::atoll(argv[2]);
  std::mt19937_64 random(20261220);
  std::string block;
  for (long long i = 0; i < lines; ++i) {
    static constexpr int kMixedLengths[] = {11, 7, 12, 0};
    const int length = upca         ? 11
                       : shortLines ? static_cast<int>(random() % 21)
                                    : kMixedLengths[random() % 4];
    for (int j = 0; j < length; ++j) {
      block += static_cast<char>('0' + random() % 10);
    }
    block += terminator;
    if (block.size() >= (1 << 20)) {
      std::fwrite(block.data(), 1, block.size(), stdout);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
