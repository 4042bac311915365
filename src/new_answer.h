#pragma once

#include "answer_directory.h"
#include "io.h"

// The new answer as a file: made beside the earlier answer, unnamed where the file system can,
// and the name it has before it takes the earlier one's place, which no way out of the run
// leaves behind but SIGKILL.

// Makes the new answer in `directory`, open for writing, mode 0666 before the umask: unnamed
// (O_TMPFILE) where the file system can make such files and /proc names that very file; a file
// of a name no one can guess, made exclusively, otherwise, which every failure and every signal
// that ends a process (but SIGKILL and those of a crash) removes. EPERM in an append-only
// directory, where a named file could not be removed again.
Call<int> MakeNewFile(const Directory& directory);

// Returns 0 when `name` in `directory` is the new answer itself, ESTALE when it is another
// entry, or the errno of the look.
int CheckNewFile(int directory, const char* name);

// Links the unnamed new answer `file` at `name` in `directory`, which never replaces anything;
// returns 0 or the errno. A /proc that is not the system's could link another file: that link
// goes again, and the errno is ESTALE.
int LinkUnnamed(int file, int directory, const char* name);

// Gives the unnamed new answer `file` a temporary name in `directory`; returns 0 or the errno.
int NameNewFile(int file, int directory);

// The new answer's temporary name, while HasTemporaryName(): the name it was made with, or the
// one NameNewFile gave it.
const char* TemporaryName();
bool HasTemporaryName();

// Says that the temporary name is no longer the new answer's to remove: it took another name,
// or the name holds what stood at the answer path.
void ReleaseTemporaryName();

// Removes the temporary name while it is the new answer's. Safe in a signal handler.
void RemoveTemporary();
