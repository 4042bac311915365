#include "answer_directory.h"

#include <fcntl.h>
#include <linux/fs.h>  // FS_IOC_GETFLAGS, FS_APPEND_FL
#include <sys/file.h>  // LOCK_EX, LOCK_NB
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "error.h"
#include "io.h"

Identity IdentityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

Directory OpenDirectoryAt(int directory, const char* path, int& error) {
  const Call<int> opened = OpenAt(directory, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.error == EACCES) {
    const Call<int> pathOnly = OpenAt(directory, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = pathOnly.error;
    return {pathOnly.value, false};
  }
  error = opened.error;
  return {opened.value, opened.error == 0};
}

Directory OpenWorkingDirectory(const std::string& directory, int& error) {
  Directory opened = OpenDirectoryAt(AT_FDCWD, ".", error);
  if (!opened.readable) {
    return opened;
  }
  // Another run nearly always finishes within moments; one that does not deserves a word, so
  // that a run held by a stopped run, or by any program that took the lock, is not a mystery.
  constexpr int kQuietTries = 50;
  constexpr timespec kPause{0, 10'000'000};
  int locked = LockFile(opened.fd, LOCK_EX | LOCK_NB).error;
  for (int i = 0; locked == EWOULDBLOCK && i < kQuietTries; ++i) {
    // An interrupted pause only shortens the wait before the word.
    static_cast<void>(nanosleep(&kPause, nullptr));
    locked = LockFile(opened.fd, LOCK_EX | LOCK_NB).error;
  }
  if (locked == EWOULDBLOCK) {
    Notice("waiting for " + directory + ": another run holds its lock");
    locked = LockFile(opened.fd, LOCK_EX).error;  // without it, runs only do not take turns
  }
  opened.locked = locked == 0;
  return opened;
}

Target FollowLinks(Directory directory, std::string name, bool dangling) {
  constexpr int kMostLinks = 40;  // as the system follows them
  Target at{directory, std::move(name), 0};
  for (int link = 0; link < kMostLinks; ++link) {
    // The system follows the rest of the chain first, so that each link is held to its rules
    // (fs.protected_symlinks among them), as it would be in a plain create.
    struct stat followed {};
    const int follows = StatAt(at.directory.fd, at.name.c_str(), followed, 0).error;
    if (follows != 0 && follows != ENOENT) {
      at.error = follows;
      return at;
    }
    char text[4096];
    const Call<size_t> length = ReadLinkAt(at.directory.fd, at.name.c_str(), text, sizeof text);
    if (length.error == ENOENT || length.error == EINVAL) {
      // The end of the links: nothing there, or something that is not a link.
      at.error = dangling && (follows == 0 || length.error == EINVAL) ? EEXIST : 0;
      return at;
    }
    if (length.error != 0 || length.value == sizeof text) {
      at.error = length.error != 0 ? length.error : ENAMETOOLONG;
      return at;
    }
    const std::string_view target(text, length.value);
    const size_t slash = target.rfind('/');
    const std::string head = slash == std::string_view::npos ? "."
                             : slash == 0                    ? "/"
                                                             : std::string(target.substr(0, slash));
    std::string tail(target.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (tail.empty() || tail == "." || tail == "..") {
      at.error = EISDIR;  // a name to create must not be a directory's
      return at;
    }
    int error = 0;
    const Directory opened = OpenDirectoryAt(at.directory.fd, head.c_str(), error);
    if (error != 0) {
      at.error = error;
      return at;
    }
    if (at.directory.fd != directory.fd) {
      close(at.directory.fd);  // only looked into: nothing to lose
    }
    at.directory = opened;
    at.name = std::move(tail);
  }
  at.error = ELOOP;
  return at;
}

bool IsAppendOnly(const Directory& directory) {
  int flags = 0;
  return directory.readable && ioctl(directory.fd, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & FS_APPEND_FL) != 0;
}
