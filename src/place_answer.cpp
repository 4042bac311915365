#include "place_answer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>

#include "attempts.h"
#include "io.h"
#include "process.h"

namespace {

// The entry the answer takes: a dangling link's target, or the answer path.
const Directory& PlaceDirectory(const NewAnswer& answer) {
  return answer.linkTarget ? answer.linkTarget->directory : answer.working;
}
const char* PlaceName(const NewAnswer& answer) {
  return answer.linkTarget ? answer.linkTarget->name.c_str() : kAnswerName;
}

// One attempt's failure, "WORD PATH: REASON". Its `value` says that something beside the run
// came or went at the name meanwhile (EEXIST), so that the run looks again before it gives up.
Result<bool> Failed(const char* word, const std::string& path, int error) {
  return {error == EEXIST, SystemFailure(word + path, error)};
}

// Makes what now stands at the answer's name last through a power cut. A directory the run may
// not read cannot be synced: there the name reaches the disk when the system writes it out.
Call<> SyncPlace(const NewAnswer& answer) {
  const Directory& directory = PlaceDirectory(answer);
  return directory.readable ? SyncAll(directory.fd) : Call<>{};
}

// Closes the new answer, which now has its place, and syncs that place: what must hold before
// the earlier entry is let go of. A failed close is a failed write.
Call<> Settle(NewAnswer& answer) {
  const Call<> closed = Close(answer.file);
  answer.file = -1;
  return closed.error != 0 ? closed : SyncPlace(answer);
}

// Fails with ESTALE when what the run just moved to the answer's name is not the new answer but
// another entry, which another program put under the temporary name, or at the name right
// after; with ENOENT when the name was emptied meanwhile; or with the errno of the look.
// Whatever else came in is never taken for the answer. Only a run that holds the directory's
// lock can tell: where runs do not take turns, another run's answer may take the new one's place
// at any moment.
Call<> CameIn(const NewAnswer& answer) {
  return answer.working.locked
             ? answer.temporary->IsNewFile(PlaceDirectory(answer).fd, PlaceName(answer))
             : Call<>{};
}

// Moves the entry under the temporary name to the answer's name by a step that never replaces
// anything; where the file system renames only plainly, by a second link, and where it has no
// links either, by a plain rename, nothing having stood there a moment ago. Its value says
// whether it made a second link, the temporary name kept.
Call<bool> MoveToEmptyName(const NewAnswer& answer) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  const char* temporary = answer.temporary->Name();
  const Call<> renamed = RenameAt(answer.madeIn.fd, temporary, directory, name, RENAME_NOREPLACE);
  if (renamed.error != EINVAL) {
    return {false, renamed.error};
  }
  const Call<> linked = LinkAt(answer.madeIn.fd, temporary, directory, name, 0);
  if ((linked.error == EPERM || linked.error == EOPNOTSUPP) && !answer.linkTarget) {
    return {false, RenameAt(answer.madeIn.fd, temporary, directory, name, 0).error};
  }
  return {true, linked.error};
}

// Takes back a move that put another entry at the answer's name: the link the run made goes, or
// the entry goes back under the temporary name, which is no longer the run's.
void UndoMove(const NewAnswer& answer, bool linked) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  const char* temporary = answer.temporary->Name();
  if (linked) {
    static_cast<void>(UnlinkAt(directory, name, 0));  // the run's own second link
  } else if (RenameAt(directory, name, answer.madeIn.fd, temporary, RENAME_NOREPLACE).error ==
             EINVAL) {
    static_cast<void>(RenameAt(directory, name, answer.madeIn.fd, temporary, 0));
  }
  answer.temporary->Remove();  // the new answer's, should it be what went back
}

// Names the new answer where only this run looks, then moves it to the answer's name, so that
// the name it takes is checked before it has it: another run may put its own answer at the name
// the moment after.
Call<> NameAndMove(NewAnswer& answer) {
  TemporaryName& temporary = *answer.temporary;
  if (!temporary.Held()) {
    if (const Call<> named = NameNewFile(temporary, answer.file, answer.madeIn.fd);
        named.error != 0) {
      return named;
    }
  }
  const Call<bool> moved = MoveToEmptyName(answer);
  if (moved.error != 0) {
    return {moved.error};
  }
  if (const Call<> came = CameIn(answer); came.error != 0) {
    UndoMove(answer, moved.value);
    return came;
  }
  if (moved.value) {
    temporary.Remove();  // the second name, the run's own
  } else {
    temporary.Release();
  }
  return {};
}

