#include "answer_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>  // FS_IOC_GETFLAGS, FS_APPEND_FL
#include <sys/file.h>  // LOCK_EX, LOCK_NB
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "error.h"
#include "io.h"
#include "threads.h"

namespace {

constexpr char kAnswerName[] = "answer.txt";

// Each step that something beside the run may undo (an entry appearing at a name, or going) is
// tried this many times before the run gives up.
constexpr int kAttempts = 8;

Identity IdentityOf(const struct stat& status) { return {status.st_dev, status.st_ino}; }

Directory OpenDirectoryAt(int directory, const char* path, int& error) {
  const Call<int> opened = OpenAt(directory, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.error == EACCES) {
    const Call<int> pathOnly = OpenAt(directory, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    error = pathOnly.error;
    return {pathOnly.value, false};
  }
  error = opened.error;
  return {opened.value, opened.error == 0};
}

// Opens the working directory and locks it. A directory that cannot be read is opened for its
// path alone, which cannot be locked.
Directory OpenWorkingDirectory(const std::string& directory, int& error) {
  const Directory opened = OpenDirectoryAt(AT_FDCWD, ".", error);
  if (!opened.readable) {
    return opened;
  }
  // Another run nearly always finishes within moments; one that does not deserves a word, so
  // that a run held by a stopped run, or by any program that took the lock, is not a mystery.
  constexpr int kQuietTries = 50;
  constexpr timespec kPause{0, 10'000'000};
  int locked = LockFile(opened.fd, LOCK_EX | LOCK_NB);
  for (int i = 0; locked == EWOULDBLOCK && i < kQuietTries; ++i) {
    // An interrupted pause only shortens the wait before the word.
    static_cast<void>(nanosleep(&kPause, nullptr));
    locked = LockFile(opened.fd, LOCK_EX | LOCK_NB);
  }
  if (locked == EWOULDBLOCK) {
    Notice("waiting for " + directory + ": another run holds its lock");
    static_cast<void>(LockFile(opened.fd, LOCK_EX));  // without it, runs only do not take turns
  }
  return opened;
}

// Where a dangling link leads: the directory and the name of the entry it would make.
struct Target {
  Directory directory;
  std::string name;
  int error = 0;
};

// Follows the links from `name` in `directory` to the entry they end at, as opening the path to
// create it would. With `dangling`, that entry must not exist: EEXIST when it does.
Target FollowLinks(Directory directory, std::string name, bool dangling) {
  constexpr int kMostLinks = 40;  // as the system follows them
  Target at{directory, std::move(name), 0};
  for (int link = 0; link < kMostLinks; ++link) {
    // The system follows the rest of the chain first, so that each link is held to its rules
    // (fs.protected_symlinks among them), as it would be in a plain create.
    struct stat followed {};
    const int follows = StatAt(at.directory.fd, at.name.c_str(), followed, 0);
    if (follows != 0 && follows != ENOENT) {
      at.error = follows;
      return at;
    }
    char text[4096];
    const Call<size_t> length = ReadLinkAt(at.directory.fd, at.name.c_str(), text, sizeof text);
    if (length.error == ENOENT || length.error == EINVAL) {
      // The end of the links: nothing there, or something that is not a link.
      at.error = dangling && (follows == 0 || length.error == EINVAL) ? EEXIST : 0;
      return at;
    }
    if (length.error != 0 || length.value == sizeof text) {
      at.error = length.error != 0 ? length.error : ENAMETOOLONG;
      return at;
    }
    const std::string_view target(text, length.value);
    const size_t slash = target.rfind('/');
    const std::string head = slash == std::string_view::npos ? "."
                             : slash == 0                    ? "/"
                                                             : std::string(target.substr(0, slash));
    std::string tail(target.substr(slash == std::string_view::npos ? 0 : slash + 1));
    if (tail.empty() || tail == "." || tail == "..") {
      at.error = EISDIR;  // a name to create must not be a directory's
      return at;
    }
    int error = 0;
    const Directory opened = OpenDirectoryAt(at.directory.fd, head.c_str(), error);
    if (error != 0) {
      at.error = error;
      return at;
    }
    if (at.directory.fd != directory.fd) {
      close(at.directory.fd);  // only looked into: nothing to lose
    }
    at.directory = opened;
    at.name = std::move(tail);
  }
  at.error = ELOOP;
  return at;
}

// The name the new answer has in its directory before it takes its place, and which file it
// is, for every way out of the run that must remove it, signal handlers included: set only
// while the name is the run's.
int temporaryDirectory = -1;
char temporaryName[32];
volatile sig_atomic_t hasTemporary = 0;
Identity newFile;

// Makes a name no one can guess, so that no one can put anything there first.
void NewTemporaryName() {
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[12];
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Early in a boot: a name made from the time is still only taken where nothing stands.
    timespec now{};
    static_cast<void>(clock_gettime(CLOCK_REALTIME, &now));  // the pid and counter still vary
    for (size_t i = 0; i < sizeof random; ++i) {
      random[i] = static_cast<unsigned char>((now.tv_nsec >> (i % 4 * 8)) ^ (getpid() >> i) ^ i);
    }
  }
  char* at = temporaryName + std::snprintf(temporaryName, sizeof temporaryName, ".answer.txt.");
  for (const unsigned char byte : random) {
    *at++ = kLetters[byte % (sizeof kLetters - 1)];
  }
  *at = '\0';
}

// Returns 0 when `name` in `directory` is the new answer itself, ESTALE when it is another
// entry, or the errno of the look.
int CheckNewFile(int directory, const char* name) {
  struct stat entry {};
  if (const int error = StatAt(directory, name, entry, AT_SYMLINK_NOFOLLOW); error != 0) {
    return error;
  }
  return S_ISREG(entry.st_mode) && IdentityOf(entry) == newFile ? 0 : ESTALE;
}

void RemoveTemporary() {
  // Only the new answer itself: after a failed exchange back the name may be another entry's.
  // A named file whose identity could not be had is the run's all the same, made exclusively.
  if (hasTemporary != 0 &&
      (newFile == Identity{} || CheckNewFile(temporaryDirectory, temporaryName) == 0)) {
    // One that cannot be removed is said in the README: nothing else can be done.
    static_cast<void>(UnlinkAt(temporaryDirectory, temporaryName, 0));
  }
  hasTemporary = 0;
}

extern "C" void RemoveTemporaryAndDie(int signal) {
  RemoveTemporary();
  // Neither fails for a signal that was just taken; should the signal not end the process, the
  // run goes on without its file, and fails where it needs it.
  static_cast<void>(std::signal(signal, SIG_DFL));
  static_cast<void>(raise(signal));
}

// A named new answer must not outlive the run: a failure removes it, and so does a signal that
// ends the run, but for SIGKILL.
void RemoveOnEveryWayOut(int directory) {
  temporaryDirectory = directory;
  hasTemporary = 1;
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndDie;
  sigemptyset(&action.sa_mask);
  const auto removeOn = [&](int signal) {
    struct sigaction before {};
    // A signal the run was told to ignore stays ignored. A handler that cannot be set leaves
    // the file to that signal as SIGKILL would; the README says what SIGKILL leaves.
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      static_cast<void>(sigaction(signal, &action, nullptr));
    }
  };
  // The signals whose default is to end the process, but for those of a crash.
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE,
                           SIGIO, SIGPROF, SIGVTALRM, SIGXCPU, SIGPWR, SIGSTKFLT}) {
    removeOn(signal);
  }
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    removeOn(signal);
  }
}

