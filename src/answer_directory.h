#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The directory the answer is made in: the working directory and its lock, and where a dangling
// link at the answer path leads.

// Which file an entry is.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& status);

// A directory the run opened: for reading where it may, which locking and syncing it need, and
// for its path alone where it may not.
struct Directory {
  int fd = -1;
  bool readable = false;
  bool locked = false;  // the working directory's lock is the run's: no other run moves entries
};

// Opens `path` in `directory`, for its path alone where it may not be read; sets `error` to 0
// or the errno.
Directory OpenDirectoryAt(int directory, const char* path, int& error);

// Opens the working directory, `directory` as the user knows it, and takes an exclusive lock on
// it, held until the process ends, waiting while another process holds it, and after half a
// second saying so on standard error, once. A directory that cannot be read is opened for its
// path alone, which cannot be locked. Sets `error` to 0 or the errno.
Directory OpenWorkingDirectory(const std::string& directory, int& error);

// Where a chain of links leads: the directory and the name of the entry it ends at.
struct Target {
  Directory directory;
  std::string name;
  int error = 0;
};

// Follows the links from `name` in `directory` to the entry they end at, as opening the path to
// create it would, each from its own directory after the system has followed the rest of the
// chain from there, so that every link is held to its rules. With `dangling`, that entry must
// not exist: EEXIST when it does. A loop gives ELOOP.
Target FollowLinks(Directory directory, std::string name, bool dangling);

// Whether entries may be added to `directory` but never removed (chattr +a).
bool IsAppendOnly(const Directory& directory);