// Gives the new answer the answer's name where nothing stands; looks again where something does.
Result<bool> TakeEmptyName(NewAnswer& answer, const std::string& path) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  // Where no entry may go again, a temporary name could never be removed: the new answer is
  // linked at its name at once, which never replaces anything, and which no other run can take
  // from it there.
  const Call<> taken = !answer.temporary->Held() && IsAppendOnly(answer.madeIn)
                           ? LinkUnnamed(*answer.temporary, answer.file, directory, name)
                           : NameAndMove(answer);
  if (taken.error != 0) {
    return Failed("open ", path, taken.error);
  }
  if (const Call<> settled = Settle(answer); settled.error != 0) {
    // Nothing stood there, and nothing does again. Should even that fail, the new answer, whole
    // and synced, stays: the README says so.
    static_cast<void>(UnlinkAt(directory, name, 0));
    return Failed("write ", path, settled.error);
  }
  return {};
}

// One exchange back of the earlier entry, under the temporary name, with what stands at the
// answer's name, or, where the name went meanwhile, a move of the earlier entry back alone. Its
// value says that the temporary name holds the new answer again; EEXIST that another entry came
// back or came in, which goes back too.
Call<bool> ExchangeBack(const NewAnswer& answer) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  const char* temporary = answer.temporary->Name();
  const Call<> exchanged = RenameAt(answer.madeIn.fd, temporary, directory, name, RENAME_EXCHANGE);
  if (exchanged.error == 0) {
    // What came back must be the new answer: anything else goes back too.
    return answer.temporary->IsNewFile(answer.madeIn.fd, temporary).error == 0
               ? Call<bool>{true, 0}
               : Call<bool>{false, EEXIST};
  }
  if (exchanged.error != ENOENT) {
    return {false, exchanged.error};
  }
  return {false, RenameAt(answer.madeIn.fd, temporary, directory, name, RENAME_NOREPLACE).error};
}

// Puts the earlier entry, under the temporary name after an exchange, back at the answer's
// name, and the new answer under the temporary name again; where the name went meanwhile, the
// earlier entry goes back alone. Another program may move entries in and out of the name
// meanwhile: the exchange is made again until the temporary name holds the new answer. Where
// that cannot be done, the entry under the temporary name keeps it rather than be removed.
void PutBack(const NewAnswer& answer) {
  const Call<bool> back = Attempted([&] { return ExchangeBack(answer); });
  if (back.error != 0 || !back.value) {
    answer.temporary->Release();  // back alone, or kept under the temporary name
  }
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

// The process that frees `file`: it lets go of all else, says so with a byte on `held`, and
// closes the file once the run has closed its own end of `go`. Only calls a forked process may
// make; a failure ends it at once, and the run frees the file.
[[noreturn]] void FreeInChild(int file, const int (&held)[2], const int (&go)[2]) {
  close(go[1]);    // the run's end: its wait ends when the run's closes, whatever it holds
  close(held[0]);  // the run's end
  int keep[] = {file, held[1], go[0]};
  std::sort(std::begin(keep), std::end(keep));
  if (chdir("/") != 0 || !CloseAllBut(keep) || write(held[1], "y", 1) != 1) {
    _exit(1);
  }
  close(held[1]);  // its byte is written: the pipe's work is done
  char byte;
  // Only read(2): what a forked process may call. Its end, or any failure, is the word to go.
  static_cast<void>(ReadSome(go[0], &byte, 1));
  close(file);  // the last descriptor of a removed file: freed here, beside the run
  _exit(0);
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
    close(file);  // the last descriptor, only read from: freed here
    return;
  }
  if (pipe2(go, O_CLOEXEC) != 0) {
    close(held[0]);  // unused pipe: nothing written to lose
    close(held[1]);  // unused pipe: nothing written to lose
    close(file);     // the last descriptor, only read from: freed here
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    FreeInChild(file, held, go);
  }
  close(held[1]);  // the process's end: only it writes there
  close(go[0]);    // the process's end: only it waits there
  char byte = 0;
  const bool holdsOnlyTheFile = child > 0 && ReadSome(held[0], &byte, 1).value == 1;
  if (child > 0 && !holdsOnlyTheFile) {
    // It ended without letting go: once it is gone, nothing of the run's is left with it.
    static_cast<void>(AwaitChild(child));
  }
  close(file);     // the last descriptor, unless the process holds one; only read from
  close(held[0]);  // read from: nothing to lose
  close(go[1]);    // its closing is the word to the process; no data to lose
}

