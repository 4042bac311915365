// Preloaded into the program by the fault sweep: counts the calls the program makes into the
// system and the allocator, and fails the one the sweep names, so that every call of a run can
// be made to fail in turn.
//   FAULT_LOG=PATH    appends the name of each counted call to PATH, one a line
//   FAULT_AT=N        the Nth counted call fails (1 is the first)
//   FAULT_UNTIL=N     every counted call up to the Nth fails
//   FAULT_ERRNO=E     ... with errno E instead of the call's usual failure
//   FAULT_CALLS=a:b   counts only these calls (default: all of them), each named as the log
//                     names it, or by its name alone
//   FAULT_ALSO=CALL   every call CALL fails too, uncounted, as FAULT_CALLS names calls
//   FAULT_PLANT=WHAT  when the program first reads the list (the first read of a descriptor
//                     past the standard streams that is not a file of /proc or /sys), puts WHAT
//                     at answer.txt in the
//                     working directory, as another program might, after removing what stands
//                     there: symlink:TARGET, fifo, directory, full-directory, file or
//                     nothing; or file:NAME, a file NAME beside it, what stands at the path
//                     left as it is
//   FAULT_NO_TMPFILE=1  the file system makes no unnamed files: O_TMPFILE fails as on NFS
//   FAULT_NO_RENAME_FLAGS=1  the file system renames only plainly: renameat2 with a flag fails
//                     with EINVAL
//   FAULT_NO_LINKS=1  ... nor hard links: linkat from one name to another fails with EPERM
//   FAULT_LINK_OTHER=PATH  linkat of a descriptor through /proc links the file PATH instead, as
//                     a /proc that is not the system's might
//   FAULT_EMPTY_AFTER_EXCHANGE=1  right after the first exchange of two names, the second goes,
//                     as another program might remove what the run just put there
//   FAULT_RANDOM=fixed  getrandom gives zeros, so that every name made from it is the same
//   FAULT_RAISE=CALL  right after the first call CALL (named as the log names it) returns,
//                     raises SIGTERM, as a user's Ctrl-C or a kill might at that moment
//   FAULT_SIGNAL=N    ... raises signal N instead, the C library's own 32 and 33 too
//   FAULT_REPLACE_TEMPORARY=TARGET  right before the new answer's temporary name
//                     (.answer.txt.*) is first renamed, to put it in place, that name is
//                     replaced, by a rename, with a symbolic link to TARGET, as another program
//                     that may write the directory might at any moment after the naming
//   FAULT_MMAP_MOST=N  anonymous mappings of more than N bytes fail with ENOMEM
//   FAULT_SLOW_FREE=MS  each close of a file in a process the program starts takes MS
//                     milliseconds more, as freeing a large file does
//   FAULT_SHORT_WRITES=N  writev to a file writes at most N bytes a call, as a signal or a
//                     full pipe may leave it

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);

namespace {

std::atomic<long> counted{0};

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Returns true when `calls` (names as FAULT_CALLS gives them) names `call` on `what`.
bool Names(const char* calls, const char* call, const char* what);

// Returns true when the sweep counts calls of `call` on `what`: those FAULT_CALLS names, by the
// call's name alone or by its name and what it works on, as the log gives them.
bool Counts(const char* call, const char* what) {
  const char* calls = Setting("FAULT_CALLS");
  return calls == nullptr || Names(calls, call, what);
}

bool Names(const char* calls, const char* call, const char* what) {
  char line[512];
  std::snprintf(line, sizeof line, "%s %s", call, what);
  for (const char* at = calls; *at != '\0';) {
    const char* end = std::strchr(at, ':');
    const size_t size = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
    for (const char* name : {call, static_cast<const char*>(line)}) {
      if (size == std::strlen(name) && std::strncmp(at, name, size) == 0) {
        return true;
      }
    }
    at += size + (end != nullptr ? 1 : 0);
  }
  return false;
}

// Appends "CALL WHAT" to the log.
void Log(const char* call, const char* what) {
  const char* log = Setting("FAULT_LOG");
  if (log == nullptr) {
    return;
  }
  const int file =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT, 0600));
  if (file < 0) {
    return;
  }
  char line[512];
  const int size =
      std::snprintf(line, sizeof line, "%s%s%s\n", call, what[0] != '\0' ? " " : "", what);
  syscall(SYS_write, file, line, static_cast<size_t>(std::min<int>(size, sizeof line - 1)));
  syscall(SYS_close, file);
}

