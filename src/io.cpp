/*
 * Turns system calls into functions that hand back their errno in the returned Call, so callers
 * need not read the global. Wrappers that report only success or failure mostly go through
 * Retried, while those that return a count or descriptor loop themselves or make a single call.
 * ReadFull builds on ReadSome, and WriteAll over bytes on WriteAll over pieces. Nothing is
 * remembered between calls here; reads and writes move the descriptor's own offset, except in
 * ReadAt.
 */
#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older C libraries do not name it
#endif

Call<int> OpenAt(int directory, const char* path, int flags, mode_t mode) {
  for (;;) {
    const int file = openat(directory, path, flags, mode);
    if (file >= 0) {
      return {file, 0};
    }
    if (errno != EINTR) {
      return {-1, errno};
    }
  }
}

namespace {

// Waits until `fd` can be read.
Call<> AwaitInput(int fd) {
  // Only POLLIN is asked for, but poll also returns on a hangup or an error, which the read that
  // follows then reports.
  pollfd input{fd, POLLIN, 0};
  while (poll(&input, 1, -1) < 0) {
    if (errno != EINTR) {
      return {errno};
    }
  }
  return {};
}

}  // namespace

Call<size_t> ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0) {
      return {static_cast<size_t>(got), 0};
    }
    if (errno == EINTR) {
      continue;
    }
    // The two names are one number on Linux, though POSIX lets them differ. Only this error leads
    // on to the wait below.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, errno};
    }
    // After the wait the loop reads again instead of counting on data: another reader of the same
    // input may have taken it, and that only means another wait.
    if (const Call<> waited = AwaitInput(fd); waited.error != 0) {
      return {0, waited.error};
    }
  }
}

// Reads that return 4, 3 and then 0 bytes for a `size` of 10 give a value of 7 and no error. After
// a failure, the value still counts the bytes that reached `buffer`.
Call<size_t> ReadFull(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const Call<size_t> read = ReadSome(fd, buffer + got, size - got);
    if (read.error != 0) {
      return {got, read.error};
    }
    if (read.value == 0) {
      break;
    }
    got += read.value;
  }
  return {got, 0};
}

Call<size_t> ReadAt(int fd, char* buffer, size_t size, std::uint64_t offset) {
  size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's offset alone, so each round has to add `got` to the position
    // itself.
    const ssize_t read = pread(fd, buffer + got, size - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read < 0) {
      return {got, errno};
    }
    if (read == 0) {
      break;
    }
    got += static_cast<size_t>(read);
  }
  return {got, 0};
}

Call<> WriteAll(int fd, std::string_view bytes) {
  // iovec has no const form because readv shares it; writev only reads through the pointer.
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return WriteAll(fd, std::span(&piece, 1));
}

Call<> WriteAll(int fd, std::span<iovec> pieces) {
  // Dropping empty pieces first means that a list with nothing to write succeeds without any call
  // to writev.
  while (!pieces.empty() && pieces.front().iov_len == 0) {
    pieces = pieces.subspan(1);
  }
  while (!pieces.empty()) {
    const ssize_t written = writev(fd, pieces.data(), static_cast<int>(pieces.size()));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return {errno};
    }
    // A short write: drop what went out, whole pieces and part of one.
    auto left = static_cast<size_t>(written);
    // With pieces of 5, 0 and 8 bytes and 7 written, `left` falls to 2, the empty piece goes too,
    // and the last one is advanced by 2 to leave 6. Using >= also removes a piece that was written
    // exactly to its end.
    while (!pieces.empty() && left >= pieces.front().iov_len) {
      left -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (!pieces.empty()) {
      pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
      pieces.front().iov_len -= left;
    }
  }
  return {};
}

namespace {

// Makes `call` (a system call returning -1 on failure) again while it is interrupted.
template <typename SystemCall>
Call<> Retried(SystemCall call) {
  // errno is read straight after the failing call, before anything else can change it.
  while (call() < 0) {
    if (errno != EINTR) {
      return {errno};
    }
  }
  return {};
}

}  // namespace

Call<> StatAt(int directory, const char* path, struct stat& status, int flags) {
  return Retried([&] { return fstatat(directory, path, &status, flags); });
}

Call<> StatOf(int fd, struct stat& status) {
  return Retried([&] { return fstat(fd, &status); });
}

Call<> LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  return Retried([&] { return linkat(fromDirectory, from, toDirectory, to, flags); });
}

Call<> RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to,
                unsigned flags) {
  return Retried([&] { return renameat2(fromDirectory, from, toDirectory, to, flags); });
}

