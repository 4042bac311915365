#include "answer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

Failure RemoveExisting(const std::string& path) {
  struct stat status {};
  // A path whose status cannot be read (missing, a dangling link) has nothing to remove.
  if (stat(path.c_str(), &status) != 0) {
    return {};
  }
  if (unlink(path.c_str()) == 0) {
    return {};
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