// Counts a call of `call` on `what` (a file's name, or nothing); returns true, with errno set,
// when it is the one to fail.
bool Fail(const char* call, int errnum, const char* what = "") {
  if (const char* also = Setting("FAULT_ALSO"); also != nullptr && Names(also, call, what)) {
    const char* forced = Setting("FAULT_ERRNO");
    errno = forced != nullptr ? std::atoi(forced) : errnum;
    return true;
  }
  if (!Counts(call, what)) {
    return false;
  }
  const long number = ++counted;
  const int saved = errno;
  Log(call, what);
  errno = saved;
  const char* at = Setting("FAULT_AT");
  const char* until = Setting("FAULT_UNTIL");
  const bool failing = (at != nullptr && std::atol(at) == number) ||
                       (until != nullptr && number <= std::atol(until));
  if (!failing) {
    return false;
  }
  const char* forced = Setting("FAULT_ERRNO");
  errno = forced != nullptr ? std::atoi(forced) : errnum;
  return true;
}

// The name the log gives a path: its last part; a temporary answer is "answer".
const char* Named(const char* path, char* name, size_t size) {
  const char* slash = std::strrchr(path, '/');
  const char* last = slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
  if (std::strncmp(last, ".answer.txt.", 12) == 0 || last[0] == '#') {
    last = "answer";
  }
  const size_t length = std::min(std::strlen(last), size - 1);
  std::memcpy(name, last, length);
  name[length] = '\0';
  return name;
}

// The name the log gives what `fd` is open on: a standard stream's, a pipe, or Named.
const char* Described(int fd, char* name, size_t size) {
  static const char* const kStreams[] = {"stdin", "stdout", "stderr"};
  if (fd >= 0 && fd <= STDERR_FILENO) {
    return kStreams[fd];
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[512];
  const long length = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  if (length <= 0) {
    return "";
  }
  target[length] = '\0';
  if (std::strncmp(target, "pipe:", 5) == 0) {
    return "pipe";
  }
  // The file at the answer path, under whatever name it was opened: the new answer once it has
  // its place.
  struct stat file {};
  struct stat answer {};
  if (syscall(SYS_fstat, fd, &file) == 0 &&
      syscall(SYS_newfstatat, AT_FDCWD, "answer.txt", &answer, AT_SYMLINK_NOFOLLOW) == 0 &&
      file.st_dev == answer.st_dev && file.st_ino == answer.st_ino) {
    return "answer.txt";
  }
  return Named(target, name, size);
}

bool IsDirectory(int fd) {
  struct stat status {};
  return syscall(SYS_fstat, fd, &status) == 0 && S_ISDIR(status.st_mode);
}

// Raises SIGTERM after the first call FAULT_RAISE names, by its name or by its name and what it
// works on.
void RaiseAfter(const char* call, const char* what) {
  static std::atomic<bool> raised{false};
  const char* named = Setting("FAULT_RAISE");
  if (named == nullptr) {
    return;
  }
  char line[512];
  std::snprintf(line, sizeof line, "%s %s", call, what);
  if ((std::strcmp(named, call) == 0 || std::strcmp(named, line) == 0) && !raised.exchange(true)) {
    const int saved = errno;
    const char* number = Setting("FAULT_SIGNAL");
    // To the process, as a kill sends it, which any thread that does not block it may take; by
    // the system call itself, since the C library's refuses its own two signals.
    syscall(SYS_kill, getpid(), number != nullptr ? std::atoi(number) : SIGTERM);
    errno = saved;
  }
}

// Replaces the temporary name `name` in `directory` with a symbolic link, once, by a rename.
void ReplaceTemporary(int directory, const char* name) {
  static std::atomic<bool> replaced{false};
  const char* target = Setting("FAULT_REPLACE_TEMPORARY");
  const char* last = std::strrchr(name, '/');
  last = last != nullptr ? last + 1 : name;
  if (target == nullptr || std::strncmp(last, ".answer.txt.", 12) != 0 || replaced.exchange(true)) {
    return;
  }
  const int saved = errno;
  syscall(SYS_symlinkat, target, directory, "#planted");
  syscall(SYS_renameat, directory, "#planted", directory, name);
  errno = saved;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether `fd` is open on a file of /proc or /sys, which the program reads before the list.
bool IsSystemFile(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[16] = {};
  const long length = syscall(SYS_readlinkat, AT_FDCWD, link, target, sizeof target - 1);
  return length > 0 &&
         (std::strncmp(target, "/proc/", 6) == 0 || std::strncmp(target, "/sys/", 5) == 0);
}

// Puts something at the answer path, once, as another program might while the run reads the
// list from `fd`.
void Plant(int fd) {
  static std::atomic<bool> planted{false};
  const char* what = Setting("FAULT_PLANT");
  if (what == nullptr || fd <= STDERR_FILENO || IsSystemFile(fd) || planted.exchange(true)) {
    return;
  }
  const int saved = errno;
  const char* path = "answer.txt";
  if (std::strncmp(what, "file:", 5) != 0) {
    syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR);
  }
  if (std::strncmp(what, "symlink:", 8) == 0) {
    syscall(SYS_symlinkat, what + 8, AT_FDCWD, path);
  } else if (std::strcmp(what, "fifo") == 0) {
    syscall(SYS_mknodat, AT_FDCWD, path, S_IFIFO | 0666, 0);
  } else if (std::strcmp(what, "directory") == 0) {
    syscall(SYS_mkdirat, AT_FDCWD, path, 0777);
  } else if (std::strcmp(what, "full-directory") == 0) {
    syscall(SYS_mkdirat, AT_FDCWD, path, 0777);
    syscall(SYS_mkdirat, AT_FDCWD, "answer.txt/kept", 0777);
  } else if (std::strncmp(what, "file:", 5) == 0) {
    // Beside the answer path, where a dangling link there leads, which stays.
    const int file = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, what + 5, O_WRONLY | O_CREAT | O_EXCL, 0666));
    syscall(SYS_write, file, "planted\n", 8);
    syscall(SYS_close, file);
    return;
  } else if (std::strcmp(what, "nothing") == 0) {
    // What stood there is gone, and nothing takes its place.
  } else if (std::strcmp(what, "file") == 0) {
    const int file =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL, 0666));
    syscall(SYS_write, file, "planted\n", 8);
    syscall(SYS_close, file);
  }
  errno = saved;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  if (Fail("malloc", ENOMEM)) {
    return nullptr;
  }
  return __libc_malloc(size);
}

