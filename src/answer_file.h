#pragma once

#include <ctime>
#include <string>

#include "answer_directory.h"
#include "failure.h"

// The answer's name in the working directory.
inline constexpr char kAnswerName[] = "answer.txt";

// The new answer: a file made beside the earlier one before the list is read, written as the
// list is read, and put in the earlier one's place in one step once it is whole. Until then
// nothing at the answer path is touched.
struct NewAnswer {
  Directory working;  // the working directory, locked where it could be read
  // Where the new file is made and named before it takes its place: the working directory, or
  // the directory of a dangling link's target, which it takes only while nothing stands there.
  Directory home;
  bool exclusive = false;
  std::string targetName;  // the dangling link's target's name in `home`
  Identity link;           // the dangling link as the run followed it, and its target's
  Identity target;         // directory: the end looks again whether the link still leads there
  timespec linkChanged{};  // the link's change time: a new link may take a freed inode's number
  int file = -1;           // the new answer, open for writing; -1 when it could not be made
  int error = 0;           // why it could not be made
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
