#include "threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older C libraries do not name it
#endif

namespace {

// A worker's stack holds a few calls deep with small frames; the default of 8 MiB a thread is
// most of the address space a limited run may have.
constexpr size_t kStackBytes = size_t{256} << 10;

size_t PageBytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Faults in [begin, begin + bytes); returns 0 or the errno of the failure.
int Populate(char* begin, size_t bytes) {
  if (bytes == 0) {
    return 0;
  }
  if (madvise(begin, bytes, MADV_POPULATE_WRITE) == 0) {
    return 0;
  }
  if (errno != EINVAL) {
    return errno;
  }
  // A kernel before 5.14: touch every page instead.
  const size_t page = PageBytes();
  for (char* at = begin; at < begin + bytes; at += page) {
    *static_cast<volatile char*>(at) = 0;
  }
  return 0;
}

// Starts `function(argument)` on a thread with a small stack; returns 0 or pthread_create's
// error.
int StartThread(pthread_t& thread, void* (*function)(void*), void* argument, bool detached) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    return error;
  }
  int error =
      pthread_attr_setstacksize(&attributes, std::max<size_t>(kStackBytes, PTHREAD_STACK_MIN));
  if (error == 0 && detached) {
    error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  if (error == 0) {
    error = pthread_create(&thread, &attributes, function, argument);
  }
  pthread_attr_destroy(&attributes);
  return error;
}

}  // namespace

struct Pool {
  char* memory = nullptr;
  size_t mapped = 0;
  size_t planned = 0;      // workers the memory is for
  size_t workerBytes = 0;  // rounded up to whole pages
  size_t sharedBytes = 0;
  std::vector<pthread_t> threads;

  std::mutex mutex;
  std::condition_variable workerWake;  // workers wait here for the gate, a chunk, or the end
  std::condition_variable callerWake;  // the calling thread waits here
  // The start gate: workers fault in their own memory once all have started, since a thread's
  // start waits for memory being faulted in, and then go on to the first chunks.
  bool gateOpen = false;
  size_t started = 0;
  size_t nextIndex = 0;
  size_t populated = 0;
  int populateError = 0;
  // The calling thread faults in the shared memory, piece by piece, while it waits for chunks.
  size_t sharedFaulted = 0;
  bool quit = false;
  // The chunks of the current RunChunks.
  const Produce* produce = nullptr;
  bool stop = true;
  std::uint64_t limit = 0;     // no chunk from here on is produced
  std::uint64_t next = 0;      // the next chunk to produce
  std::uint64_t consumed = 0;  // chunks consumed so far
  size_t ahead = 1;
  std::array<bool, kMostAhead> done{};  // per chunk % ahead: produced, not yet consumed
  size_t busy = 0;                      // produce calls running
  size_t waiting = 0;                   // workers asleep
  bool callerWaits = false;

  // Worker `index`'s own memory, and the memory all share, which follows the workers'.
  char* WorkerPart(size_t index) const { return memory + index * workerBytes; }
  char* SharedPart() const { return WorkerPart(planned); }

  // Faults in the next piece of the shared memory, on the calling thread, which alone touches
  // sharedFaulted; returns false once all of it is faulted in or faulting failed.
  bool FaultSharedPiece() {
    constexpr size_t kPieceBytes = size_t{64} << 10;  // a few microseconds
    if (sharedFaulted == sharedBytes) {
      return false;
    }
    const size_t bytes = std::min(kPieceBytes, sharedBytes - sharedFaulted);
    if (const int error = Populate(SharedPart() + sharedFaulted, bytes); error != 0) {
      const std::lock_guard lock(mutex);
      populateError = error;
      sharedFaulted = sharedBytes;
      return false;
    }
    sharedFaulted += bytes;
    return true;
  }

  bool MayProduce() const { return !stop && next < limit && next < consumed + ahead; }

  void Work() {
    std::unique_lock lock(mutex);
    workerWake.wait(lock, [this] { return gateOpen; });
    const size_t index = nextIndex++;
    lock.unlock();
    const int error = Populate(WorkerPart(index), workerBytes);
    lock.lock();
    populateError = error != 0 ? error : populateError;
    if (++populated == started) {
      callerWake.notify_one();
    }
    for (;;) {
      ++waiting;
      workerWake.wait(lock, [this] { return quit || MayProduce(); });
      --waiting;
      if (quit) {
        return;
      }
      const std::uint64_t chunk = next++;
      // Waking a sleeping worker costs the waker an interrupt of another CPU; each worker that
      // finds more work passes the wake on, so that the writer wakes one worker only.
      if (waiting > 0 && MayProduce()) {
        workerWake.notify_one();
      }
      ++busy;
      lock.unlock();
      const bool last = (*produce)(chunk, index);
      lock.lock();
      --busy;
      done[chunk % ahead] = true;
      if (last) {
        limit = std::min(limit, chunk + 1);
      }
      if (callerWaits && (chunk == consumed || last || busy == 0)) {
        callerWake.notify_one();
      }
    }
  }
};

namespace {

void* WorkerMain(void* pool) {
  static_cast<Pool*>(pool)->Work();
  return nullptr;
}

void RunAlone(std::uint64_t count, size_t batch, const Produce& produce, const Consume& consume) {
  std::uint64_t limit = count;
  for (std::uint64_t consumed = 0; consumed < limit;) {
    std::uint64_t end = consumed;
    while (end < limit && end < consumed + batch) {
      if (produce(end++, 0)) {
        limit = end;
      }
    }
    if (!consume(consumed, end)) {
      return;
    }
    consumed = end;
  }
}

}  // namespace

