#include "place_answer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>

#include "attempts.h"
#include "io.h"
#include "new_answer.h"
#include "process.h"

namespace {

// The entry the answer takes: a dangling link's target, or the answer path.
const Directory& PlaceDirectory(const NewAnswer& answer) {
  return answer.exclusive ? answer.home : answer.working;
}
const char* PlaceName(const NewAnswer& answer) {
  return answer.exclusive ? answer.targetName.c_str() : kAnswerName;
}

// Whether the dangling link the run followed is still there and leads where it did, as the
// system would follow it now, whether or not something has appeared at its target.
bool StillLeadsThere(const NewAnswer& answer) {
  struct stat entry {};
  if (StatAt(answer.working.fd, kAnswerName, entry, AT_SYMLINK_NOFOLLOW).error != 0 ||
      !S_ISLNK(entry.st_mode) || IdentityOf(entry) != answer.link ||
      entry.st_ctim.tv_sec != answer.linkChanged.tv_sec ||
      entry.st_ctim.tv_nsec != answer.linkChanged.tv_nsec) {
    return false;
  }
  const Target target = FollowLinks(answer.working, kAnswerName, false);
  struct stat home {};
  const bool same = target.error == 0 && target.name == answer.targetName &&
                    StatOf(target.directory.fd, home).error == 0 &&
                    IdentityOf(home) == answer.target;
  if (target.directory.fd != answer.working.fd && target.directory.fd != answer.home.fd) {
    close(target.directory.fd);  // only looked into: nothing to lose
  }
  return same;
}

// What one attempt at putting the new answer in place came to: `error` 0 when it has its place,
// EEXIST when something beside the run came or went at the name meanwhile, so that the run must
// look again, and otherwise the errno and the word its message opens with.
struct Attempt {
  int error = 0;
  const char* word = "open ";
};

// Makes what now stands at the answer's name last through a power cut. A directory the run may
// not read cannot be synced: there the name reaches the disk when the system writes it out.
int SyncPlace(const NewAnswer& answer) {
  const Directory& directory = PlaceDirectory(answer);
  return directory.readable ? SyncAll(directory.fd).error : 0;
}

// Closes the new answer, which now has its place, and syncs that place: what must hold before
// the earlier entry is let go of. Returns 0 or the errno; a failed close is a failed write.
int Settle(NewAnswer& answer) {
  const int closed = Close(answer.file).error;
  answer.file = -1;
  return closed != 0 ? closed : SyncPlace(answer);
}

// Returns 0 when what the run just moved to the answer's name is the new answer; ESTALE when
// it is another entry, which another program put under the temporary name, or at the name right
// after; ENOENT when the name was emptied meanwhile; or the errno of the look. Whatever else
// came in is never taken for the answer. Only a run that holds the directory's lock can tell:
// where runs do not take turns, another run's answer may take the new one's place at any moment.
int CameIn(const NewAnswer& answer) {
  return answer.working.locked ? CheckNewFile(PlaceDirectory(answer).fd, PlaceName(answer)) : 0;
}

// How the entry under the temporary name was moved to an empty answer's name.
struct Move {
  int error = 0;
  bool linked = false;  // a second link, the temporary name kept
};

// Moves the entry under the temporary name to the answer's name by a step that never replaces
// anything; where the file system renames only plainly, by a second link, and where it has no
// links either, by a plain rename, nothing having stood there a moment ago.
Move MoveToEmptyName(const NewAnswer& answer) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  const int renamed =
      RenameAt(answer.home.fd, TemporaryName(), directory, name, RENAME_NOREPLACE).error;
  if (renamed != EINVAL) {
    return {renamed, false};
  }
  const int linked = LinkAt(answer.home.fd, TemporaryName(), directory, name, 0).error;
  if ((linked == EPERM || linked == EOPNOTSUPP) && !answer.exclusive) {
    return {RenameAt(answer.home.fd, TemporaryName(), directory, name, 0).error, false};
  }
  return {linked, true};
}

// Takes back a move that put another entry at the answer's name: the link the run made goes, or
// the entry goes back under the temporary name, which is no longer the run's.
void UndoMove(const NewAnswer& answer, const Move& move) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  if (move.linked) {
    static_cast<void>(UnlinkAt(directory, name, 0));  // the run's own second link
  } else if (RenameAt(directory, name, answer.home.fd, TemporaryName(), RENAME_NOREPLACE).error ==
             EINVAL) {
    static_cast<void>(RenameAt(directory, name, answer.home.fd, TemporaryName(), 0));
  }
  RemoveTemporary();  // the new answer's, should it be what went back
}

