#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "code_list.h"
#include "failure.h"

// Each line's check digit, in order: line i of the code list followed by gtins[i] is its
// extended code. Held as digits so that the lines are not copied.
Result<std::string> ExtendCodes(const CodeList& upcs);

// Removes whatever `path` leads to when its status can be read: a file, a symbolic link
// itself, or an empty directory. Fails with "remove PATH: REASON".
Failure RemoveExisting(const std::string& path);

// Creates or truncates `path` for reading and writing, mode 0666 before the umask. Fails with
// "open PATH: REASON".
Result<int> CreateAnswerFile(const std::string& path);

inline constexpr size_t kAnswerBlockBytes = 1 << 20;

// Writes every extended code and a line feed to `file` in blocks of at most `blockBytes`
// bytes (at least kMaxLineBytes + 1) that end on line boundaries. Fails with
// "write PATH: REASON", leaving a byte prefix of the full answer in the file.
Failure WriteAnswer(int file, std::string_view path, const CodeList& upcs, std::string_view gtins,
                    size_t blockBytes = kAnswerBlockBytes);
