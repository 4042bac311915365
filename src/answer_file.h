#pragma once

#include <string>

#include "failure.h"

// Takes an exclusive lock on `directory`, held until the process ends, so that runs there
// replace the answer one after another. Returns the descriptor that holds it, or -1 when the
// directory cannot be opened or locked (a directory without read permission, some network
// file systems); the run then goes on without it.
int LockDirectory(const std::string& directory);

// Removes whatever `path` leads to when its status can be read: a file, a symbolic link
// itself, or an empty directory. Fails with "remove PATH: REASON".
Failure RemoveExisting(const std::string& path);

// Creates or truncates `path` for reading and writing, mode 0666 before the umask. Fails with
// "open PATH: REASON".
Result<int> CreateAnswerFile(const std::string& path);
