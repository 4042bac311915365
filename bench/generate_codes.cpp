// Writes a deterministic code list to standard output: generate_codes SHAPE LINES, SHAPE being
//   upca        lines of 11 digits ending in LF
//   upca-crlf   lines of 11 digits ending in CR LF
//   short       lines of 0 to 20 digits ending in LF
//   short-crlf  lines of 0 to 20 digits ending in CR LF
//   upca-space  lines of 11 digits ending in LF, one in 40,000 with a space after its digits
//   short-odd   lines of 0 to 20 bytes, every other one ending in CR LF, the rest in LF; a line
//               of even length ends in a letter or a space, which is never examined
//   mixed       lines of 11, 7 and 12 digits and empty lines ending in CR LF
// The same arguments give the same bytes on every machine (a fixed seed, std::mt19937_64).

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view shape = argc == 3 ? argv[1] : "";
  const bool upca = shape == "upca" || shape == "upca-crlf" || shape == "upca-space";
  const bool shortLines = shape == "short" || shape == "short-crlf" || shape == "short-odd";
  if (!upca && !shortLines && shape != "mixed") {
    std::fprintf(stderr,
                 "usage: generate_codes upca|upca-crlf|upca-space|short|short-crlf|short-odd|"
                 "mixed LINES\n");
    return 2;
  }
  const bool crlf = shape == "upca-crlf" || shape == "short-crlf" || shape == "mixed";
  const long long lines = std::atoll(argv[2]);
  std::mt19937_64 random(20261220);
  std::string block;
  for (long long i = 0; i < lines; ++i) {
    static constexpr int kMixedLengths[] = {11, 7, 12, 0};
    const int length = upca         ? 11
                       : shortLines ? static_cast<int>(random() % 21)
                                    : kMixedLengths[random() % 4];
    const bool oddEnd = shape == "short-odd" && length % 2 == 0 && length > 0;
    for (int j = 0; j < length - (oddEnd ? 1 : 0); ++j) {
      block += static_cast<char>('0' + random() % 10);
    }
    if (oddEnd) {
      block += " ABCXYZ"[random() % 7];
    }
    if (shape == "upca-space" && i % 40000 == 39999) {
      block += ' ';
    }
    block += crlf || (shape == "short-odd" && i % 2 == 1) ? "\r\n" : "\n";
    if (block.size() >= (1 << 20)) {
      std::fwrite(block.data(), 1, block.size(), stdout);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
