// The floor of checkdigit's earlier design on this machine, kept beside bench/floor as a second
// yardstick: what reading the list twice and writing an answer of the same size cost with no
// compute at all. floor_two_reads LIST ANSWER_BYTES, in the directory of answer.txt: removes an
// earlier answer (freed on a thread of its own), reads the list in 512 KiB chunks on 8 threads,
// then reads it again on 8 threads while the calling thread writes ANSWER_BYTES bytes to a new
// answer.txt in 4 MiB writes. A yardstick for the benchmark, not a part of the program; it
// checks little.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = size_t{512} << 10;
constexpr size_t kWrite = size_t{4} << 20;
constexpr int kThreads = 8;

void ReadAll(int list, off_t size) {
  std::atomic<off_t> next{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<char> buffer(kChunk);
      for (off_t at; (at = next.fetch_add(kChunk)) < size;) {
        if (pread(list, buffer.data(), kChunk, at) < 0) {
          std::exit(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_two_reads LIST ANSWER_BYTES\n");
    return 2;
  }
  const int list = open(argv[1], O_RDONLY);
  struct stat status {};
  if (list < 0 || fstat(list, &status) != 0) {
    return 1;
  }
  ReadAll(list, status.st_size);
  const int earlier = open("answer.txt", O_RDONLY);
  unlink("answer.txt");
  if (earlier >= 0) {
    std::thread([earlier] { close(earlier); }).detach();
  }
  const int answer = open("answer.txt", O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (answer < 0) {
    return 1;
  }
  std::thread reading([&] { ReadAll(list, status.st_size); });
  std::vector<char> bytes(kWrite, '0');
  for (long long left = std::atoll(argv[2]); left > 0;) {
    const ssize_t written =
        write(answer, bytes.data(),
              left < static_cast<long long>(kWrite) ? static_cast<size_t>(left) : kWrite);
    if (written <= 0) {
      return 1;
    }
    left -= written;
  }
  reading.join();
  return 0;
}