void* realloc(void* pointer, size_t size) {
  if (Fail("realloc", ENOMEM)) {
    return nullptr;
  }
  return __libc_realloc(pointer, size);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // O_TMPFILE holds O_DIRECTORY's bit: only all of its bits say a mode was passed.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  return Fail("open", EMFILE) ? -1 : next(path, flags, mode);
}

#define CHECKDIGIT_FAULT(result, name, errnum, parameters, arguments) \
  result name parameters {                                            \
    static const auto next = Next<result(*) parameters>(#name);       \
    if (Fail(#name, errnum)) {                                        \
      return -1;                                                      \
    }                                                                 \
    return next arguments;                                            \
  }

// The calls on names and descriptors: each logs what it works on, so that a sweep can tell
// which of the program's files a failing call was about.
#define CHECKDIGIT_FAULT_ON(result, name, errnum, parameters, arguments, what) \
  result name parameters {                                                     \
    static const auto next = Next<result(*) parameters>(#name);                \
    char named[256];                                                           \
    static_cast<void>(named);                                                  \
    if (Fail(#name, errnum, what)) {                                           \
      return -1;                                                               \
    }                                                                          \
    return next arguments;                                                     \
  }

int linkat(int from, const char* path, int to, const char* name, int flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  char named[256];
  const char* what = Named(name, named, sizeof named);
  if (Fail("linkat", ENOSPC, what)) {
    return -1;
  }
  const bool throughProc = std::strncmp(path, "/proc/self/fd/", 14) == 0;
  if (!throughProc && Setting("FAULT_NO_LINKS") != nullptr) {
    errno = EPERM;
    return -1;
  }
  const char* other = Setting("FAULT_LINK_OTHER");
  const int linked = next(from, throughProc && other != nullptr ? other : path, to, name, flags);
  RaiseAfter("linkat", what);
  return linked;
}
int renameat2(int from, const char* path, int to, const char* name, unsigned flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  const char* how = flags == RENAME_EXCHANGE    ? "exchange"
                    : flags == RENAME_NOREPLACE ? "noreplace"
                                                : "plain";
  if (Fail("renameat2", EIO, how)) {
    return -1;
  }
  if (flags != 0 && Setting("FAULT_NO_RENAME_FLAGS") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  ReplaceTemporary(from, path);
  const int renamed = next(from, path, to, name, flags);
  static std::atomic<bool> emptied{false};
  if (renamed == 0 && flags == RENAME_EXCHANGE &&
      Setting("FAULT_EMPTY_AFTER_EXCHANGE") != nullptr && !emptied.exchange(true)) {
    syscall(SYS_unlinkat, to, name, 0);
  }
  return renamed;
}
CHECKDIGIT_FAULT_ON(int, unlinkat, EBUSY, (int directory, const char* path, int flags),
                    (directory, path, flags),
                    (flags & AT_REMOVEDIR) != 0 ? "directory" : Named(path, named, sizeof named))
CHECKDIGIT_FAULT_ON(int, fstatat, EACCES,
                    (int directory, const char* path, struct stat* status, int flags),
                    (directory, path, status, flags),
                    (flags & AT_SYMLINK_NOFOLLOW) != 0 ? Named(path, named, sizeof named)
                                                       : "followed")
CHECKDIGIT_FAULT(ssize_t, readlinkat, EACCES,
                 (int directory, const char* path, char* text, size_t size),
                 (directory, path, text, size))
CHECKDIGIT_FAULT(pid_t, fork, EAGAIN, (), ())
CHECKDIGIT_FAULT(int, pipe2, EMFILE, (int ends[2], int flags), (ends, flags))
ssize_t getrandom(void* buffer, size_t size, unsigned flags) {
  static const auto next = Next<ssize_t (*)(void*, size_t, unsigned)>("getrandom");
  if (Fail("getrandom", EAGAIN)) {
    return -1;
  }
  if (Setting("FAULT_RANDOM") != nullptr) {
    std::memset(buffer, 0, size);
    return static_cast<ssize_t>(size);
  }
  return next(buffer, size, flags);
}

int close_range(unsigned first, unsigned last, int flags) {
  static const auto next = Next<int (*)(unsigned, unsigned, int)>("close_range");
  return Fail("close_range", ENOSYS) ? -1 : next(first, last, flags);
}

// The list is read: the moment to plant something at the answer path.
ssize_t read(int fd, void* buffer, size_t size) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  char named[256];
  if (Fail("read", EIO, Described(fd, named, sizeof named))) {
    return -1;
  }
  Plant(fd);
  return next(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  char named[256];
  if (Fail("pread", EIO, Described(fd, named, sizeof named))) {
    return -1;
  }
  Plant(fd);
  return next(fd, buffer, size, offset);
}

ssize_t writev(int fd, const iovec* pieces, int count) {
  static const auto next = Next<ssize_t (*)(int, const iovec*, int)>("writev");
  char named[256];
  if (Fail("writev", EIO, Described(fd, named, sizeof named))) {
    return -1;
  }
  const char* most = Setting("FAULT_SHORT_WRITES");
  if (most == nullptr || fd <= STDERR_FILENO) {
    return next(fd, pieces, count);
  }
  // The pieces up to N bytes, the last of them cut short.
  iovec some[64];
  size_t left = static_cast<size_t>(std::atol(most));
  int taken = 0;
  for (; taken < count && taken < 64 && left > 0; ++taken) {
    some[taken] = pieces[taken];
    some[taken].iov_len = std::min(some[taken].iov_len, left);
    left -= some[taken].iov_len;
  }
  return next(fd, some, taken);
}
// The process the run starts to free an earlier answer: any process of the run's but the first.
bool InAChild() {
  static const pid_t first = getpid();
  return getpid() != first;
}
__attribute__((constructor)) void NoteTheFirstProcess() { static_cast<void>(InAChild()); }

int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  char named[256];
  if (Fail("close", EIO, Described(fd, named, sizeof named))) {
    return -1;
  }
  // Freeing a large file takes a while: long enough here to see what the process holds.
  struct stat status {};
  if (const char* slow = Setting("FAULT_SLOW_FREE"); slow != nullptr && InAChild() &&
                                                     syscall(SYS_fstat, fd, &status) == 0 &&
                                                     S_ISREG(status.st_mode)) {
    const timespec pause{0, std::atol(slow) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  return next(fd);
}
// The room reserved ahead of the answer's writing, and given back past its end.
CHECKDIGIT_FAULT_ON(int, fallocate, ENOSPC, (int fd, int mode, off_t offset, off_t bytes),
                    (fd, mode, offset, bytes), Described(fd, named, sizeof named))
CHECKDIGIT_FAULT_ON(int, ftruncate, EIO, (int fd, off_t size), (fd, size),
                    Described(fd, named, sizeof named))
// The syncs that put the answer on the disk: its data, then the directory that names it.
CHECKDIGIT_FAULT_ON(int, sync_file_range, EIO, (int fd, off_t offset, off_t bytes, unsigned flags),
                    (fd, offset, bytes, flags), Described(fd, named, sizeof named))
CHECKDIGIT_FAULT_ON(int, fdatasync, EIO, (int fd), (fd), Described(fd, named, sizeof named))
CHECKDIGIT_FAULT_ON(int, fsync, EIO, (int fd), (fd),
                    IsDirectory(fd) ? "directory" : Described(fd, named, sizeof named))
CHECKDIGIT_FAULT_ON(int, fstat, EIO, (int fd, struct stat* status), (fd, status),
                    Described(fd, named, sizeof named))
CHECKDIGIT_FAULT_ON(int, stat, EACCES, (const char* path, struct stat* status), (path, status),
                    std::strcmp(path, ".") == 0 ? "." : "PWD")
CHECKDIGIT_FAULT(off_t, lseek, EINVAL, (int fd, off_t offset, int whence), (fd, offset, whence))
CHECKDIGIT_FAULT(int, flock, ENOLCK, (int fd, int operation), (fd, operation))
CHECKDIGIT_FAULT(int, dup2, EMFILE, (int fd, int target), (fd, target))
CHECKDIGIT_FAULT_ON(int, madvise, ENOMEM, (void* address, size_t size, int advice),
                    (address, size, advice), (static_cast<void>(named), "populate"))
CHECKDIGIT_FAULT(int, poll, ENOMEM, (pollfd * fds, nfds_t count, int timeout),
                 (fds, count, timeout))
CHECKDIGIT_FAULT(int, nanosleep, EINTR, (const timespec* pause, timespec* left), (pause, left))
// Each kind of sigaction is a kind of its own: a look, an ignore, or a handler set.
CHECKDIGIT_FAULT_ON(int, sigaction, EINVAL,
                    (int signal, const struct sigaction* action, struct sigaction* old),
                    (signal, action, old),
                    (std::snprintf(named, sizeof named, "%s %s", sigabbrev_np(signal),
                                   action == nullptr               ? "look"
                                   : action->sa_handler == SIG_IGN ? "ignore"
                                                                   : "handler"),
                     named))
// The calls of the last step that look into a directory at the path and bring one back.
CHECKDIGIT_FAULT_ON(int, mkdirat, ENOSPC, (int directory, const char* path, mode_t mode),
                    (directory, path, mode), Named(path, named, sizeof named))
int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  static const auto next = Next<int (*)(int, unsigned long, ...)>("ioctl");
  return Fail("ioctl", ENOTTY) ? -1 : next(fd, request, argument);
}

DIR* fdopendir(int fd) {
  static const auto next = Next<DIR* (*)(int)>("fdopendir");
  return Fail("fdopendir", ENOMEM) ? nullptr : next(fd);
}

dirent* readdir(DIR* directory) {
  static const auto next = Next<dirent* (*)(DIR*)>("readdir");
  return Fail("readdir", EIO) ? nullptr : next(directory);
}
CHECKDIGIT_FAULT(int, sched_getaffinity, EINVAL, (pid_t pid, size_t size, cpu_set_t* set),
                 (pid, size, set))

int fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const long argument = va_arg(arguments, long);
  va_end(arguments);
  static const auto next = Next<int (*)(int, int, ...)>("fcntl");
  return Fail("fcntl", EMFILE) ? -1 : next(fd, command, argument);
}

int openat(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  // O_TMPFILE holds O_DIRECTORY's bit: only all of its bits say a mode was passed.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  char named[256];
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  // The new answer, unnamed or named, the earlier one under the temporary name, or another.
  const char* what = unnamed                  ? "new answer"
                     : (flags & O_CREAT) != 0 ? "new answer named"
                                              : Named(path, named, sizeof named);
  if (Fail("openat", EMFILE, std::strcmp(what, "answer") == 0 ? "earlier answer" : what)) {
    return -1;
  }
  if (unnamed && Setting("FAULT_NO_TMPFILE") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int opened = next(directory, path, flags, mode);
  RaiseAfter("openat", what);
  return opened;
}

void* mmap(void* address, size_t size, int protection, int flags, int fd, off_t offset) {
  static const auto next = Next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  if (Fail("mmap", ENOMEM)) {
    return MAP_FAILED;
  }
  const char* most = Setting("FAULT_MMAP_MOST");
  if (most != nullptr && (flags & MAP_ANONYMOUS) != 0 && size > std::strtoull(most, nullptr, 10)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return next(address, size, protection, flags, fd, offset);
}

char* getcwd(char* buffer, size_t size) {
  static const auto next = Next<char* (*)(char*, size_t)>("getcwd");
  return Fail("getcwd", ENOENT) ? nullptr : next(buffer, size);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) {
  static const auto next =
      Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  const int saved = errno;
  if (Fail("pthread_create", EAGAIN)) {
    const int error = errno;
    errno = saved;
    return error;
  }
  return next(thread, attributes, start, argument);
}

}  // extern "C"
