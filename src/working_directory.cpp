#include "working_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

Result<std::string> WorkingDirectory() {
  struct stat dot {};
  if (stat(".", &dot) != 0) {
    return {{}, SystemFailure("stat .", errno)};
  }
  // The user's own spelling of the path, as the shell kept it, reads better than the resolved
  // one; it is trusted only when it leads to the same directory.
  const char* pwd = std::getenv("PWD");
  struct stat named {};
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &named) == 0 && named.st_dev == dot.st_dev &&
      named.st_ino == dot.st_ino) {
    return {pwd, {}};
  }
  const std::unique_ptr<char, decltype(&std::free)> resolved(getcwd(nullptr, 0), &std::free);
  if (!resolved) {
    return {{}, SystemFailure("getwd", errno)};
  }
  std::string path(resolved.get());
  return {std::move(path), {}};
}
