#include "new_answer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "attempts.h"
#include "error.h"
#include "process.h"

namespace {

// The temporary name every way out of the run removes, signal handlers included.
TemporaryName* current = nullptr;

void RemoveCurrent() {
  if (current != nullptr) {
    current->Remove();
  }
}

}  // namespace

TemporaryName::TemporaryName() {
  current = this;
  OnFatal(RemoveCurrent);
}

TemporaryName::~TemporaryName() {
  if (current == this) {
    OnFatal(nullptr);
    current = nullptr;
  }
}

void TemporaryName::Pick() {
  // A name no one can guess, so that no one can put anything there first.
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
  char* at = name_ + std::snprintf(name_, sizeof name_, ".answer.txt.");
  for (const unsigned char byte : random) {
    *at++ = kLetters[byte % (sizeof kLetters - 1)];
  }
  *at = '\0';
}

void TemporaryName::Hold(int directory) {
  directory_ = directory;
  held_ = 1;
}

Call<> TemporaryName::IsNewFile(int directory, const char* name) const {
  struct stat entry {};
  if (const Call<> looked = StatAt(directory, name, entry, AT_SYMLINK_NOFOLLOW);
      looked.error != 0) {
    return looked;
  }
  // A named file whose identity could not be had is the run's all the same, made exclusively.
  return {S_ISREG(entry.st_mode) && (file_ == Identity{} || IdentityOf(entry) == file_) ? 0
                                                                                        : ESTALE};
}

void TemporaryName::Remove() {
  // Only the new answer itself: after a failed exchange back the name may be another entry's.
  if (held_ != 0 && IsNewFile(directory_, name_).error == 0) {
    // One that cannot be removed is said in the README: nothing else can be done.
    static_cast<void>(UnlinkAt(directory_, name_, 0));
  }
  held_ = 0;
}

namespace {

extern "C" void RemoveTemporaryAndDie(int signal) {
  RemoveCurrent();
  // Neither fails for a signal that was just taken; should the signal not end the process, the
  // run goes on without its file, and fails where it needs it.
  static_cast<void>(std::signal(signal, SIG_DFL));
  static_cast<void>(raise(signal));
}

// A named new answer must not outlive the run: a failure removes it, and so does a signal that
// ends the run, but for SIGKILL.
void RemoveOnEveryWayOut() {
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

// Makes the new answer in `directory` unnamed, so that nothing of it outlives the run however
// the run ends; fails with EOPNOTSUPP (EISDIR, EINVAL) where the file system cannot make such
// files. One that /proc does not name is closed again, and gives -1.
Call<int> MakeUnnamedFile(const Directory& directory, TemporaryName& temporary) {
  const Call<int> file = OpenAt(directory.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (file.error != 0) {
    return file;
  }
  struct stat made {};
  struct stat named {};
  if (StatOf(file.value, made).error == 0 &&
      StatAt(AT_FDCWD, DescriptorLink(file.value).c_str(), named, 0).error == 0 &&
      IdentityOf(made) == IdentityOf(named)) {
    temporary.SetNewFile(IdentityOf(made));
    return file;
  }
  close(file.value);  // never written to: nothing to lose
  return {-1, 0};
}

// Makes the new answer in `directory` under a temporary name no one can guess, made
// exclusively, which every way out of the run removes.
Call<int> MakeNamedFile(const Directory& directory, TemporaryName& temporary) {
  // No signal may come between the file's making and its being known to the ways out.
  const SignalsHeld held;
  const Call<int> file = Attempted([&] {
    temporary.Pick();
    return OpenAt(directory.fd, temporary.Name(),
                  O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (file.error == 0) {
    struct stat made {};
    temporary.SetNewFile(StatOf(file.value, made).error == 0 ? IdentityOf(made) : Identity{});
    temporary.Hold(directory.fd);
    RemoveOnEveryWayOut();
    // No handler can be set for the C library's own two signals, which would leave the named
    // file behind: the run ignores them. It uses neither thread cancellation nor set-ID calls.
    IgnoreLibrarySignals();
  }
  return file;
}

// Makes the new answer in `directory`, open for writing: unnamed where the file system can, and
// under a temporary name otherwise, but for an append-only directory, where a named file could
// never be removed (EPERM).
Call<int> MakeNewFile(const Directory& directory, TemporaryName& temporary) {
  const Call<int> unnamed = MakeUnnamedFile(directory, temporary);
  if (unnamed.error == 0 && unnamed.value >= 0) {
    return unnamed;
  }
  // EISDIR and EINVAL: a kernel or a file system that has no unnamed files.
  if (unnamed.error != 0 && unnamed.error != EOPNOTSUPP && unnamed.error != EISDIR &&
      unnamed.error != EINVAL) {
    return unnamed;
  }
  if (IsAppendOnly(directory)) {
    return {-1, EPERM};
  }
  return MakeNamedFile(directory, temporary);
}

}  // namespace

Result<NewAnswer> PrepareAnswer(const std::string& directory, const std::string& path) {
  NewAnswer answer;
  answer.temporary = std::make_unique<TemporaryName>();
  const Call<Directory> working = OpenWorkingDirectory(directory);
  answer.working = answer.madeIn = working.value;
  bool entryStands = false;
  int error = working.error;
  if (error == 0) {
    const Call<AnswerPath> look = LookAtAnswerPath(answer.working);
    entryStands = look.value.entryStands;
    answer.linkTarget = look.value.target;
    answer.madeIn = answer.linkTarget ? answer.linkTarget->directory : answer.working;
    error = look.error;
  }
  if (error == 0) {
    const Call<int> file = MakeNewFile(answer.madeIn, *answer.temporary);
    answer.file = file.value;
    error = file.error;
  }
  if (error == 0) {
    return {std::move(answer), {}};
  }
  // The plain form removes what stands there before it creates the file: in a directory that
  // does not let the run make the file, the removal is what fails.
  const bool refused = error == EACCES || error == EPERM || error == EROFS;
  return {std::move(answer),
          SystemFailure((entryStands && refused ? "remove " : "open ") + path, error)};
}

Call<> LinkUnnamed(const TemporaryName& temporary, int file, int directory, const char* name) {
  const std::string link = DescriptorLink(file);
  if (const Call<> linked = LinkAt(AT_FDCWD, link.c_str(), directory, name, AT_SYMLINK_FOLLOW);
      linked.error != 0) {
    return linked;
  }
  if (const Call<> same = temporary.IsNewFile(directory, name); same.error != 0) {
    static_cast<void>(UnlinkAt(directory, name, 0));  // the run's own link, to a file unknown
    return same;
  }
  return {};
}

Call<> NameNewFile(TemporaryName& temporary, int file, int directory) {
  const Call<> named = Attempted([&] {
    temporary.Pick();
    return LinkUnnamed(temporary, file, directory, temporary.Name());
  });
  if (named.error == 0) {
    temporary.Hold(directory);
  }
  return named;
}
