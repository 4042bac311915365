#pragma once

#include <string>

#include "failure.h"

// The new answer: a file made beside the earlier one before the list is read, written as the
// list is read, and put in the earlier one's place in one step once it is whole. Until then
// nothing at the answer path is touched.
struct NewAnswer {
  // The directory of the entry the answer takes, and the entry's name there: the working
  // directory and "answer.txt", or, where a dangling link stood, the directory and the name of
  // its target.
  int directory = -1;
  bool directorySyncs = false;  // opened for reading, which a sync of the directory needs
  std::string name;
  bool exclusive = false;  // a dangling link's target: taken only while nothing stands there
  int file = -1;           // the new answer, open for writing; -1 when it could not be made
  int error = 0;           // why not
  bool standing = false;   // an entry stood at the path that the plain form would have removed
};

// Opens the working directory, `directory` as the user knows it, takes an exclusive lock on it,
// held until the process ends, so that runs there take turns from before the list is opened
// (it may be another run's answer), looks at the answer path, and makes the new answer file,
// mode 0666 before the umask, unnamed where the file system can, in the directory of the entry
// it will take. Waits while another process holds the lock, and after half a second says so on
// standard error, once. A directory that cannot be read or locked leaves the run to go on
// without the lock. Nothing here fails the run: what kept the file from being made is kept for
// AnswerFailure, since every line of the list must be checked first.
NewAnswer PrepareAnswer(const std::string& directory);

// Returns what a new answer that could not be made ends the run with: "remove PATH: REASON"
// when an entry stands at the path and the directory refused it, "open PATH: REASON" otherwise;
// nothing when it was made.
Failure AnswerFailure(const NewAnswer& answer, const std::string& path);

// Waits until the new answer's data is on the disk, closes it and puts it at the answer path in
// one step, whatever stands there now: an empty directory is removed first, anything else but a
// directory is exchanged with it and then removed, and a dangling link's target is taken only
// while nothing stands there. The directory is synced once the answer has its place, before
// what stood there is let go of, so that a power cut at any moment leaves one answer or the
// other, and the new one once this returns. Fails, leaving the path as it was and nothing new in
// the directory, with "write PATH: REASON" when a sync or the close fails, "remove PATH:
// REASON" ("directory not empty", say) or "open PATH: REASON".
Failure PlaceAnswer(NewAnswer& answer, const std::string& path);
