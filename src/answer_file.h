#pragma once

#include <string>

#include "failure.h"

// Removes whatever `path` leads to when its status can be read: a file, a symbolic link
// itself, or an empty directory. Fails with "remove PATH: REASON".
Failure RemoveExisting(const std::string& path);

// Creates or truncates `path` for reading and writing, mode 0666 before the umask. Fails with
// "open PATH: REASON".
Result<int> CreateAnswerFile(const std::string& path);
