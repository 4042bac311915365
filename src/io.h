#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The calls into the system whose outcome the run reports or acts on go through here, and give
// it one way: the value they returned, or the errno of their failure. Interrupted calls are
// made again. A close of a descriptor only read from, whose failure loses nothing, is made
// directly, with a word where it stands.

// The outcome of a call that returns a value: `value` means something only when `error` is 0.
template <typename T = void>
struct [[nodiscard]] Call {
  T value{};
  int error = 0;
};

// The outcome of a call that returns nothing: `error` is 0, or its errno.
template <>
struct [[nodiscard]] Call<void> {
  int error = 0;
};

// Opens `path`, relative to the directory `directory` (AT_FDCWD for the working directory), as
// openat(2) does.
Call<int> OpenAt(int directory, const char* path, int flags, mode_t mode = 0);

// Reads up to `size` bytes into `buffer` in one read; 0 means the end. An input opened without
// blocking is waited for as a blocking read would wait.
Call<size_t> ReadSome(int fd, char* buffer, size_t size);

// Reads `size` bytes into `buffer` in as many reads as it takes; fewer only where the input ends.
Call<size_t> ReadFull(int fd, char* buffer, size_t size);

// Reads `size` bytes of `fd` from `offset` into `buffer`, fewer only where the file ends.
Call<size_t> ReadAt(int fd, char* buffer, size_t size, std::uint64_t offset);

// Writes all of `bytes` to `fd`, going on after short writes. Fails with the errno of the write
// that failed; the bytes before it were written.
Call<> WriteAll(int fd, std::string_view bytes);

// Writes all of `pieces` to `fd`, in order, in as few writes as the system takes. Fails as
// WriteAll does; `pieces` is used up on the way.
Call<> WriteAll(int fd, std::span<iovec> pieces);

// The calls on names in a directory, as their *at(2) namesakes.
Call<> StatAt(int directory, const char* path, struct stat& status, int flags);
Call<> StatOf(int fd, struct stat& status);
Call<> LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to, int flags);
Call<> RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to,
                unsigned flags);
Call<> UnlinkAt(int directory, const char* path, int flags);
Call<> MakeDirectoryAt(int directory, const char* path, mode_t mode);

// Looks at what `path` names, links followed, as stat(2) does.
Call<> Stat(const char* path, struct stat& status);

// Returns the working directory's absolute path as the kernel resolves it (getcwd(3)).
Call<std::string> CurrentDirectory();

// Moves the offset of `fd` as lseek(2) does; returns the new one. Fails with ESPIPE for a pipe or
// a terminal, which cannot seek.
Call<off_t> Seek(int fd, off_t offset, int whence);

// Returns the descriptor flags of `fd` (fcntl F_GETFD); fails with EBADF when `fd` is not open.
Call<int> DescriptorFlags(int fd);

// Makes `to` a copy of the descriptor `from`, closing what `to` was open on, as dup2(2) does.
Call<> Duplicate(int from, int to);

// Sets `signal` to be ignored (sigaction(2) with SIG_IGN).
Call<> IgnoreSignal(int signal);

// Waits until the process `child` has ended (waitpid(2)), leaving nothing of it behind.
Call<> AwaitChild(pid_t child);

// Maps `bytes` bytes of fresh memory, private to the process, for reading and writing (mmap(2)).
Call<char*> MapMemory(size_t bytes);

// Faults in the `bytes` bytes at `begin` for writing (madvise(2), MADV_POPULATE_WRITE). Fails
// with EINVAL on a kernel before 5.14, which does not know it.
Call<> Populate(char* begin, size_t bytes);

// Reads the entries of the directory open as `fd`, which the stream takes over (fdopendir(3)).
Call<DIR*> OpenEntries(int fd);

// Returns the next entry of `entries`, or nullptr after the last (readdir(3)).
Call<const dirent*> NextEntry(DIR* entries);

// Takes or waits for a flock(2) lock on `fd`, as `how` says.
Call<> LockFile(int fd, int how);

// Reads the link `path` in `directory` into `text`; returns its length.
Call<size_t> ReadLinkAt(int directory, const char* path, char* text, size_t size);

// Starts writing `bytes` bytes of `fd` from `offset` out to the disk, without waiting for them
// (sync_file_range), so that a later SyncData finds little left to do.
Call<> StartWriteback(int fd, std::uint64_t offset, std::uint64_t bytes);

// Asks the system to drop `bytes` bytes of `fd` from `offset` from the page cache, those of
// them already on the disk (posix_fadvise, POSIX_FADV_DONTNEED).
Call<> LeaveCache(int fd, std::uint64_t offset, std::uint64_t bytes);

// Asks the file system for room for `bytes` bytes of `fd` from `offset` on, leaving its size as
// it is (fallocate, FALLOC_FL_KEEP_SIZE).
Call<> Reserve(int fd, std::uint64_t offset, std::uint64_t bytes);

// Cuts `fd` to `size` bytes, giving back any room reserved past them (ftruncate).
Call<> Truncate(int fd, std::uint64_t size);

// Waits until the data of `fd` is on the disk (fdatasync), or with its name too (fsync, for a
// directory). A failed sync is never made again: the system may have dropped the pages it could
// not write, and a second call would find nothing left to fail.
Call<> SyncData(int fd);
Call<> SyncAll(int fd);

// Closes `fd`. Linux has closed the descriptor even when close is interrupted, so that counts
// as closed.
Call<> Close(int fd);