// The link a descriptor has under /proc, through which an unnamed file is given a name.
std::string DescriptorLink(int file) { return "/proc/self/fd/" + std::to_string(file); }

// Whether entries may be added to `directory` but never removed (chattr +a): a file named there
// could not be removed again.
bool IsAppendOnly(const Directory& directory) {
  int flags = 0;
  return directory.readable && ioctl(directory.fd, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & FS_APPEND_FL) != 0;
}

// Blocks every signal the calling thread may take, and gives it back its own mask on leaving.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    // Fails only for an unknown `how`.
    static_cast<void>(pthread_sigmask(SIG_BLOCK, &all, &before_));
  }
  ~SignalsHeld() { static_cast<void>(pthread_sigmask(SIG_SETMASK, &before_, nullptr)); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_{};
};

// Makes the new answer in `directory`: unnamed, so that nothing of it outlives the run however
// the run ends, where the file system can make such files and /proc names that very file; a
// file of a name no one can guess otherwise.
Call<int> MakeFile(const Directory& directory) {
  Call<int> file = OpenAt(directory.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (file.error == 0) {
    struct stat made {};
    struct stat named {};
    if (StatOf(file.value, made) == 0 &&
        StatAt(AT_FDCWD, DescriptorLink(file.value).c_str(), named, 0) == 0 &&
        IdentityOf(made) == IdentityOf(named)) {
      newFile = IdentityOf(made);
      return file;
    }
    close(file.value);  // never written to: nothing to lose
  } else if (file.error != EOPNOTSUPP && file.error != EISDIR && file.error != EINVAL) {
    return file;  // EISDIR and EINVAL: a kernel or a file system that has no unnamed files
  }
  if (IsAppendOnly(directory)) {
    return {-1, EPERM};  // a named file there could never be removed
  }
  // No signal may come between the file's making and its being known to the ways out.
  const SignalsHeld held;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    NewTemporaryName();
    file = OpenAt(directory.fd, temporaryName, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (file.error != EEXIST) {
      break;
    }
  }
  if (file.error == 0) {
    struct stat made {};
    newFile = StatOf(file.value, made) == 0 ? IdentityOf(made) : Identity{};
    RemoveOnEveryWayOut(directory.fd);
  }
  return file;
}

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
    const int looked = StatAt(answer.working.fd, kAnswerName, entry, AT_SYMLINK_NOFOLLOW);
    const int followError = looked == 0 && S_ISLNK(entry.st_mode)
                                ? StatAt(answer.working.fd, kAnswerName, followed, 0)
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
    if (target.error == 0 && StatOf(target.directory.fd, home) == 0) {
      answer.home = target.directory;
      answer.exclusive = true;
      answer.targetName = target.name;
      answer.link = IdentityOf(entry);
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
  const Call<int> file = MakeFile(answer.home);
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
  if (StatAt(answer.working.fd, kAnswerName, entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(entry.st_mode) || IdentityOf(entry) != answer.link) {
    return false;
  }
  const Target target = FollowLinks(answer.working, kAnswerName, false);
  struct stat home {};
  const bool same = target.error == 0 && target.name == answer.targetName &&
                    StatOf(target.directory.fd, home) == 0 && IdentityOf(home) == answer.target;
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
  return directory.readable ? SyncAll(directory.fd) : 0;
}

// Closes the new answer, which now has its place, and syncs that place: what must hold before
// the earlier entry is let go of. Returns 0 or the errno; a failed close is a failed write.
int Settle(NewAnswer& answer) {
  const int closed = Close(answer.file);
  answer.file = -1;
  return closed != 0 ? closed : SyncPlace(answer);
}

// Links the unnamed new answer at `name` in `directory`, which never replaces anything; returns
// 0 or the errno. A /proc that is not the system's could link another file: that link goes.
int LinkUnnamed(const NewAnswer& answer, int directory, const char* name) {
  const std::string link = DescriptorLink(answer.file);
  if (const int error = LinkAt(AT_FDCWD, link.c_str(), directory, name, AT_SYMLINK_FOLLOW);
      error != 0) {
    return error;
  }
  if (const int error = CheckNewFile(directory, name); error != 0) {
    static_cast<void>(UnlinkAt(directory, name, 0));  // the run's own link, to a file unknown
    return error;
  }
  return 0;
}

// Gives the unnamed new answer its temporary name; returns 0 or the errno.
int NameFile(const NewAnswer& answer) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    NewTemporaryName();
    const int error = LinkUnnamed(answer, answer.home.fd, temporaryName);
    if (error == 0) {
      temporaryDirectory = answer.home.fd;
      hasTemporary = 1;
      return 0;
    }
    if (error != EEXIST) {
      return error;
    }
  }
  return EEXIST;
}

