#include "process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <new>

#include "error.h"
#include "io.h"

namespace {

Failure HoldOpen(int fd) {
  if (DescriptorFlags(fd).error != EBADF) {
    return {};
  }
  const Call<int> opened = OpenAt(AT_FDCWD, "/dev/null", O_RDWR);
  if (opened.error != 0) {
    return SystemFailure("open /dev/null", opened.error);
  }
  const int null = opened.value;
  if (null == fd) {
    return {};
  }
  // A lower number was free: standard input is closed, and stays so.
  const Call<> moved = Duplicate(null, fd);
  close(null);  // a spare descriptor of /dev/null: nothing is lost if this fails
  if (moved.error != 0) {
    return SystemFailure("dup2 /dev/null", moved.error);
  }
  return {};
}

}  // namespace

Failure PrepareProcess() {
  std::set_new_handler(OutOfMemory);
  // Loaded now, while descriptors are sure to be free: Error needs it for the local time.
  tzset();
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (Failure held = HoldOpen(fd)) {
      return held;
    }
  }
  // A file-size limit fails a write instead of ending the process; a reader of standard output
  // or error that went away must not end a run whose answer does not depend on it.
  if (const Call<> ignored = IgnoreSignal(SIGXFSZ); ignored.error != 0) {
    return SystemFailure("sigaction SIGXFSZ", ignored.error);
  }
  if (const Call<> ignored = IgnoreSignal(SIGPIPE); ignored.error != 0) {
    return SystemFailure("sigaction SIGPIPE", ignored.error);
  }
  return {};
}

SignalMask BlockSignals() {
  // The system call itself: the C library's own functions drop its two signals from the set.
  // It fails only for a bad `how` or size.
  const SignalMask mask = ~SignalMask{0};
  SignalMask before = 0;
  static_cast<void>(syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, &before, sizeof mask));
  return before;
}

void SetSignalMask(SignalMask mask) {
  static_cast<void>(syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask));
}

void IgnoreLibrarySignals() {
  // The system's own form of the action; ignoring a signal needs no return from a handler.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    SignalMask mask;
  } ignore{SIG_IGN, 0, nullptr, 0};
  for (const int signal : {32, 33}) {
    // Fails only for a bad signal or size.
    static_cast<void>(syscall(SYS_rt_sigaction, signal, &ignore, nullptr, sizeof ignore.mask));
  }
}
