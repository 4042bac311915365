#include "answer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "attempts.h"
#include "error.h"
#include "io.h"
#include "new_answer.h"

namespace {

// Looks at the answer path: a dangling link there is followed to where the new file is made.
// Returns 0 or the errno that keeps the file from being made.
int Look(NewAnswer& answer) {
  // A dangling link, as the run finds it, stays, and the new file takes its target's place, as
  // creating the path would; a loop of links, or one that cannot be followed, fails as opening
  // the path would. One that changes while it is followed is looked at again, and at last
  // replaced like any other entry.
  for (int look = 0; look <= kAttempts; ++look) {
    struct stat entry {};
    struct stat followed {};
    const int looked = StatAt(answer.working.fd, kAnswerName, entry, AT_SYMLINK_NOFOLLOW).error;
    const int followError = looked == 0 && S_ISLNK(entry.st_mode)
                                ? StatAt(answer.working.fd, kAnswerName, followed, 0).error
                                : 0;
    if (looked != 0 && looked != ENOENT) {
      return looked;
    }
    answer.standing = looked == 0 && followError == 0;
    if (followError != 0 && followError != ENOENT) {
      return followError;
    }
    if (followError == 0) {
      return 0;
    }
    const Target target = FollowLinks(answer.working, kAnswerName, true);
    struct stat home {};
    if (target.error == 0 && StatOf(target.directory.fd, home).error == 0) {
      answer.home = target.directory;
      answer.exclusive = true;
      answer.targetName = target.name;
      answer.link = IdentityOf(entry);
      answer.linkChanged = entry.st_ctim;
      answer.target = IdentityOf(home);
      return 0;
    }
    if (target.directory.fd != answer.working.fd) {
      close(target.directory.fd);  // only looked into: nothing to lose
    }
    if (target.error != EEXIST) {
      return target.error == 0 ? EIO : target.error;
    }
  }
  answer.standing = true;  // replaced at the end, like any other entry
  return 0;
}

}  // namespace

NewAnswer PrepareAnswer(const std::string& directory) {
  OnFatal(RemoveTemporary);
  NewAnswer answer;
  answer.working = OpenWorkingDirectory(directory, answer.error);
  if (answer.error != 0) {
    return answer;
  }
  answer.home = answer.working;
  answer.error = Look(answer);
  if (answer.error != 0) {
    return answer;
  }
  const Call<int> file = MakeNewFile(answer.home);
  answer.file = file.value;
  answer.error = file.error;
  return answer;
}

Failure AnswerFailure(const NewAnswer& answer, const std::string& path) {
  if (answer.file >= 0) {
    return {};
  }
  // The plain form removes what stands there before it creates the file: in a directory that
  // does not let the run make the file, the removal is what fails.
  const bool refused = answer.error == EACCES || answer.error == EPERM || answer.error == EROFS;
  return SystemFailure((answer.standing && refused ? "remove " : "open ") + path, answer.error);
}