// Lets go of the earlier entry, now under the temporary name. Freeing a large file takes longer
// than anything else here; held open, it is freed when it is closed, beside the run. Only a
// plain file is opened, never a device or a FIFO.
Call<> RemoveEarlier(const NewAnswer& answer, const struct stat& entry) {
  const char* temporary = answer.temporary->Name();
  if (S_ISDIR(entry.st_mode)) {
    const Call<> removed = UnlinkAt(answer.madeIn.fd, temporary, AT_REMOVEDIR);
    if (removed.error == 0) {
      answer.temporary->Release();
    }
    return removed;
  }
  const int earlier = S_ISREG(entry.st_mode)
                          ? OpenAt(answer.madeIn.fd, temporary,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                .value
                          : -1;
  if (const Call<> removed = UnlinkAt(answer.madeIn.fd, temporary, 0); removed.error != 0) {
    if (earlier >= 0) {
      close(earlier);  // only read from: nothing to lose
    }
    return removed;
  }
  answer.temporary->Release();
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
  return {};
}

// Fails with ENOTEMPTY when `name` in `directory` is a directory that holds entries: such a
// directory fails the run, as removing it would, and is never moved. Nothing fails when it holds
// none, or cannot be opened (the removal tells); the errno when it cannot be read.
Call<> EntriesIn(int directory, const char* name) {
  const Call<int> opened = OpenAt(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened.error != 0) {
    return {};
  }
  const Call<DIR*> entries = OpenEntries(opened.value);
  if (entries.error != 0) {
    close(opened.value);  // only looked into: nothing to lose
    return {entries.error};
  }
  int found = 0;
  Call<const dirent*> entry = NextEntry(entries.value);
  for (; entry.value != nullptr && found == 0; entry = NextEntry(entries.value)) {
    const std::string_view entryName = entry.value->d_name;
    found = entryName != "." && entryName != ".." ? ENOTEMPTY : 0;
  }
  found = found == 0 ? entry.error : found;
  closedir(entries.value);  // only looked into: nothing to lose
  return {found};
}

// Replaces what stands at the answer's name, `entry`, on a file system that cannot exchange: an
// empty directory is removed first and comes back should the new answer not take its place; a
// plain rename replaces anything else, and the earlier entry goes with it.
Result<bool> ReplacePlainly(NewAnswer& answer, const struct stat& entry, const std::string& path) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  if (S_ISDIR(entry.st_mode)) {
    const Call<> removed = UnlinkAt(directory, name, AT_REMOVEDIR);
    if (removed.error != 0) {
      return removed.error == ENOENT ? Failed("open ", path, EEXIST)
                                     : Failed("remove ", path, removed.error);
    }
    // Should the new answer not take the name, the directory comes back, but where something
    // else took it meanwhile; the README says what a failed mkdirat leaves.
    Result<bool> taken = TakeEmptyName(answer, path);
    if (taken.failure && !taken.value) {
      if (const Call<> back = MakeDirectoryAt(directory, name, entry.st_mode & 07777);
          back.error != 0) {
        return Failed("remove ", path, back.error);
      }
    }
    return taken;
  }
  if (const Call<> renamed =
          RenameAt(answer.madeIn.fd, answer.temporary->Name(), directory, name, 0);
      renamed.error != 0) {
    return Failed("remove ", path, renamed.error);
  }
  answer.temporary->Release();
  // Another entry that came in has replaced the earlier one, which cannot come back; it is
  // never taken for the answer all the same.
  if (const Call<> came = CameIn(answer); came.error != 0) {
    return Failed("open ", path, came.error);
  }
  const Call<> settled = Settle(answer);
  return settled.error != 0 ? Failed("write ", path, settled.error) : Result<bool>{};
}

