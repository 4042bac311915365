#pragma once

#include <string>

#include "failure.h"

// Takes an exclusive lock on the working directory, `directory` as the user knows it, held
// until the process ends, so that runs there take turns from before the list is opened (it may
// be another run's answer) to the last write. Waits while another process holds it, and after
// half a second says so on standard error, once. A directory that cannot be opened or locked
// (no read permission, some network file systems) leaves the run to go on without.
void LockDirectory(const std::string& directory);

// Makes sure of a descriptor for the answer file before anything is removed, and returns it
// for ReplaceAnswer. Fails with "open PATH: REASON", "too many open files" when none is left.
Result<int> ReserveDescriptor(const std::string& path);

// The point of no return. Removes whatever stands at `path` when its status can be read (a
// file, a symbolic link itself, an empty directory) and creates a new answer file there, mode
// 0666 before the umask, in the place of `reserved`. Anything found at the path once it was
// made empty appeared during the run: it is removed in turn, never followed or written into.
// A dangling link, or a path that cannot be looked into, is opened as the system resolves it.
// Fails with "remove PATH: REASON" or "open PATH: REASON".
Result<int> ReplaceAnswer(const std::string& path, int reserved);
