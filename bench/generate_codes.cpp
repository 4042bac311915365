// Writes a deterministic code list to standard output:
//   generate_codes upca N   N lines of 11 digits
//   generate_codes mixed N  N lines of 11, 7 and 12 digits and empty lines, ending in CR LF
// The same arguments give the same bytes on every machine (a fixed seed, std::mt19937_64).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "upca") != 0 && std::strcmp(argv[1], "mixed") != 0)) {
    std::fprintf(stderr, "usage: generate_codes upca|mixed LINES\n");
    return 2;
  }
  const bool mixed = std::strcmp(argv[1], "mixed") == 0;
  const long long lines = std::atoll(argv[2]);
  std::mt19937_64 random(20261220);
  std::string block;
  for (long long i = 0; i < lines; ++i) {
    static constexpr int kLengths[] = {11, 7, 12, 0};
    const int length = mixed ? kLengths[random() % 4] : 11;
    for (int j = 0; j < length; ++j) {
      block += static_cast<char>('0' + random() % 10);
    }
    block += mixed ? "\r\n" : "\n";
    if (block.size() >= (1 << 20)) {
      std::fwrite(block.data(), 1, block.size(), stdout);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