// Lets go of the earlier entry, now under the temporary name, once the new answer has its place
// on the disk; puts it back where that cannot be done.
Result<bool> LetGoOfEarlier(NewAnswer& answer, const struct stat& entry, const std::string& path) {
  // The exchange is on the disk before the earlier entry goes, which a failed sync keeps.
  if (const Call<> settled = Settle(answer); settled.error != 0) {
    PutBack(answer);
    return Failed("write ", path, settled.error);
  }
  if (const Call<> removed = RemoveEarlier(answer, entry); removed.error != 0) {
    PutBack(answer);
    return Failed("remove ", path, removed.error);
  }
  // The removal on the disk too, or a power cut in the seconds before the system writes it out
  // brings the earlier answer back under the temporary name, which nothing would then remove.
  // The answer is in place and synced either way, so a failure here fails nothing.
  if (answer.madeIn.readable) {
    static_cast<void>(SyncAll(answer.madeIn.fd));
  }
  return {};
}

// Exchanges the new answer with `entry`, what stands at the answer's name, in one step, and lets
// go of the earlier entry.
Result<bool> Replace(NewAnswer& answer, const struct stat& entry, const std::string& path) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  if (const Call<> entries = S_ISDIR(entry.st_mode) ? EntriesIn(directory, name) : Call<>{};
      entries.error != 0) {
    return Failed("remove ", path, entries.error);
  }
  // Entries may be added to such a directory, never removed: nothing could be replaced there,
  // and a temporary name would stay.
  if (IsAppendOnly(answer.madeIn) || IsAppendOnly(PlaceDirectory(answer))) {
    return Failed("remove ", path, EPERM);
  }
  TemporaryName& temporary = *answer.temporary;
  if (!temporary.Held()) {
    if (const Call<> named = NameNewFile(temporary, answer.file, answer.madeIn.fd);
        named.error != 0) {
      return Failed("open ", path, named.error);
    }
  }
  // On ext4, a rename over a file writes the new one's pages out at once; an exchange does not.
  const int madeIn = answer.madeIn.fd;
  const Call<> exchanged = RenameAt(madeIn, temporary.Name(), directory, name, RENAME_EXCHANGE);
  if (exchanged.error == EINVAL) {
    return ReplacePlainly(answer, entry, path);
  }
  if (exchanged.error != 0) {
    return exchanged.error == ENOENT ? Failed("open ", path, EEXIST)
                                     : Failed("remove ", path, exchanged.error);
  }
  // What came in goes back under the temporary name, and the earlier entry back to its name, or
  // alone where the name was emptied: the earlier entry is never let go of for another.
  if (const Call<> came = CameIn(answer); came.error != 0) {
    if (RenameAt(madeIn, temporary.Name(), directory, name, RENAME_EXCHANGE).error == ENOENT) {
      static_cast<void>(RenameAt(madeIn, temporary.Name(), directory, name, RENAME_NOREPLACE));
    }
    temporary.Remove();  // the new answer's, should it be what went back
    return Failed("open ", path, came.error);
  }
  return LetGoOfEarlier(answer, entry, path);
}

// Puts the new answer at the answer's name. Something may appear there or go at any moment, so
// each step looks again, a few times over; a target that appeared is never replaced: "file
// exists".
Failure TakePlace(NewAnswer& answer, const std::string& path) {
  if (answer.linkTarget) {
    return TakeEmptyName(answer, path).failure;
  }
  Result<bool> placed = Attempted(
      [&] {
        struct stat entry {};
        const bool empty =
            StatAt(answer.working.fd, kAnswerName, entry, AT_SYMLINK_NOFOLLOW).error != 0;
        return empty ? TakeEmptyName(answer, path) : Replace(answer, entry, path);
      },
      [](const Result<bool>& outcome) { return outcome.value; });
  return std::move(placed.failure);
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
  if (answer.linkTarget && !StillLeadsThere(answer.working, *answer.linkTarget)) {
    answer.linkTarget.reset();
  }
  Failure placed = TakePlace(answer, path);
  answer.temporary->Remove();
  return placed;
}
