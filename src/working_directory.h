#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "failure.h"
#include "io.h"

// The working directory: its path as the user knows it, and the directory itself, opened and
// locked so that runs in it take turns.

// Returns the absolute path of the working directory: PWD's text, symbolic links and all,
// when it is absolute and names the same directory as "."; otherwise the kernel's answer.
// Fails with "stat .: REASON" or "getwd: REASON".
Result<std::string> WorkingDirectory();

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

// Opens `path` in `directory`, for its path alone where it may not be read.
Call<Directory> OpenDirectoryAt(int directory, const char* path);

// Opens the working directory, `directory` as the user knows it, and takes an exclusive lock on
// it, held until the process ends, waiting while another process holds it, and after half a
// second saying so on standard error, once. A directory that cannot be read is opened for its
// path alone, which cannot be locked.
Call<Directory> OpenWorkingDirectory(const std::string& directory);

// Whether entries may be added to `directory` but never removed (chattr +a).
bool IsAppendOnly(const Directory& directory);