// Gives the new answer the answer's name where nothing stands; EEXIST when something does.
Attempt TakeEmptyName(NewAnswer& answer) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  if (!HasTemporaryName() && IsAppendOnly(answer.home)) {
    // Where no entry may go again, a temporary name could never be removed: the new answer is
    // linked at its name at once, which never replaces anything, and which no other run can
    // take from it there.
    if (const int error = LinkUnnamed(answer.file, directory, name); error != 0) {
      return {error, "open "};
    }
  } else {
    // Named first, where only this run looks, so that the name it takes is checked before it
    // has it: another run may put its own answer at the name the moment after.
    if (!HasTemporaryName()) {
      if (const int named = NameNewFile(answer.file, answer.home.fd); named != 0) {
        return {named, "open "};
      }
    }
    const Move move = MoveToEmptyName(answer);
    if (move.error != 0) {
      return {move.error, "open "};
    }
    if (const int came = CameIn(answer); came != 0) {
      UndoMove(answer, move);
      return {came, "open "};
    }
    if (move.linked) {
      RemoveTemporary();  // the second name, the run's own
    } else {
      ReleaseTemporaryName();
    }
  }
  if (const int settled = Settle(answer); settled != 0) {
    // Nothing stood there, and nothing does again. Should even that fail, the new answer, whole
    // and synced, stays: the README says so.
    static_cast<void>(UnlinkAt(directory, name, 0));
    return {settled, "write "};
  }
  return {};
}

// Puts the earlier entry, under the temporary name after an exchange, back at the answer's
// name, and the new answer under the temporary name again; where the name went meanwhile, the
// earlier entry goes back alone. Another program may move entries in and out of the name
// meanwhile: the exchange is made again until the temporary name holds the new answer. Where
// that cannot be done, the entry under the temporary name keeps it rather than be removed.
void PutBack(const NewAnswer& answer) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int error = RenameAt(answer.home.fd, TemporaryName(), directory, name, RENAME_EXCHANGE).error;
    if (error == 0 && CheckNewFile(answer.home.fd, TemporaryName()) != 0) {
      continue;  // what came back is not the new answer: it goes back too
    }
    if (error == ENOENT) {
      error = RenameAt(answer.home.fd, TemporaryName(), directory, name, RENAME_NOREPLACE).error;
      if (error == EEXIST) {
        continue;
      }
      ReleaseTemporaryName();  // back alone, or kept under the temporary name
      return;
    }
    if (error != 0) {
      ReleaseTemporaryName();
    }
    return;
  }
  ReleaseTemporaryName();
}

// Closes every descriptor but those in `keep`, sorted; returns false when that cannot be done.
// Only calls a forked process may make.
bool CloseAllBut(const int (&keep)[3]) {
  unsigned from = 0;
  for (const int fd : keep) {
    if (static_cast<unsigned>(fd) > from &&
        close_range(from, static_cast<unsigned>(fd) - 1, 0) != 0) {
      return false;
    }
    from = static_cast<unsigned>(fd) + 1;
  }
  return close_range(from, ~0U, 0) == 0;
}

