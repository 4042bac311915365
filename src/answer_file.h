#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

inline constexpr size_t kAnswerBlockBytes = 1 << 20;

// Writes `answer` to `file` in blocks of at most `blockBytes` bytes that end on line
// boundaries (a line longer than a block goes whole). Fails with "write PATH: REASON",
// leaving a byte prefix of `answer` in the file.
Failure WriteAnswer(int file, std::string_view path, std::string_view answer,
                    size_t blockBytes = kAnswerBlockBytes);