// Gives the new answer the answer's name where nothing stands; EEXIST when something does.
Attempt TakeEmptyName(NewAnswer& answer) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  int error = 0;
  if (hasTemporary == 0) {
    error = LinkUnnamed(answer, directory, name);
  } else {
    error = RenameAt(answer.home.fd, temporaryName, directory, name, RENAME_NOREPLACE);
    if (error == EINVAL) {
      // A file system that renames only plainly: a second link never replaces either.
      error = LinkAt(answer.home.fd, temporaryName, directory, name, 0);
      if ((error == EPERM || error == EOPNOTSUPP) && !answer.exclusive) {
        // Nor links: a plain rename, where nothing stood a moment ago, is all that is left.
        error = RenameAt(answer.home.fd, temporaryName, directory, name, 0);
        hasTemporary = error == 0 ? 0 : hasTemporary;
      }
    } else if (error == 0) {
      hasTemporary = 0;
    }
    if (error == 0) {
      RemoveTemporary();  // the temporary name, where a second link was made
    }
  }
  if (error != 0) {
    return {error, "open "};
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
    int error = RenameAt(answer.home.fd, temporaryName, directory, name, RENAME_EXCHANGE);
    if (error == 0 && CheckNewFile(answer.home.fd, temporaryName) != 0) {
      continue;  // what came back is not the new answer: it goes back too
    }
    if (error == ENOENT) {
      error = RenameAt(answer.home.fd, temporaryName, directory, name, RENAME_NOREPLACE);
      if (error == EEXIST) {
        continue;
      }
      hasTemporary = 0;  // back alone, or kept under the temporary name
      return;
    }
    hasTemporary = error == 0 ? hasTemporary : 0;
    return;
  }
  hasTemporary = 0;
}

