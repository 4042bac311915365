#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "failure.h"

// The program's threads, all of them: a set of workers started once for the run, each chunk
// of the code list worked on by one of them and taken up in order on the calling thread, and an
// earlier answer let go of beside the run.

struct Pool;

struct PoolDeleter {
  void operator()(Pool* pool) const;
};
using Workers = std::unique_ptr<Pool, PoolDeleter>;

// Starts up to `count` worker threads and takes their memory: `workerBytes` for each of them
// and `sharedBytes` for all. Every page is faulted in before its first use, so that no chunk pays
// for fresh memory and nothing is left to fail later: each worker's own as it starts, the shared
// memory on the calling thread while it waits for the first chunks RunChunks produces, and the
// rest of it in MemoryFaultedIn. A thread that will not start is not a failure: the run goes on
// with those that did, down to none, when the calling thread does all the work and faults
// everything in here. Fails with "mmap: cannot allocate memory" when the memory cannot be had.
Result<Workers> StartWorkers(size_t count, size_t workerBytes, size_t sharedBytes);

// Faults in what is left of the shared memory and waits until every worker has faulted in its
// own; fails with "mmap: REASON" when any of it could not be.
Failure MemoryFaultedIn(Pool& pool);

// Returns how many threads started; none means the calling thread works alone.
size_t ThreadCount(const Pool& pool);

// Returns the memory of worker `worker` (below max(ThreadCount, 1)), and the shared memory.
char* WorkerMemory(const Pool& pool, size_t worker);
char* SharedMemory(const Pool& pool);

// A callable taken by reference: unlike std::function it never allocates, so that nothing
// after the removal of the earlier answer can fail for want of memory.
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

// How RunChunks shares out the chunks: produce runs for chunks 0, 1, 2, ... below `count`, none
// more than `ahead` (at most kMostAhead) past the first not yet consumed, so that chunk % ahead
// names a slot of its own; consume takes at most `batch` of them at a time.
struct ChunkRun {
  std::uint64_t count;
  size_t ahead;
  size_t batch;
};

// Produces the chunks of `run` on the workers and consumes them on the calling thread, in order,
// as many at a time as are ready, up to the batch. Returns once consume has stopped or the last
// chunk is consumed, with no produce still running.
void RunChunks(Pool& pool, const ChunkRun& run, const Produce& produce, const Consume& consume);

// Returns how many workers pay: one for each CPU the run may use, at most a few.
size_t WorkerCount();

// Closes `file` on a thread of its own, or here when no thread will start; once a run.
// Closing the last descriptor of a removed file gives its pages back, which takes a while for a
// large one.
void CloseInBackground(int file);