// Closes `file`, the last descriptor of a removed file, where the run does not wait for the
// system to give its pages back, which takes a while for a large one: in a process of its own
// that holds nothing else and outlives the run by as long as that takes; here, when no process
// will start.
void CloseBesideTheRun(int file) {
  // A process of its own holds the file and nothing else: the run's exit does not wait for it,
  // it holds no lock, pipe, terminal or directory, and it ends once the file is freed. Two pipes
  // order the hand-over: a byte on `held` says the process has let go of all else, and `go`
  // closes once the run has closed its own descriptor of the file, so that the process's is the
  // last. A process that cannot let go of all else ends at once, and the run frees the file.
  int held[2];
  int go[2];
  if (pipe2(held, O_CLOEXEC) != 0) {
    close(file);  // the last descriptor: freed here
    return;
  }
  if (pipe2(go, O_CLOEXEC) != 0) {
    close(held[0]);
    close(held[1]);
    close(file);
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    // Its wait ends when the run's end of `go` closes, whatever else it still holds.
    close(go[1]);
    close(held[0]);
    int keep[] = {file, held[1], go[0]};
    std::sort(std::begin(keep), std::end(keep));
    if (chdir("/") != 0 || !CloseAllBut(keep) || write(held[1], "y", 1) != 1) {
      _exit(1);
    }
    close(held[1]);
    char byte;
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(file);
    _exit(0);
  }
  close(held[1]);
  close(go[0]);
  char byte = 0;
  const bool holdsOnlyTheFile = child > 0 && ReadSome(held[0], &byte, 1).value == 1;
  if (child > 0 && !holdsOnlyTheFile) {
    // It ended without letting go: once it is gone, nothing of the run's is left with it.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close(file);  // the last descriptor, unless the process holds one
  close(held[0]);
  close(go[1]);
}

// Lets go of the earlier entry, now under the temporary name; returns 0 or the errno. Freeing a
// large file takes longer than anything else here; held open, it is freed when it is closed,
// beside the run. Only a plain file is opened, never a device or a FIFO.
int RemoveEarlier(const NewAnswer& answer, const struct stat& entry) {
  if (S_ISDIR(entry.st_mode)) {
    const int removed = UnlinkAt(answer.home.fd, TemporaryName(), AT_REMOVEDIR).error;
    if (removed == 0) {
      ReleaseTemporaryName();
    }
    return removed;
  }
  const int earlier = S_ISREG(entry.st_mode)
                          ? OpenAt(answer.home.fd, TemporaryName(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                .value
                          : -1;
  if (const int error = UnlinkAt(answer.home.fd, TemporaryName(), 0).error; error != 0) {
    if (earlier >= 0) {
      close(earlier);  // only read from: nothing to lose
    }
    return error;
  }
  ReleaseTemporaryName();
  // Freeing an answer that was written out takes about 0.6 ms a MiB; starting the process that
  // does it beside the run, about 1 ms.
  constexpr std::uint64_t kFreedBeside = std::uint64_t{4} << 20;
  struct stat status {};
  if (earlier >= 0 && StatOf(earlier, status).error == 0 &&
      static_cast<std::uint64_t>(status.st_blocks) * 512 >= kFreedBeside) {
    CloseBesideTheRun(earlier);
  } else if (earlier >= 0) {
    close(earlier);  // only read from: nothing to lose
  }
  return 0;
}

// Returns ENOTEMPTY when `name` in `directory` is a directory that holds entries: such a
// directory fails the run, as removing it would, and is never moved. 0 when it holds none, or
// cannot be opened (the removal tells); the errno when it cannot be read.
int EntriesIn(int directory, const char* name) {
  const Call<int> opened = OpenAt(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened.error != 0) {
    return 0;
  }
  DIR* entries = fdopendir(opened.value);
  if (entries == nullptr) {
    const int error = errno;
    close(opened.value);  // only looked into: nothing to lose
    return error;
  }
  int found = 0;
  errno = 0;
  for (const dirent* entry = readdir(entries); entry != nullptr && found == 0;
       entry = readdir(entries)) {
    const std::string_view entryName = entry->d_name;
    found = entryName != "." && entryName != ".." ? ENOTEMPTY : 0;
  }
  found = found == 0 ? errno : found;  // readdir sets it only when it fails
  closedir(entries);                   // only looked into: nothing to lose
  return found;
}

// Replaces what stands at the answer's name, `entry`, on a file system that cannot exchange: an
// empty directory is removed first and comes back should the new answer not take its place; a
// plain rename replaces anything else, and the earlier entry goes with it.
Attempt ReplacePlainly(NewAnswer& answer, const struct stat& entry) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  if (S_ISDIR(entry.st_mode)) {
    const int removed = UnlinkAt(directory, name, AT_REMOVEDIR).error;
    if (removed != 0) {
      return removed == ENOENT ? Attempt{EEXIST} : Attempt{removed, "remove "};
    }
    // Should the new answer not take the name, the directory comes back, but where something
    // else took it meanwhile; the README says what a failed mkdirat leaves.
    const Attempt taken = TakeEmptyName(answer);
    if (taken.error != 0 && taken.error != EEXIST &&
        mkdirat(directory, name, entry.st_mode & 07777) != 0) {
      return {errno, "remove "};
    }
    return taken;
  }
  if (const int renamed = RenameAt(answer.home.fd, TemporaryName(), directory, name, 0).error;
      renamed != 0) {
    return {renamed, "remove "};
  }
  ReleaseTemporaryName();
  // Another entry that came in has replaced the earlier one, which cannot come back; it is
  // never taken for the answer all the same.
  if (const int came = CameIn(answer); came != 0) {
    return {came, "open "};
  }
  const int settled = Settle(answer);
  return settled != 0 ? Attempt{settled, "write "} : Attempt{};
}

// Exchanges the new answer with `entry`, what stands at the answer's name, in one step, and lets
// go of the earlier entry.
Attempt Replace(NewAnswer& answer, const struct stat& entry) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  if (const int entries = S_ISDIR(entry.st_mode) ? EntriesIn(directory, name) : 0; entries != 0) {
    return {entries, "remove "};
  }
  // Entries may be added to such a directory, never removed: nothing could be replaced there,
  // and a temporary name would stay.
  if (IsAppendOnly(answer.home) || IsAppendOnly(PlaceDirectory(answer))) {
    return {EPERM, "remove "};
  }
  if (!HasTemporaryName()) {
    if (const int error = NameNewFile(answer.file, answer.home.fd); error != 0) {
      return {error, "open "};
    }
  }
  // On ext4, a rename over a file writes the new one's pages out at once; an exchange does not.
  const int exchanged =
      RenameAt(answer.home.fd, TemporaryName(), directory, name, RENAME_EXCHANGE).error;
  if (exchanged == EINVAL) {
    return ReplacePlainly(answer, entry);
  }
  if (exchanged != 0) {
    return exchanged == ENOENT ? Attempt{EEXIST} : Attempt{exchanged, "remove "};
  }
  // What came in goes back under the temporary name, and the earlier entry back to its name, or
  // alone where the name was emptied: the earlier entry is never let go of for another.
  if (const int came = CameIn(answer); came != 0) {
    if (RenameAt(answer.home.fd, TemporaryName(), directory, name, RENAME_EXCHANGE).error ==
        ENOENT) {
      static_cast<void>(
          RenameAt(answer.home.fd, TemporaryName(), directory, name, RENAME_NOREPLACE));
    }
    RemoveTemporary();  // the new answer's, should it be what went back
    return {came, "open "};
  }
  // The exchange is on the disk before the earlier entry goes, which a failed sync keeps.
  if (const int settled = Settle(answer); settled != 0) {
    PutBack(answer);
    return {settled, "write "};
  }
  if (const int error = RemoveEarlier(answer, entry); error != 0) {
    PutBack(answer);
    return {error, "remove "};
  }
  // The removal on the disk too, or a power cut in the seconds before the system writes it out
  // brings the earlier answer back under the temporary name, which nothing would then remove.
  // The answer is in place and synced either way, so a failure here fails nothing.
  if (answer.home.readable) {
    static_cast<void>(SyncAll(answer.home.fd));
  }
  return {};
}

// Puts the new answer at the answer's name. Something may appear there or go at any moment, so
// each step looks again, a few times over.
Failure TakePlace(NewAnswer& answer, const std::string& path) {
  Attempt attempt{EEXIST};
  for (int i = 0; i < kAttempts && attempt.error == EEXIST; ++i) {
    struct stat entry {};
    const bool empty =
        answer.exclusive ||
        StatAt(PlaceDirectory(answer).fd, PlaceName(answer), entry, AT_SYMLINK_NOFOLLOW).error != 0;
    attempt = empty ? TakeEmptyName(answer) : Replace(answer, entry);
    if (answer.exclusive) {
      break;  // a target that appeared is never replaced: "file exists"
    }
  }
  return attempt.error == 0 ? Failure{} : SystemFailure(attempt.word + path, attempt.error);
}

}  // namespace

Failure PlaceAnswer(NewAnswer& answer, const std::string& path) {
  // The answer's data reaches the disk before its name does, or a power cut after the name
  // changed could find the name on a file with no data. Signals still end the run meanwhile.
  if (const Call<> synced = SyncData(answer.file); synced.error != 0) {
    return SystemFailure("write " + path, synced.error);
  }
  // Signals wait until the answer has its place, so that no signal but SIGKILL can come between
  // the new file's naming and its taking the earlier one's place. The workers never take
  // signals, and the run ends before this thread takes them again.
  static_cast<void>(BlockSignals());
  // A dangling link that changed during the run no longer leads the answer anywhere: the answer
  // takes the answer path itself, like any other entry there.
  if (answer.exclusive && !StillLeadsThere(answer)) {
    answer.exclusive = false;
  }
  Failure placed = TakePlace(answer, path);
  RemoveTemporary();
  return placed;
}