// Lets go of the earlier entry, now under the temporary name; returns 0 or the errno. Freeing a
// large file takes longer than anything else here; held open, it is freed when it is closed,
// beside the run. Only a plain file is opened, never a device or a FIFO.
int RemoveEarlier(const NewAnswer& answer, const struct stat& entry) {
  if (S_ISDIR(entry.st_mode)) {
    const int removed = UnlinkAt(answer.home.fd, temporaryName, AT_REMOVEDIR);
    hasTemporary = removed == 0 ? 0 : hasTemporary;
    return removed;
  }
  const int earlier = S_ISREG(entry.st_mode)
                          ? OpenAt(answer.home.fd, temporaryName,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                .value
                          : -1;
  if (const int error = UnlinkAt(answer.home.fd, temporaryName, 0); error != 0) {
    if (earlier >= 0) {
      close(earlier);  // only read from: nothing to lose
    }
    return error;
  }
  hasTemporary = 0;
  // Freeing an answer that was written out takes about 0.6 ms a MiB; starting the process that
  // does it beside the run, about 1 ms.
  constexpr std::uint64_t kFreedBeside = std::uint64_t{4} << 20;
  struct stat status {};
  if (earlier >= 0 && StatOf(earlier, status) == 0 &&
      static_cast<std::uint64_t>(status.st_blocks) * 512 >= kFreedBeside) {
    CloseBesideTheRun(earlier);
  } else if (earlier >= 0) {
    close(earlier);  // only read from: nothing to lose
  }
  return 0;
}

// Whether `name` in `directory` is a directory that holds entries: such a directory fails the
// run, as removing it would, and is never moved.
bool HoldsEntries(int directory, const char* name) {
  const Call<int> opened = OpenAt(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* entries = opened.error == 0 ? fdopendir(opened.value) : nullptr;
  if (entries == nullptr) {
    if (opened.error == 0) {
      close(opened.value);  // only looked into: nothing to lose
    }
    return false;  // the removal will tell
  }
  bool holds = false;
  for (const dirent* entry = readdir(entries); entry != nullptr && !holds;
       entry = readdir(entries)) {
    const std::string_view entryName = entry->d_name;
    holds = entryName != "." && entryName != "..";
  }
  closedir(entries);  // only looked into: nothing to lose
  return holds;
}

// Replaces what stands at the answer's name, `entry`, on a file system that cannot exchange: an
// empty directory is removed first and comes back should the new answer not take its place; a
// plain rename replaces anything else, and the earlier entry goes with it.
Attempt ReplacePlainly(NewAnswer& answer, const struct stat& entry) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  if (S_ISDIR(entry.st_mode)) {
    const int removed = UnlinkAt(directory, name, AT_REMOVEDIR);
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
  if (const int renamed = RenameAt(answer.home.fd, temporaryName, directory, name, 0);
      renamed != 0) {
    return {renamed, "remove "};
  }
  hasTemporary = 0;
  const int settled = Settle(answer);
  return settled != 0 ? Attempt{settled, "write "} : Attempt{};
}

// Exchanges the new answer with `entry`, what stands at the answer's name, in one step, and lets
// go of the earlier entry.
Attempt Replace(NewAnswer& answer, const struct stat& entry) {
  const int directory = PlaceDirectory(answer).fd;
  const char* name = PlaceName(answer);
  if (S_ISDIR(entry.st_mode) && HoldsEntries(directory, name)) {
    return {ENOTEMPTY, "remove "};
  }
  // Entries may be added to such a directory, never removed: nothing could be replaced there,
  // and a temporary name would stay.
  if (IsAppendOnly(answer.home) || IsAppendOnly(PlaceDirectory(answer))) {
    return {EPERM, "remove "};
  }
  if (hasTemporary == 0) {
    if (const int error = NameFile(answer); error != 0) {
      return {error, "open "};
    }
  }
  // On ext4, a rename over a file writes the new one's pages out at once; an exchange does not.
  const int exchanged = RenameAt(answer.home.fd, temporaryName, directory, name, RENAME_EXCHANGE);
  if (exchanged == EINVAL) {
    return ReplacePlainly(answer, entry);
  }
  if (exchanged != 0) {
    return exchanged == ENOENT ? Attempt{EEXIST} : Attempt{exchanged, "remove "};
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
  return {};
}

// Puts the new answer at the answer's name. Something may appear there or go at any moment, so
// each step looks again, a few times over.
Failure TakePlace(NewAnswer& answer, const std::string& path) {
  Attempt attempt{EEXIST};
  for (int i = 0; i < kAttempts && attempt.error == EEXIST; ++i) {
    struct stat entry {};
    const bool empty = answer.exclusive || StatAt(PlaceDirectory(answer).fd, PlaceName(answer),
                                                  entry, AT_SYMLINK_NOFOLLOW) != 0;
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
  if (const int error = SyncData(answer.file); error != 0) {
    return SystemFailure("write " + path, error);
  }
  // Signals wait until the answer has its place, so that no signal but SIGKILL can come between
  // the new file's naming and its taking the earlier one's place. The workers never take
  // signals, and the run ends before this thread takes them again.
  sigset_t all;
  sigfillset(&all);
  static_cast<void>(pthread_sigmask(SIG_BLOCK, &all, nullptr));  // fails only for a bad `how`
  // A dangling link that changed during the run no longer leads the answer anywhere: the answer
  // takes the answer path itself, like any other entry there.
  if (answer.exclusive && !StillLeadsThere(answer)) {
    answer.exclusive = false;
  }
  Failure placed = TakePlace(answer, path);
  RemoveTemporary();
  return placed;
}
