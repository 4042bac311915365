#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "failure.h"

// The program's threads, all of them: workers started once for the run, the memory they work
// in, and a ring that hands them the chunks of the code list in order and gives the results
// back in order on the calling thread.

struct Pool;

struct PoolDeleter {
  void operator()(Pool* pool) const;
};
using Workers = std::unique_ptr<Pool, PoolDeleter>;

// Starts up to `count` worker threads and takes their memory in one mapping: `workerBytes` for
// each of them and `sharedBytes` for all. A thread that will not start is not a failure: the
// run goes on with those that did, down to none, when the calling thread does all the work.
// Fails with "mmap: cannot allocate memory" when the memory cannot be had.
Result<Workers> StartWorkers(size_t count, size_t workerBytes, size_t sharedBytes);

// Returns the memory of worker `worker` (below the `count` StartWorkers was given), and the
// shared memory.
char* WorkerMemory(const Pool& pool, size_t worker);
char* SharedMemory(const Pool& pool);

// A callable taken by reference: unlike std::function it never allocates.
template <typename Signature>
class FunctionRef;
template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  FunctionRef(F& function)  // NOLINT(google-explicit-constructor): made from lambdas in place
      : object_(&function), call_([](void* object, Args... args) -> R {
          return (*static_cast<F*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Produces chunk `chunk` on worker `worker`; returns true when no chunk after it is needed.
using Produce = FunctionRef<bool(std::uint64_t chunk, size_t worker)>;

// Takes up the produced chunks [first, end), in order; returns false to stop.
using Consume = FunctionRef<bool(std::uint64_t first, std::uint64_t end)>;

// The most chunks RunChunks lets the workers run ahead.
inline constexpr size_t kMostAhead = 64;

// How RunChunks shares out the chunks: produce runs for chunks 0, 1, 2, ..., none more than
// `ahead` (at most kMostAhead) past the first not yet consumed, so that chunk % ahead names a
// slot of its own; consume takes at most `batch` of them at a time.
struct ChunkRun {
  size_t ahead;
  size_t batch;
};

// Produces chunks on the workers, or on the calling thread when no thread started, and consumes
// them on the calling thread, in order, as many at a time as are ready, up to the batch.
// Returns once consume has stopped or the chunk that produce called the last is consumed, with
// no produce still running. Each worker faults in its memory before its first chunk; fails with
// "mmap: REASON", and stops, when that fails.
Failure RunChunks(Pool& pool, const ChunkRun& run, const Produce& produce, const Consume& consume);

// Lets the holders of chunks 0, 1, 2, ... take a turn each, one at a time and in order, on
// whatever threads they run: what a turn leaves for the next is theirs alone to touch. At most
// kMostAhead chunks wait at once, as RunChunks hands them out.
class Turns {
 public:
  // Waits until it is the turn of `chunk`.
  void Await(std::uint64_t chunk);
  // Ends the turn under way and gives it to the next chunk.
  void Pass();

 private:
  std::mutex mutex_;
  // Each chunk waits on a signal of its own, so that a turn wakes the next holder alone.
  std::array<std::condition_variable, kMostAhead> turned_;
  std::uint64_t turn_ = 0;
};

// Eight workers keep ahead of the writer on short lines, also with a busy loop on every CPU
// competing for them (bench/run.sh); more only cost their memory.
inline constexpr size_t kMostWorkers = 8;

// Returns how many workers pay: one for each CPU the run may use, as its affinity and the CPU
// quota of its control group allow (WorkersFor).
size_t WorkerCount();

// Returns the workers for `cpus` allowed and a quota of `quota` CPUs (0 for none): the fewer,
// from 1 to kMostWorkers.
size_t WorkersFor(size_t cpus, size_t quota);

// Returns the CPUs a quota of `quota` microseconds each `period` gives, rounded up, as a
// control group states them ("200000", "100000"); 0 for no quota ("max", "-1").
size_t CpusOfQuota(std::string_view quota, std::string_view period);

// Returns the text of the file `path`, up to 64 KiB of it, or nothing when it cannot be read.
std::string SmallFile(const std::string& path);

// Reads a file of the system's by its path, as SmallFile does.
using ReadText = FunctionRef<std::string(const std::string& path)>;

// Returns the CPUs the run's control groups let it use, the least of the quotas of every group
// it is in and of each group above those, as `read` gives /proc/self/cgroup and the groups'
// files; 0 for no quota. A container or a CI job may be limited to 2 CPUs on a machine of 16.
size_t QuotaCpus(const ReadText& read);