Call<> Stat(const char* path, struct stat& status) {
  return Retried([&] { return stat(path, &status); });
}

Call<std::string> CurrentDirectory() {
  // Given a null buffer and size 0, the C library allocates one that fits the path, so it must be
  // released with free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(getcwd(nullptr, 0), &std::free);
  if (!resolved) {
    return {{}, errno};
  }
  return {std::string(resolved.get()), 0};
}

Call<off_t> Seek(int fd, off_t offset, int whence) {
  const off_t moved = lseek(fd, offset, whence);
  return moved >= 0 ? Call<off_t>{moved, 0} : Call<off_t>{-1, errno};
}

Call<int> DescriptorFlags(int fd) {
  // Only -1 is a failure; 0 is a valid answer, meaning that no flag such as FD_CLOEXEC is set.
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 ? Call<int>{flags, 0} : Call<int>{-1, errno};
}

Call<> Duplicate(int from, int to) {
  return Retried([&] { return dup2(from, to); });
}

Call<> IgnoreSignal(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  return {sigaction(signal, &ignore, nullptr) != 0 ? errno : 0};
}

Call<> AwaitChild(pid_t child) {
  // The null status pointer discards how the child ended, so success here says nothing about its
  // exit code.
  return Retried([&] { return waitpid(child, nullptr, 0); });
}

Call<char*> MapMemory(size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so it is translated to nullptr here.
  return memory != MAP_FAILED ? Call<char*>{static_cast<char*>(memory), 0}
                              : Call<char*>{nullptr, errno};
}

Call<> Populate(char* begin, size_t bytes) {
  return Retried([&] { return madvise(begin, bytes, MADV_POPULATE_WRITE); });
}

Call<DIR*> OpenEntries(int fd) {
  // The descriptor belongs to the stream only on success; after a failure the caller still has to
  // close it.
  DIR* entries = fdopendir(fd);
  return entries != nullptr ? Call<DIR*>{entries, 0} : Call<DIR*>{nullptr, errno};
}

Call<const dirent*> NextEntry(DIR* entries) {
  // readdir sets errno only when it fails: the end of the entries leaves it as it was.
  errno = 0;
  const dirent* entry = readdir(entries);
  // A null entry with error 0 is the end. The entry lives in the stream's storage, so a later call
  // on the same stream may overwrite it.
  return {entry, entry == nullptr ? errno : 0};
}

Call<> LockFile(int fd, int how) {
  // With LOCK_NB in `how`, a lock held elsewhere comes back at once as EWOULDBLOCK, which is not
  // retried.
  return Retried([&] { return flock(fd, how); });
}

Call<> UnlinkAt(int directory, const char* path, int flags) {
  return Retried([&] { return unlinkat(directory, path, flags); });
}

Call<> MakeDirectoryAt(int directory, const char* path, mode_t mode) {
  return Retried([&] { return mkdirat(directory, path, mode); });
}

Call<size_t> ReadLinkAt(int directory, const char* path, char* text, size_t size) {
  for (;;) {
    // readlinkat adds no terminating null and cuts a long target silently, so a length equal to
    // `size` may mean that the text is incomplete.
    const ssize_t length = readlinkat(directory, path, text, size);
    if (length >= 0) {
      return {static_cast<size_t>(length), 0};
    }
    if (errno != EINTR) {
      return {0, errno};
    }
  }
}

Call<> StartWriteback(int fd, std::uint64_t offset, std::uint64_t bytes) {
  return Retried([&] {
    return sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes),
                           SYNC_FILE_RANGE_WRITE);
  });
}

Call<> LeaveCache(int fd, std::uint64_t offset, std::uint64_t bytes) {
  // posix_fadvise returns its error number directly instead of setting errno, so its result is
  // passed on as it is and does not fit Retried.
  return {posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes),
                        POSIX_FADV_DONTNEED)};
}

Call<> Reserve(int fd, std::uint64_t offset, std::uint64_t bytes) {
  return Retried([&] {
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(bytes));
  });
}

Call<> Truncate(int fd, std::uint64_t size) {
  return Retried([&] { return ftruncate(fd, static_cast<off_t>(size)); });
}

Call<> SyncData(int fd) {
  return Retried([&] { return fdatasync(fd); });
}

Call<> SyncAll(int fd) {
  return Retried([&] { return fsync(fd); });
}

Call<> Close(int fd) { return {close(fd) != 0 && errno != EINTR ? errno : 0}; }
