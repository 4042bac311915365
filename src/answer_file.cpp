#include "answer_file.h"

#include <fcntl.h>
#include <sys/file.h>  // LOCK_EX, LOCK_NB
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

// A directory the run opened: for reading where it may, so that it can be locked and synced,
// and for its path alone where it may not.
struct Directory {
  int fd = -1;
  bool readable = false;
  int error = 0;
};

Directory OpenDirectoryAt(int directory, const char* path) {
  const Call<int> opened = OpenAt(directory, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.error == EACCES) {
    const Call<int> pathOnly = OpenAt(directory, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return {pathOnly.value, false, pathOnly.error};
  }
  return {opened.value, opened.error == 0, opened.error};
}

// Opens the working directory and locks it. A directory that cannot be read is opened for its
// path alone, which cannot be locked.
Directory OpenDirectory(const std::string& directory) {
  const Directory opened = OpenDirectoryAt(AT_FDCWD, ".");
  if (!opened.readable) {
    return opened;
  }
  // Another run nearly always finishes within moments; one that does not deserves a word, so
  // that a run held by a stopped run, or by any program that took the lock, is not a mystery.
  constexpr int kQuietTries = 50;
  constexpr timespec kPause{0, 10'000'000};
  int error = LockFile(opened.fd, LOCK_EX | LOCK_NB);
  for (int i = 0; error == EWOULDBLOCK && i < kQuietTries; ++i) {
    nanosleep(&kPause, nullptr);
    error = LockFile(opened.fd, LOCK_EX | LOCK_NB);
  }
  if (error == EWOULDBLOCK) {
    Notice("waiting for " + directory + ": another run holds its lock");
    static_cast<void>(LockFile(opened.fd, LOCK_EX));  // without it, runs only do not take turns
  }
  return opened;
}

// Where a dangling link leads: the directory and the name of the entry it would make.
struct Target {
  int directory = -1;
  bool readable = false;
  std::string name;
  int error = 0;
};

// Follows the links from `name` in `directory` to the entry they end at, which does not exist,
// as opening the path to create it would.
Target FollowDangling(int directory, bool readable, std::string name) {
  constexpr int kMostLinks = 40;  // as the system follows them
  Target at{directory, readable, std::move(name), 0};
  for (int link = 0; link < kMostLinks; ++link) {
    char text[4096];
    const Call<size_t> length = ReadLinkAt(at.directory, at.name.c_str(), text, sizeof text);
    if (length.error != 0) {
      // The end of the links: nothing, or something that appeared since the run looked.
      at.error = length.error == ENOENT ? 0 : length.error == EINVAL ? EEXIST : length.error;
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
    const Directory opened = OpenDirectoryAt(at.directory, head.c_str());
    if (opened.error != 0) {
      at.error = opened.error;
      return at;
    }
    if (at.directory != directory) {
      close(at.directory);  // only read from: nothing to lose
    }
    at.directory = opened.fd;
    at.readable = opened.readable;
    at.name = std::move(tail);
  }
  at.error = ELOOP;
  return at;
}

// The name the new answer has in its directory before it takes its place, for every way out of
// the run that must remove it, signal handlers included: set only while the name is the run's.
int temporaryDirectory = -1;
char temporaryName[32];
volatile sig_atomic_t hasTemporary = 0;

// Makes a name no one can guess, so that no one can put anything there first.
void NewTemporaryName() {
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[12];
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Early in a boot: a name made from the time is still only taken where nothing stands.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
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

void RemoveTemporary() {
  if (hasTemporary != 0) {
    static_cast<void>(UnlinkAt(temporaryDirectory, temporaryName, 0));
    hasTemporary = 0;
  }
}

extern "C" void RemoveTemporaryAndDie(int signal) {
  RemoveTemporary();
  std::signal(signal, SIG_DFL);
  raise(signal);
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
    // A signal the run was told to ignore stays ignored.
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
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

// Makes the new answer in `directory`: unnamed, so that nothing of it outlives the run however
// the run ends, where the file system can make such files and /proc can name them later; a
// file of a name no one can guess otherwise.
Call<int> MakeFile(int directory) {
  Call<int> file = OpenAt(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (file.error == 0) {
    char byte;
    if (ReadLinkAt(AT_FDCWD, DescriptorLink(file.value).c_str(), &byte, 1).error == 0) {
      return file;
    }
    close(file.value);
  } else if (file.error != EOPNOTSUPP && file.error != EISDIR && file.error != EINVAL) {
    return file;  // EISDIR and EINVAL: a kernel or a file system that has no unnamed files
  }
  // No signal may come between the file's making and its being known to the ways out.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  for (int attempt = 0; attempt < 8; ++attempt) {
    NewTemporaryName();
    file = OpenAt(directory, temporaryName, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (file.error != EEXIST) {
      break;
    }
  }
  if (file.error == 0) {
    RemoveOnEveryWayOut(directory);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return file;
}

}  // namespace

NewAnswer PrepareAnswer(const std::string& directory) {
  OnFatal(RemoveTemporary);
  NewAnswer answer;
  const Directory opened = OpenDirectory(directory);
  if (opened.error != 0) {
    answer.error = opened.error;
    return answer;
  }
  answer.directory = opened.fd;
  answer.directorySyncs = opened.readable;
  answer.name = kAnswerName;
  // A dangling link, as the run finds it, stays, and the new file takes its target's place, as
  // creating the path would; a loop of links, or one that cannot be followed, fails as opening
  // the path would. Only a link seen here is ever followed; one that changes while it is
  // followed is looked at again, and at last replaced like any other entry.
  for (int look = 0;; ++look) {
    struct stat entry {};
    struct stat followed {};
    const int looked = StatAt(answer.directory, kAnswerName, entry, AT_SYMLINK_NOFOLLOW);
    const int followError = looked == 0 && S_ISLNK(entry.st_mode)
                                ? StatAt(answer.directory, kAnswerName, followed, 0)
                                : 0;
    if (looked != 0 && looked != ENOENT) {
      answer.error = looked;
      return answer;
    }
    answer.standing = looked == 0 && followError == 0;
    if (followError != 0 && followError != ENOENT) {
      answer.error = followError;
      return answer;
    }
    if (followError == 0) {
      break;
    }
    Target target = FollowDangling(answer.directory, answer.directorySyncs, kAnswerName);
    if (target.error == 0) {
      answer.directory = target.directory;
      answer.directorySyncs = target.readable;
      answer.name = std::move(target.name);
      answer.exclusive = true;
      break;
    }
    if (target.directory != answer.directory) {
      close(target.directory);  // opened for its path alone: nothing to lose
    }
    if (target.error != EEXIST) {
      answer.error = target.error;
      return answer;
    }
    if (look == 8) {
      answer.standing = true;  // replaced at the end, like any other entry
      break;
    }
  }
  const Call<int> file = MakeFile(answer.directory);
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

// Gives the unnamed new answer its temporary name; returns 0 or the errno.
int NameFile(const NewAnswer& answer) {
  const std::string link = DescriptorLink(answer.file);
  for (int attempt = 0; attempt < 8; ++attempt) {
    NewTemporaryName();
    const int error =
        LinkAt(AT_FDCWD, link.c_str(), answer.directory, temporaryName, AT_SYMLINK_FOLLOW);
    if (error == 0) {
      temporaryDirectory = answer.directory;
      hasTemporary = 1;
      return 0;
    }
    if (error != EEXIST) {
      return error;
    }
  }
  return EEXIST;
}

// What one attempt at putting the new answer in place came to: `error` 0 when it has its place,
// and otherwise the errno and the word its message opens with.
struct Attempt {
  int error = 0;
  const char* word = "open ";
};

// Makes what now stands at the answer's name last through a power cut. A directory the run may
// not read cannot be synced: there the name reaches the disk when the system writes it out.
int SyncEntry(const NewAnswer& answer) {
  return answer.directorySyncs ? SyncAll(answer.directory) : 0;
}

// Gives the temporary file the answer's name where nothing stands, EEXIST when something does.
Attempt TakeEmptyName(const NewAnswer& answer) {
  const char* name = answer.name.c_str();
  int error = RenameAt(answer.directory, temporaryName, answer.directory, name, RENAME_NOREPLACE);
  if (error == EINVAL) {
    // A file system that renames only plainly: a second link never replaces either.
    error = LinkAt(answer.directory, temporaryName, answer.directory, name, 0);
    if (error == 0) {
      RemoveTemporary();
    }
  } else if (error == 0) {
    hasTemporary = 0;
  }
  if (error != 0) {
    return {error, "open "};
  }
  if (const int synced = SyncEntry(answer); synced != 0) {
    // Nothing stood there, and nothing does again. Should even that fail, the new answer, whole
    // and synced, stays: the README says so.
    static_cast<void>(UnlinkAt(answer.directory, name, 0));
    return {synced, "write "};
  }
  return {};
}

// Lets go of the earlier answer, now under the temporary name; returns 0 or the errno. Freeing
// a large one takes longer than anything else here; held open, it is freed when it is closed,
// beside the run. Only a plain file is opened, never a device or a FIFO.
int RemoveEarlier(const NewAnswer& answer, bool plainFile) {
  const int earlier = plainFile ? OpenAt(answer.directory, temporaryName,
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                      .value
                                : -1;
  if (const int error = UnlinkAt(answer.directory, temporaryName, 0); error != 0) {
    if (earlier >= 0) {
      close(earlier);
    }
    return error;
  }
  hasTemporary = 0;
  // Freeing an answer that was written out takes about 0.6 ms a MiB here; starting the process
  // that does it beside the run, about 1 ms.
  constexpr std::uint64_t kFreedBeside = std::uint64_t{4} << 20;
  struct stat status {};
  if (earlier >= 0 && fstat(earlier, &status) == 0 &&
      static_cast<std::uint64_t>(status.st_blocks) * 512 >= kFreedBeside) {
    CloseBesideTheRun(earlier);
  } else if (earlier >= 0) {
    close(earlier);
  }
  return 0;
}

// Puts the earlier entry, under the temporary name after an exchange, back in its place, and the
// new answer under the temporary name again. Should that fail, the earlier entry keeps the
// temporary name rather than be removed with the new answer.
void ExchangeBack(const NewAnswer& answer) {
  if (RenameAt(answer.directory, temporaryName, answer.directory, answer.name.c_str(),
               RENAME_EXCHANGE) != 0) {
    hasTemporary = 0;
  }
}

// Exchanges the temporary file with what stands at the answer's name, in one step, and lets go
// of the earlier entry; ENOENT when nothing stands there any more.
Attempt Exchange(const NewAnswer& answer, bool plainFile) {
  const char* name = answer.name.c_str();
  // On ext4, a rename over a file writes the new one's pages out at once; an exchange does not.
  const int exchanged =
      RenameAt(answer.directory, temporaryName, answer.directory, name, RENAME_EXCHANGE);
  if (exchanged == EINVAL) {
    // A file system that cannot exchange: a plain rename is as atomic, but the earlier entry is
    // gone with it, so a failed sync after it leaves the new answer in place.
    if (const int renamed = RenameAt(answer.directory, temporaryName, answer.directory, name, 0);
        renamed != 0) {
      return {renamed, "remove "};
    }
    hasTemporary = 0;
    const int synced = SyncEntry(answer);
    return synced != 0 ? Attempt{synced, "write "} : Attempt{};
  }
  if (exchanged != 0) {
    return {exchanged, "remove "};
  }
  // The exchange is on the disk before the earlier entry goes, which a failed sync keeps.
  if (const int synced = SyncEntry(answer); synced != 0) {
    ExchangeBack(answer);
    return {synced, "write "};
  }
  if (const int error = RemoveEarlier(answer, plainFile); error != 0) {
    ExchangeBack(answer);
    return {error, "remove "};
  }
  return {};
}

// Puts the temporary file at the answer's name. Something may appear there or go at any moment,
// so each step looks again, a few times over.
Failure TakePlace(const NewAnswer& answer, const std::string& path) {
  constexpr int kAttempts = 8;
  const char* name = answer.name.c_str();
  Attempt attempt{EEXIST};
  mode_t emptyDirectory = 0;  // the mode of an empty directory removed to make room, if any
  for (int i = 0; i < kAttempts && attempt.error == EEXIST; ++i) {
    struct stat entry {};
    if (answer.exclusive || StatAt(answer.directory, name, entry, AT_SYMLINK_NOFOLLOW) != 0) {
      attempt = TakeEmptyName(answer);
      if (attempt.error != 0 && attempt.error != EEXIST) {
        // The directory removed to make room comes back, as empty as it was.
        if (emptyDirectory != 0) {
          mkdirat(answer.directory, name, emptyDirectory);
        }
        return SystemFailure(attempt.word + path, attempt.error);
      }
      if (answer.exclusive) {
        break;
      }
      continue;
    }
    if (S_ISDIR(entry.st_mode)) {
      const int removed = UnlinkAt(answer.directory, name, AT_REMOVEDIR);
      if (removed != 0 && removed != ENOENT) {
        return SystemFailure("remove " + path, removed);
      }
      emptyDirectory = removed == 0 ? entry.st_mode & 07777 : emptyDirectory;
      continue;
    }
    attempt = Exchange(answer, S_ISREG(entry.st_mode));
    if (attempt.error == ENOENT) {
      attempt.error = EEXIST;  // gone meanwhile: look again
    } else if (attempt.error != 0) {
      return SystemFailure(attempt.word + path, attempt.error);
    }
  }
  return attempt.error == 0 ? Failure{} : SystemFailure("open " + path, attempt.error);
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
  // signals.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  if (hasTemporary == 0) {
    if (const int error = NameFile(answer); error != 0) {
      return SystemFailure("open " + path, error);
    }
  }
  const int closed = Close(answer.file);
  answer.file = -1;
  Failure placed = closed != 0 ? SystemFailure("write " + path, closed) : TakePlace(answer, path);
  RemoveTemporary();
  return placed;
}
