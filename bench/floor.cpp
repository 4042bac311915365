// The floor of checkdigit's design on this machine: what reading the list once and writing an
// answer of the same size beside the earlier one, then putting it in its place, cost with no
// compute at all. floor LIST ANSWER_BYTES [durable], in the directory of answer.txt: reads the
// list in 512 KiB chunks on 8 threads while the calling thread writes ANSWER_BYTES bytes, 4 MiB
// a write, into an unnamed file in "."; then names it through /proc, closes it, exchanges it
// with answer.txt (or takes the name where nothing stands) and removes the earlier answer, whose
// pages a child process frees beside the run. With "durable", it saves as a power cut requires:
// sync_file_range(SYNC_FILE_RANGE_WRITE) after each write, fdatasync before the naming, and
// fsync of the directory after the exchange. A yardstick for the benchmark, not a part of the
// program; it checks little, but a failed call ends it with status 1, so that it never times
// less than the work.

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kChunk = size_t{512} << 10;
constexpr size_t kWrite = size_t{4} << 20;
constexpr int kThreads = 8;
constexpr char kAnswerName[] = "answer.txt";

[[noreturn]] void Fail(const std::string& what) {
  std::perror(what.c_str());
  std::_Exit(1);  // from any thread, with the others still running
}

void ReadAll(int list, off_t size) {
  std::atomic<off_t> next{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<char> buffer(kChunk);
      for (off_t at; (at = next.fetch_add(kChunk)) < size;) {
        if (pread(list, buffer.data(), kChunk, at) < 0) {
          Fail("pread");
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

void WriteAll(int answer, long long bytes, bool durable) {
  const std::vector<char> block(kWrite, '0');
  off_t offset = 0;
  for (long long left = bytes; left > 0;) {
    const size_t size = left < static_cast<long long>(kWrite) ? static_cast<size_t>(left) : kWrite;
    const ssize_t written = write(answer, block.data(), size);
    if (written <= 0) {
      Fail("write");
    }
    if (durable && sync_file_range(answer, offset, written, SYNC_FILE_RANGE_WRITE) != 0) {
      Fail("sync_file_range");
    }
    offset += written;
    left -= written;
  }
  if (durable && fdatasync(answer) != 0) {
    Fail("fdatasync");
  }
}

// A name no one can guess, as the program's is: one that could be guessed would need checks.
std::string TemporaryName() {
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[12];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    Fail("getrandom");
  }
  std::string name = ".answer.txt.";
  for (const unsigned char byte : random) {
    name += kLetters[byte % (sizeof kLetters - 1)];
  }
  return name;
}

// Closes `earlier`, the last descriptor of the removed answer, in a child that holds nothing
// else, so that the kernel frees its pages there and neither this exit nor whoever waits for it
// waits for that. The pipes order it: `done` closes once the child has let go of all else, `go`
// once this process has closed its own copy, so that the child's close is the last.
void CloseBeside(int earlier) {
  int done[2];
  int go[2];
  if (pipe2(done, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
    Fail("pipe2");
  }
  const pid_t child = fork();
  if (child < 0) {
    Fail("fork");
  }
  if (child == 0) {
    int keep[] = {earlier, done[1], go[0]};
    std::sort(std::begin(keep), std::end(keep));
    close_range(0, keep[0] - 1, 0);
    close_range(keep[0] + 1, keep[1] - 1, 0);
    close_range(keep[1] + 1, keep[2] - 1, 0);
    close_range(keep[2] + 1, ~0U, 0);
    close(done[1]);
    char byte;
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(earlier);
    _exit(0);
  }
  if (close(earlier) != 0 || close(done[1]) != 0 || close(go[0]) != 0) {
    Fail("close");
  }
  char byte;
  while (read(done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  if (close(done[0]) != 0 || close(go[1]) != 0) {
    Fail("close");
  }
}

// Puts the file named `temporary` at answer.txt in one step and lets go of what stood there.
void TakePlace(int directory, const std::string& temporary, bool durable) {
  if (renameat2(directory, temporary.c_str(), directory, kAnswerName, RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT ||
        renameat2(directory, temporary.c_str(), directory, kAnswerName, RENAME_NOREPLACE) != 0) {
      const int error = errno;
      unlinkat(directory, temporary.c_str(), 0);  // a failed run leaves nothing behind
      errno = error;
      Fail("renameat2");
    }
    if (durable && fsync(directory) != 0) {
      Fail("fsync");
    }
    return;
  }
  if (durable && fsync(directory) != 0) {
    Fail("fsync");
  }
  // Opened before the unlink, so that the unlink does not free it here.
  const int earlier = openat(directory, temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (earlier < 0) {
    Fail("open " + temporary);
  }
  if (unlinkat(directory, temporary.c_str(), 0) != 0) {
    Fail("unlink " + temporary);
  }
  CloseBeside(earlier);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "durable")) {
    std::fprintf(stderr, "usage: floor LIST ANSWER_BYTES [durable]\n");
    return 2;
  }
  const bool durable = argc == 4;
  const int list = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (list < 0) {
    Fail(std::string("open ") + argv[1]);
  }
  struct stat status {};
  if (fstat(list, &status) != 0) {
    Fail("fstat");
  }
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    Fail("open .");
  }
  const int answer = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (answer < 0) {
    Fail("open O_TMPFILE");
  }
  std::thread reading([&] { ReadAll(list, status.st_size); });
  WriteAll(answer, std::atoll(argv[2]), durable);
  reading.join();
  const std::string temporary = TemporaryName();
  const std::string link = "/proc/self/fd/" + std::to_string(answer);
  if (linkat(AT_FDCWD, link.c_str(), directory, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    Fail("linkat " + temporary);
  }
  if (close(answer) != 0) {
    Fail("close " + temporary);
  }
  TakePlace(directory, temporary, durable);
  return 0;
}
