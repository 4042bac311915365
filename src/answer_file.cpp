#include "answer_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "error.h"
#include "io.h"
#include "threads.h"

namespace {

// Returns 0 once `file` is locked, or the errno of the attempt.
int Lock(int file, int how) {
  while (flock(file, how) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

void LockDirectory(const std::string& directory) {
  const int file = OpenFile(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file < 0) {
    return;
  }
  // Another run nearly always finishes within moments; one that does not deserves a word, so
  // that a run held by a stopped run, or by any program that took the lock, is not a mystery.
  constexpr int kQuietTries = 50;
  constexpr timespec kPause{0, 10'000'000};
  int error = Lock(file, LOCK_EX | LOCK_NB);
  for (int i = 0; error == EWOULDBLOCK && i < kQuietTries; ++i) {
    nanosleep(&kPause, nullptr);
    error = Lock(file, LOCK_EX | LOCK_NB);
  }
  if (error == EWOULDBLOCK) {
    Notice("waiting for " + directory + ": another run holds its lock");
    error = Lock(file, LOCK_EX);
  }
  if (error != 0) {
    close(file);  // the lock could not be had; nothing else rides on this descriptor
  }
}

Result<int> ReserveDescriptor(const std::string& path) {
  // Descriptor 2 is always open (PrepareProcess); a copy holds a number for the answer.
  const int reserved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (reserved < 0) {
    return {-1, SystemFailure("open " + path, errno)};
  }
  return {reserved, {}};
}

namespace {

// Removes the entry at `path`, a file first and a directory second; one that is gone already
// is no failure.
Failure Remove(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) {
    return {};
  }
  const int fileError = errno;
  if (rmdir(path.c_str()) == 0 || errno == ENOENT) {
    return {};
  }
  const int directoryError = errno;
  return SystemFailure("remove " + path, directoryError == ENOTDIR ? fileError : directoryError);
}

// Opens the answer path; returns the descriptor, or minus the errno of the failure.
int OpenAnswer(const std::string& path, int flags) {
  const int file = OpenFile(path.c_str(), O_RDWR | O_CLOEXEC | flags, 0666);
  return file >= 0 ? file : -errno;
}

Result<int> Opened(const std::string& path, int file) {
  if (file < 0) {
    return {-1, SystemFailure("open " + path, -file)};
  }
  return {file, {}};
}

// Creates the answer where the path has been made empty. O_EXCL never follows a link: whatever
// stands there by now was put there during the run, by someone else.
Result<int> CreateNew(const std::string& path) {
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    const int file = OpenAnswer(path, O_CREAT | O_EXCL);
    if (file != -EEXIST || attempt == kAttempts) {
      return Opened(path, file);
    }
    if (Failure removed = Remove(path)) {
      return {-1, std::move(removed)};
    }
  }
}

}  // namespace

Result<int> ReplaceAnswer(const std::string& path, int reserved) {
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0) {
    const int error = errno;
    close(reserved);
    // Nothing stands there; or the path cannot be looked into, which opening it tells.
    return error == ENOENT ? CreateNew(path) : Opened(path, OpenAnswer(path, O_CREAT | O_TRUNC));
  }
  struct stat target {};
  if (S_ISLNK(entry.st_mode) && stat(path.c_str(), &target) != 0) {
    // A dangling link, or a loop of links, as the run found it: it stays, and the system
    // resolves the path as it stands. Only a link seen here is ever followed.
    close(reserved);
    return Opened(path, OpenAnswer(path, O_CREAT | O_TRUNC));
  }
  // Freeing a large earlier answer takes longer than anything else here; held open, it is freed
  // when it is closed, beside the run. Only a plain file is opened, never a device or a FIFO,
  // and only with a descriptor to spare.
  const int earlier = S_ISREG(entry.st_mode)
                          ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                          : -1;
  Failure removed = Remove(path);
  if (earlier >= 0 && removed) {
    close(earlier);
  } else if (earlier >= 0) {
    CloseInBackground(earlier);
  }
  if (removed) {
    return {-1, std::move(removed)};
  }
  close(reserved);
  return CreateNew(path);
}