void PoolDeleter::operator()(Pool* pool) const {
  {
    const std::lock_guard lock(pool->mutex);
    pool->quit = true;
    pool->gateOpen = true;
  }
  pool->workerWake.notify_all();
  for (const pthread_t thread : pool->threads) {
    pthread_join(thread, nullptr);
  }
  if (pool->mapped > 0) {
    munmap(pool->memory, pool->mapped);
  }
  delete pool;
}

Result<Workers> StartWorkers(size_t count, size_t workerBytes, size_t sharedBytes) {
  const size_t page = PageBytes();
  count = std::max<size_t>(count, 1);
  Workers pool(new Pool);
  pool->workerBytes = RoundUp(workerBytes, page);
  pool->sharedBytes = RoundUp(sharedBytes, page);
  pool->planned = count;
  pool->mapped = count * pool->workerBytes + pool->sharedBytes;
  if (pool->mapped > 0) {
    void* memory =
        mmap(nullptr, pool->mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      pool->mapped = 0;
      return {{}, SystemFailure("mmap", errno)};
    }
    pool->memory = static_cast<char*>(memory);
  }
  pool->threads.reserve(count);
  // One worker alone is the calling thread, which spares a thread and the hand-overs.
  for (size_t i = 0; count > 1 && i < count; ++i) {
    pthread_t thread;
    if (StartThread(thread, WorkerMain, pool.get(), false) != 0) {
      break;  // fewer workers, not a failed run
    }
    pool->threads.push_back(thread);
  }
  const size_t started = pool->threads.size();
  {
    const std::lock_guard lock(pool->mutex);
    pool->started = started;
    pool->gateOpen = true;
  }
  pool->workerWake.notify_all();
  // Working alone, the calling thread faults everything in before the first chunk.
  if (started == 0) {
    const int error = Populate(pool->WorkerPart(0), pool->workerBytes);
    while (pool->FaultSharedPiece()) {
    }
    if (error != 0 || pool->populateError != 0) {
      return {{}, SystemFailure("mmap", error != 0 ? error : pool->populateError)};
    }
  }
  return {std::move(pool), {}};
}

Failure MemoryFaultedIn(Pool& pool) {
  while (pool.FaultSharedPiece()) {
  }
  std::unique_lock lock(pool.mutex);
  pool.callerWake.wait(lock, [&] { return pool.populated == pool.started; });
  if (pool.populateError != 0) {
    return SystemFailure("mmap", pool.populateError);
  }
  return {};
}

size_t ThreadCount(const Pool& pool) { return pool.threads.size(); }

char* WorkerMemory(const Pool& pool, size_t worker) { return pool.WorkerPart(worker); }

char* SharedMemory(const Pool& pool) { return pool.SharedPart(); }

void RunChunks(Pool& pool, const ChunkRun& run, const Produce& produce, const Consume& consume) {
  const size_t ahead = std::clamp<size_t>(run.ahead, 1, kMostAhead);
  const size_t batch = std::clamp<size_t>(run.batch, 1, ahead);
  if (pool.threads.empty()) {
    RunAlone(run.count, batch, produce, consume);
    return;
  }
  std::unique_lock lock(pool.mutex);
  pool.produce = &produce;
  pool.limit = run.count;
  pool.next = 0;
  pool.consumed = 0;
  pool.ahead = ahead;
  pool.done.fill(false);
  pool.stop = false;
  pool.workerWake.notify_all();
  while (pool.consumed < pool.limit) {
    // The first chunks are produced while the shared memory is faulted in.
    while (!pool.done[pool.consumed % ahead] && pool.sharedFaulted < pool.sharedBytes) {
      lock.unlock();
      pool.FaultSharedPiece();
      lock.lock();
    }
    pool.callerWaits = true;
    pool.callerWake.wait(
        lock, [&] { return pool.done[pool.consumed % ahead] || pool.consumed >= pool.limit; });
    pool.callerWaits = false;
    if (pool.consumed >= pool.limit) {
      break;
    }
    std::uint64_t end = pool.consumed + 1;
    while (end < pool.next && end < pool.limit && end < pool.consumed + batch &&
           pool.done[end % ahead]) {
      ++end;
    }
    const std::uint64_t first = pool.consumed;
    lock.unlock();
    const bool more = consume(first, end);
    lock.lock();
    for (std::uint64_t chunk = first; chunk < end; ++chunk) {
      pool.done[chunk % ahead] = false;
    }
    pool.consumed = end;
    if (!more) {
      break;
    }
    if (pool.waiting > 0) {
      pool.workerWake.notify_one();
    }
  }
  // Chunks still being produced use memory the caller is about to use again.
  pool.stop = true;
  pool.callerWaits = true;
  pool.callerWake.wait(lock, [&] { return pool.busy == 0; });
  pool.callerWaits = false;
}

size_t WorkerCount() {
  // Pass 1 gains up to a dozen workers or so on 10 million lines; pass 2 waits on the writer
  // whatever their number, and each worker costs its memory.
  constexpr size_t kMostWorkers = 12;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return 1;
  }
  return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&allowed)), 1, kMostWorkers);
}

namespace {

void* CloseFile(void* file) {
  close(*static_cast<int*>(file));
  return nullptr;
}

}  // namespace

void CloseInBackground(int file) {
  // Nothing waits for the thread; the process ends with it, long after it is done. A run lets
  // go of one earlier answer at most, so the descriptor can wait for the thread in a place of
  // its own, and nothing needs memory here.
  static int closing = -1;
  closing = file;
  pthread_t thread;
  if (StartThread(thread, CloseFile, &closing, true) != 0) {
    close(file);
  }
}
