#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "failure.h"
#include "io.h"
#include "look_at_path.h"
#include "working_directory.h"

// The new answer: a file made beside the earlier one before the list is read, unnamed where the
// file system can, written as the list is read, and put in the earlier one's place in one step
// once it is whole. Until then nothing at the answer path is touched.

// The name the new answer has in its directory before it takes the earlier one's place, and
// which file it is. Plain data, since a signal handler reads it: the name the run holds is
// removed by every failure and every signal that ends a process but SIGKILL and those of a
// crash. One at a time.
class TemporaryName {
 public:
  // Makes this the name every way out of the run removes.
  TemporaryName();
  ~TemporaryName();
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;

  // Picks a new name no one can guess.
  void Pick();
  const char* Name() const { return name_; }

  // Says which file the new answer is: none (Identity{}) for a named file whose identity could
  // not be had, which is known by its name alone.
  void SetNewFile(Identity file) { file_ = file; }

  // Says that the name in `directory` is the new answer's to remove: it was made, or given,
  // there. Held() tells while it is.
  void Hold(int directory);
  bool Held() const { return held_ != 0; }

  // Says that the name is no longer the new answer's to remove: it took another name, or the
  // name holds what stood at the answer path.
  void Release() { held_ = 0; }

  // Removes the name while it is the new answer's. Safe in a signal handler.
  void Remove();

  // Fails with ESTALE when `name` in `directory` is not the new answer, or the errno of the look.
  Call<> IsNewFile(int directory, const char* name) const;

 private:
  int directory_ = -1;
  char name_[32] = {};
  volatile sig_atomic_t held_ = 0;
  Identity file_;
};

// The new answer while it is made: where it is made, and the file.
struct NewAnswer {
  Directory working;  // the working directory, locked where it could be read
  // Where the new file is made and named before it takes its place: the working directory, or
  // the directory of a dangling link's target.
  Directory madeIn;
  // The dangling link's target, which the new answer takes only while nothing stands there and
  // only while the link still leads there; none when it takes the answer path itself.
  std::optional<LinkTarget> linkTarget;
  int file = -1;  // the new answer, open for writing; -1 when it could not be made
  std::unique_ptr<TemporaryName> temporary;  // never null
};

// Opens the working directory, `directory` as the user knows it, takes an exclusive lock on it,
// held until the process ends, so that runs there take turns from before the list is opened
// (it may be another run's answer), looks at the answer path, and makes the new answer file,
// mode 0666 before the umask, in the directory of the entry it will take: unnamed (O_TMPFILE)
// where the file system can make such files and /proc names that very file, and otherwise
// a file of a name no one can guess, made exclusively, under the TemporaryName. Waits while
// another process holds the lock, and after half a second says so on standard error, once. A
// directory that cannot be read or locked leaves the run to go on without the lock. Nothing here
// ends the run: every line of the list must be checked first. A new answer that could not be
// made has the file -1 and the failure the run ends with then: "remove PATH: REASON" (`path`)
// when an entry stands at the path and the directory refused it, "open PATH: REASON" otherwise;
// EPERM in an append-only directory, where a named file could not be removed again.
Result<NewAnswer> PrepareAnswer(const std::string& directory, const std::string& path);

// Links the unnamed new answer `file` at `name` in `directory`, which never replaces anything.
// A /proc that is not the system's could link another file: that link goes again, and the
// errno is ESTALE.
Call<> LinkUnnamed(const TemporaryName& temporary, int file, int directory, const char* name);

// Gives the unnamed new answer `file` a temporary name in `directory`, and holds it.
Call<> NameNewFile(TemporaryName& temporary, int file, int directory);
