#include "working_directory.h"

#include <fcntl.h>
#include <linux/fs.h>  // FS_IOC_GETFLAGS, FS_APPEND_FL
#include <sys/file.h>  // LOCK_EX, LOCK_NB
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "error.h"

Result<std::string> WorkingDirectory() {
  struct stat dot {};
  if (const Call<> looked = Stat(".", dot); looked.error != 0) {
    return {{}, SystemFailure("stat .", looked.error)};
  }
  // The user's own spelling of the path, as the shell kept it, reads better than the resolved
  // one; it is trusted only when it leads to the same directory.
  const char* pwd = std::getenv("PWD");
  struct stat named {};
  if (pwd != nullptr && pwd[0] == '/' && Stat(pwd, named).error == 0 &&
      IdentityOf(named) == IdentityOf(dot)) {
    return {pwd, {}};
  }
  Call<std::string> resolved = CurrentDirectory();
  if (resolved.error != 0) {
    return {{}, SystemFailure("getwd", resolved.error)};
  }
  return {std::move(resolved.value), {}};
}

Identity IdentityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

Call<Directory> OpenDirectoryAt(int directory, const char* path) {
  const Call<int> opened = OpenAt(directory, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.error == EACCES) {
    const Call<int> pathOnly = OpenAt(directory, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return {{pathOnly.value, false}, pathOnly.error};
  }
  return {{opened.value, opened.error == 0}, opened.error};
}

Call<Directory> OpenWorkingDirectory(const std::string& directory) {
  Call<Directory> opened = OpenDirectoryAt(AT_FDCWD, ".");
  if (!opened.value.readable) {
    return opened;
  }
  // Another run nearly always finishes within moments; one that does not deserves a word, so
  // that a run held by a stopped run, or by any program that took the lock, is not a mystery.
  constexpr int kQuietTries = 50;
  constexpr timespec kPause{0, 10'000'000};
  const int fd = opened.value.fd;
  Call<> locked = LockFile(fd, LOCK_EX | LOCK_NB);
  for (int i = 0; locked.error == EWOULDBLOCK && i < kQuietTries; ++i) {
    // An interrupted pause only shortens the wait before the word.
    static_cast<void>(nanosleep(&kPause, nullptr));
    locked = LockFile(fd, LOCK_EX | LOCK_NB);
  }
  if (locked.error == EWOULDBLOCK) {
    Notice("waiting for " + directory + ": another run holds its lock");
    locked = LockFile(fd, LOCK_EX);  // without it, runs only do not take turns
  }
  opened.value.locked = locked.error == 0;
  return opened;
}

bool IsAppendOnly(const Directory& directory) {
  int flags = 0;
  return directory.readable && ioctl(directory.fd, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & FS_APPEND_FL) != 0;
}
