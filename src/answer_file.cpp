#include "answer_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "threads.h"

int LockDirectory(const std::string& directory) {
  int file = -1;
  do {
    file = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (file < 0 && errno == EINTR);
  if (file < 0) {
    return -1;
  }
  int locked = -1;
  do {
    locked = flock(file, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    close(file);  // the lock could not be had; nothing else rides on this descriptor
    return -1;
  }
  return file;
}

Failure RemoveExisting(const std::string& path) {
  struct stat status {};
  // A path whose status cannot be read (missing, a dangling link) has nothing to remove.
  if (stat(path.c_str(), &status) != 0) {
    return {};
  }
  // Freeing a large earlier answer takes longer than anything else here; held open, it is freed
  // when it is closed, beside the run. Only a plain file is opened, never a device or a FIFO.
  const int earlier = S_ISREG(status.st_mode)
                          ? open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                          : -1;
  if (unlink(path.c_str()) == 0) {
    if (earlier >= 0) {
      CloseInBackground(earlier);
    }
    return {};
  }
  if (earlier >= 0) {
    close(earlier);
  }
  const int fileError = errno;
  if (rmdir(path.c_str()) == 0) {
    return {};
  }
  const int directoryError = errno;
  return SystemFailure("remove " + path, directoryError == ENOTDIR ? fileError : directoryError);
}

Result<int> CreateAnswerFile(const std::string& path) {
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file < 0) {
    return {-1, SystemFailure("open " + path, errno)};
  }
  return {file, {}};
}
