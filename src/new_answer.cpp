#include "new_answer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "attempts.h"
#include "process.h"

namespace {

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

}  // namespace

int CheckNewFile(int directory, const char* name) {
  struct stat entry {};
  if (const Call<> looked = StatAt(directory, name, entry, AT_SYMLINK_NOFOLLOW);
      looked.error != 0) {
    return looked.error;
  }
  // A named file whose identity could not be had is the run's all the same, made exclusively.
  return S_ISREG(entry.st_mode) && (newFile == Identity{} || IdentityOf(entry) == newFile) ? 0
                                                                                           : ESTALE;
}

void RemoveTemporary() {
  // Only the new answer itself: after a failed exchange back the name may be another entry's.
  if (hasTemporary != 0 && CheckNewFile(temporaryDirectory, temporaryName) == 0) {
    // One that cannot be removed is said in the README: nothing else can be done.
    static_cast<void>(UnlinkAt(temporaryDirectory, temporaryName, 0));
  }
  hasTemporary = 0;
}

namespace {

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

// Blocks every signal the calling thread may take, and gives it back its own mask on leaving.
class SignalsHeld {
 public:
  SignalsHeld() : before_(BlockSignals()) {}
  ~SignalsHeld() { SetSignalMask(before_); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  SignalMask before_;
};

// Makes the new answer in `directory`: unnamed, so that nothing of it outlives the run however
// the run ends, where the file system can make such files and /proc names that very file; a
// file of a name no one can guess otherwise.
}  // namespace

Call<int> MakeNewFile(const Directory& directory) {
  Call<int> file = OpenAt(directory.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (file.error == 0) {
    struct stat made {};
    struct stat named {};
    if (StatOf(file.value, made).error == 0 &&
        StatAt(AT_FDCWD, DescriptorLink(file.value).c_str(), named, 0).error == 0 &&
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
    newFile = StatOf(file.value, made).error == 0 ? IdentityOf(made) : Identity{};
    RemoveOnEveryWayOut(directory.fd);
    // No handler can be set for the C library's own two signals, which would leave the named
    // file behind: the run ignores them. It uses neither thread cancellation nor set-ID calls.
    IgnoreLibrarySignals();
  }
  return file;
}

const char* TemporaryName() { return temporaryName; }

bool HasTemporaryName() { return hasTemporary != 0; }

void ReleaseTemporaryName() { hasTemporary = 0; }

int LinkUnnamed(int file, int directory, const char* name) {
  const std::string link = DescriptorLink(file);
  if (const Call<> linked = LinkAt(AT_FDCWD, link.c_str(), directory, name, AT_SYMLINK_FOLLOW);
      linked.error != 0) {
    return linked.error;
  }
  if (const int error = CheckNewFile(directory, name); error != 0) {
    static_cast<void>(UnlinkAt(directory, name, 0));  // the run's own link, to a file unknown
    return error;
  }
  return 0;
}

int NameNewFile(int file, int directory) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    NewTemporaryName();
    const int error = LinkUnnamed(file, directory, temporaryName);
    if (error == 0) {
      temporaryDirectory = directory;
      hasTemporary = 1;
      return 0;
    }
    if (error != EEXIST) {
      return error;
    }
  }
  return EEXIST;
}
