// The least a program can do for a small list, as a yardstick for the small-list table: the
// opens, reads and writes checkdigit makes, in C, linked statically, with nothing else. It
// prints the answer path and the prompt, reads the name line a byte at a time, reads the whole
// list (a few MiB at most) in one buffer, extends each line of digits with its check digit, and
// writes the answer into an unnamed file in the working directory, which then takes
// answer.txt's place in one step; `minimal durable` syncs as a power cut requires, the data
// before the naming and the directory after the exchange. It checks little; a failed call ends
// it with status 1.

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void Fail(const char* what) {
  perror(what);
  _exit(1);
}

int main(int argc, char** argv) {
  const int durable = argc == 2 && strcmp(argv[1], "durable") == 0;
  char directory[4096];
  if (getcwd(directory, sizeof directory) == NULL) {
    Fail("getcwd");
  }
  char path[4200];
  const int length = snprintf(path, sizeof path, "%s/answer.txt\n", directory);
  if (write(STDOUT_FILENO, path, (size_t)length) < 0 ||
      write(STDOUT_FILENO, "What is the name of the file: ", 30) < 0) {
    Fail("write");
  }
  char name[4096];
  size_t size = 0;
  while (size + 1 < sizeof name && read(STDIN_FILENO, name + size, 1) == 1 && name[size] != '\n') {
    ++size;
  }
  name[size] = '\0';
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int answer = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  const int list = open(name, O_RDONLY | O_CLOEXEC);
  if (dir < 0 || answer < 0 || list < 0) {
    Fail("open");
  }
  size_t capacity = 1 << 20;
  char* bytes = malloc(capacity);
  size_t got = 0;
  for (ssize_t n; (n = read(list, bytes + got, capacity - got)) > 0;) {
    got += (size_t)n;
    if (got == capacity && (bytes = realloc(bytes, capacity *= 2)) == NULL) {
      Fail("realloc");
    }
  }
  close(list);
  char* out = malloc(2 * got + 2);
  size_t written = 0;
  for (size_t start = 0; start < got;) {
    const char* feed = memchr(bytes + start, '\n', got - start);
    size_t end = feed != NULL ? (size_t)(feed - bytes) : got;
    const size_t next = end + 1;
    if (end > start && bytes[end - 1] == '\r') {
      --end;
    }
    const size_t examined = (end - start) % 2 == 0 && end > start ? end - start - 1 : end - start;
    int sum = 0;
    for (size_t i = 0; i < examined; ++i) {
      sum += (bytes[start + i] - '0') * (i % 2 == 0 ? 3 : 1);
    }
    memcpy(out + written, bytes + start, end - start);
    written += end - start;
    out[written++] = (char)('0' + (10 - sum % 10) % 10);
    out[written++] = '\n';
    start = next;
  }
  if (write(answer, out, written) != (ssize_t)written) {
    Fail("write");
  }
  if (durable && fdatasync(answer) != 0) {
    Fail("fdatasync");
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", answer);
  if (linkat(AT_FDCWD, link, dir, ".answer.txt.minimal", AT_SYMLINK_FOLLOW) != 0 ||
      close(answer) != 0) {
    Fail("linkat");
  }
  if (renameat2(dir, ".answer.txt.minimal", dir, "answer.txt", RENAME_EXCHANGE) == 0) {
    if (durable && fsync(dir) != 0) {
      Fail("fsync");
    }
    unlinkat(dir, ".answer.txt.minimal", 0);
  } else if (renameat2(dir, ".answer.txt.minimal", dir, "answer.txt", RENAME_NOREPLACE) != 0 ||
             (durable && fsync(dir) != 0)) {
    Fail("renameat2");
  }
  return 0;
}
