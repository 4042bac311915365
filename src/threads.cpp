#include "threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"
#include "process.h"
#include "round_up.h"

namespace {

// A worker's stack holds a few calls deep with small frames; the default of 8 MiB a thread is
// most of the address space a limited run may have.
constexpr size_t kStackBytes = size_t{256} << 10;

size_t PageBytes() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Faults in [begin, begin + bytes); returns 0 or the errno of the failure. Memory faulted in at
// once costs less than a fault a page, and a failure here is a message, where a fault that
// finds no memory is the end of the process.
int FaultIn(char* begin, size_t bytes) {
  const Call<> populated = bytes == 0 ? Call<>{} : Populate(begin, bytes);
  if (populated.error != EINVAL) {
    return populated.error;
  }
  // A kernel before 5.14: touch every page instead.
  const size_t page = PageBytes();
  for (char* at = begin; at < begin + bytes; at += page) {
    *static_cast<volatile char*>(at) = 0;
  }
  return 0;
}

// Asks the scheduler for turns of at most `kTurnNanoseconds` for the calling thread, as a
// thread that is woken often and runs briefly: on a busy CPU it then runs soon after its wake,
// where it would otherwise wait for the thread there to use up a longer turn. The same share
// of the CPU either way. Only a hint: a kernel that takes no such request, or a thread run by
// another policy, keeps its turns.
void AskForShortTurns() {
  constexpr std::uint64_t kTurnNanoseconds = 100'000;
  // The system's first form of its scheduling attributes, which the C library does not declare.
  struct {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
  } attributes{};
  if (syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0 ||
      (attributes.sched_policy != SCHED_OTHER && attributes.sched_policy != SCHED_BATCH)) {
    return;
  }
  constexpr std::uint64_t kResetOnFork = 0x01;  // the one flag of the policy's own to keep
  attributes.size = sizeof attributes;
  attributes.sched_flags &= kResetOnFork;
  attributes.sched_runtime = kTurnNanoseconds;
  static_cast<void>(syscall(SYS_sched_setattr, 0, &attributes, 0));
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
  // A thread starts with the signals of the one that starts it blocked: the run's own threads
  // never take a signal, which the calling thread alone handles.
  if (error == 0) {
    const SignalMask before = BlockSignals();
    error = pthread_create(&thread, &attributes, function, argument);
    SetSignalMask(before);
  }
  pthread_attr_destroy(&attributes);
  return error;
}

// The memory of a run, in one mapping: a part for each worker, then a part all of them share.
struct Arena {
  char* memory = nullptr;
  size_t mapped = 0;
  size_t workers = 0;
  size_t workerBytes = 0;  // whole pages
  size_t sharedBytes = 0;  // whole pages

  char* Worker(size_t worker) const { return memory + worker * workerBytes; }
  char* Shared() const { return Worker(workers); }

  // Faults in the part of `worker` and the `share`th of `shares` pieces of the shared part;
  // returns 0 or the errno of the failure.
  int FaultInShare(size_t worker, size_t share, size_t shares) const {
    if (const int error = FaultIn(Worker(worker), workerBytes); error != 0) {
      return error;
    }
    const auto piece = static_cast<size_t>(RoundUp(UnitsFor(sharedBytes, shares), PageBytes()));
    const size_t from = std::min(share * piece, sharedBytes);
    return FaultIn(Shared() + from, std::min(piece, sharedBytes - from));
  }
};

}  // namespace

// The chunks of a run under way: handed out in order, none more than `ahead` past the first not
// yet consumed, so that chunk % ahead names a slot of its own, and taken up in order.
struct Ring {
  const Produce* produce = nullptr;
  bool stop = true;
  std::uint64_t limit = 0;     // no chunk from here on is produced
  std::uint64_t next = 0;      // the next chunk to hand out
  std::uint64_t consumed = 0;  // chunks consumed so far
  size_t ahead = 1;
  std::array<bool, kMostAhead> done{};  // per slot: produced, not yet consumed
  size_t busy = 0;                      // produce calls running

  void Start(const Produce& work, size_t slots) {
    produce = &work;
    stop = false;
    limit = UINT64_MAX;
    next = 0;
    consumed = 0;
    ahead = slots;
    done.fill(false);
  }

  bool MayHandOut() const { return !stop && next < limit && next < consumed + ahead; }

  // True when the first chunk not yet consumed is done, or there is none.
  bool FirstDone() const { return done[consumed % ahead] || consumed >= limit; }

  // Returns the end of the done chunks from the first not yet consumed on, at most `batch`.
  std::uint64_t DoneEnd(size_t batch) const {
    std::uint64_t end = consumed + 1;
    while (end < next && end < limit && end < consumed + batch && done[end % ahead]) {
      ++end;
    }
    return end;
  }

  void ConsumedUpTo(std::uint64_t end) {
    for (; consumed < end; ++consumed) {
      done[consumed % ahead] = false;
    }
  }
};

// The workers, the memory they work in and the ring, under one mutex. The calling thread starts
// a run of chunks and wakes the workers; each worker takes the next chunk, produces it outside
// the lock and marks it done; the calling thread waits for the first chunk not yet consumed,
// consumes it with the done ones after it, and wakes one worker, which passes the wake on while
// there is more to take. Waking a sleeping thread costs the waker an interrupt of another CPU,
// so the caller is woken only for the chunk it waits for, and each worker wakes at most one
// other.
struct Pool {
  Arena arena;
  std::vector<pthread_t> threads;

  std::mutex mutex;
  std::condition_variable workerWake;  // workers wait here for the gate, a chunk, or the end
  std::condition_variable callerWake;  // the calling thread waits here
  // The start gate: a thread's start waits for memory being faulted in, so workers fault in
  // their memory once all of them have started.
  bool gateOpen = false;
  size_t nextIndex = 0;
  size_t faulted = 0;  // workers done faulting in their memory, whether or not they could
  int faultError = 0;
  bool quit = false;
  Ring ring;

  bool MayProduce() const { return faultError == 0 && ring.MayHandOut(); }

  // Produces the next chunk on this thread, the lock held on entry and on return. Returns true
  // when the calling thread may be waiting for what came of it.
  bool ProduceNext(std::unique_lock<std::mutex>& lock, size_t worker) {
    const std::uint64_t chunk = ring.next++;
    const bool more = MayProduce();
    ++ring.busy;
    // Woken with the lock held, a thread would wake only to wait for the lock.
    lock.unlock();
    if (more) {
      workerWake.notify_one();
    }
    const bool last = (*ring.produce)(chunk, worker);
    lock.lock();
    --ring.busy;
    ring.done[chunk % ring.ahead] = true;
    if (last) {
      ring.limit = std::min(ring.limit, chunk + 1);
    }
    return chunk == ring.consumed || last || ring.busy == 0;
  }

  void Work() {
    AskForShortTurns();
    std::unique_lock lock(mutex);
    workerWake.wait(lock, [this] { return gateOpen; });
    const size_t index = nextIndex++;
    lock.unlock();
    const int error = arena.FaultInShare(index, index, threads.size());
    lock.lock();
    ++faulted;
    faultError = error != 0 ? error : faultError;
    callerWake.notify_one();
    if (error != 0) {
      return;
    }
    for (;;) {
      workerWake.wait(lock, [this] { return quit || MayProduce(); });
      if (quit) {
        return;
      }
      if (ProduceNext(lock, index)) {
        lock.unlock();
        callerWake.notify_one();
        lock.lock();
      }
    }
  }
};

namespace {

void* WorkerMain(void* pool) {
  // The C library starts a thread with its cancellation signal, 32, let through whatever the
  // thread that started it blocked; by default it ends the process.
  static_cast<void>(BlockSignals());
  static_cast<Pool*>(pool)->Work();
  return nullptr;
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
  if (pool->arena.mapped > 0) {
    munmap(pool->arena.memory, pool->arena.mapped);
  }
  delete pool;
}

Result<Workers> StartWorkers(size_t count, size_t workerBytes, size_t sharedBytes) {
  const size_t page = PageBytes();
  count = std::max<size_t>(count, 1);
  Workers pool(new Pool);
  Arena& arena = pool->arena;
  arena.workers = count;
  arena.workerBytes = static_cast<size_t>(RoundUp(workerBytes, page));
  arena.sharedBytes = static_cast<size_t>(RoundUp(sharedBytes, page));
  arena.mapped = count * arena.workerBytes + arena.sharedBytes;
  if (arena.mapped > 0) {
    const Call<char*> memory = MapMemory(arena.mapped);
    if (memory.error != 0) {
      arena.mapped = 0;
      return {{}, SystemFailure("mmap", memory.error)};
    }
    arena.memory = memory.value;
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
  if (pool->threads.empty()) {
    if (const int error = arena.FaultInShare(0, 0, 1); error != 0) {
      return {{}, SystemFailure("mmap", error)};
    }
    return {std::move(pool), {}};
  }
  AskForShortTurns();
  {
    const std::lock_guard lock(pool->mutex);
    pool->gateOpen = true;
  }
  pool->workerWake.notify_all();
  return {std::move(pool), {}};
}

char* WorkerMemory(const Pool& pool, size_t worker) { return pool.arena.Worker(worker); }

char* SharedMemory(const Pool& pool) { return pool.arena.Shared(); }

Failure RunChunks(Pool& pool, const ChunkRun& run, const Produce& produce, const Consume& consume) {
  const size_t ahead = std::clamp<size_t>(run.ahead, 1, kMostAhead);
  const size_t batch = std::clamp<size_t>(run.batch, 1, ahead);
  // Without threads the calling thread produces each batch itself before it consumes it.
  const bool alone = pool.threads.empty();
  Ring& ring = pool.ring;
  std::unique_lock lock(pool.mutex);
  ring.Start(produce, ahead);
  pool.workerWake.notify_all();
  for (;;) {
    while (alone && pool.MayProduce() && ring.next < ring.consumed + batch) {
      pool.ProduceNext(lock, 0);
    }
    pool.callerWake.wait(lock, [&] { return ring.FirstDone() || pool.faultError != 0; });
    if (ring.consumed >= ring.limit || pool.faultError != 0) {
      break;
    }
    const std::uint64_t first = ring.consumed;
    const std::uint64_t end = ring.DoneEnd(batch);
    lock.unlock();
    const bool more = consume(first, end);
    lock.lock();
    ring.ConsumedUpTo(end);
    if (!more) {
      break;
    }
    lock.unlock();
    pool.workerWake.notify_one();
    lock.lock();
  }
  // Chunks still being produced use memory the caller is about to use again; and a worker that
  // has not yet faulted in its memory may yet find that it cannot, which the run must hear of.
  ring.stop = true;
  pool.callerWake.wait(lock, [&] { return ring.busy == 0 && pool.faulted == pool.threads.size(); });
  return pool.faultError != 0 ? SystemFailure("mmap", pool.faultError) : Failure{};
}

void Turns::Await(std::uint64_t chunk) {
  std::unique_lock lock(mutex_);
  turned_[chunk % kMostAhead].wait(lock, [&] { return turn_ == chunk; });
}

void Turns::Pass() {
  std::uint64_t next = 0;
  {
    const std::lock_guard lock(mutex_);
    next = ++turn_;
  }
  turned_[next % kMostAhead].notify_all();
}

size_t CpusOfQuota(std::string_view quota, std::string_view period) {
  long long microseconds = 0;
  long long each = 0;
  const auto parse = [](std::string_view text, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && (end == text.data() + text.size() || *end == '\n');
  };
  if (!parse(quota, microseconds) || !parse(period, each) || microseconds <= 0 || each <= 0) {
    return 0;  // "max", -1, or nothing that reads: no quota
  }
  return static_cast<size_t>(
      UnitsFor(static_cast<std::uint64_t>(microseconds), static_cast<std::uint64_t>(each)));
}

std::string SmallFile(const std::string& path) {
  const Call<int> file = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.error != 0) {
    return {};
  }
  // Read to its end: a control group's list of a machine with many controllers runs past a
  // few hundred bytes, and its CPU line may be the last.
  constexpr size_t kMostBytes = size_t{64} << 10;
  std::string text(4096, '\0');
  size_t size = 0;
  Call<size_t> got{};
  while (size < kMostBytes) {
    if (size == text.size()) {
      text.resize(2 * text.size());
    }
    got = ReadSome(file.value, text.data() + size, text.size() - size);
    if (got.error != 0 || got.value == 0) {
      break;
    }
    size += got.value;
  }
  close(file.value);  // only read from: nothing to lose
  text.resize(got.error == 0 ? size : 0);
  return text;
}

namespace {

// Returns the quota of the control group at `path` in the hierarchy of the line's
// `controllers` (empty for the unified one), or 0 for none.
size_t GroupQuota(const ReadText& read, bool unified, const std::string& path) {
  if (unified) {
    const std::string max = read("/sys/fs/cgroup" + path + "/cpu.max");
    const size_t space = max.find(' ');
    return space == std::string::npos ? 0
                                      : CpusOfQuota(std::string_view(max).substr(0, space),
                                                    std::string_view(max).substr(space + 1));
  }
  const std::string directory = "/sys/fs/cgroup/cpu" + path;
  return CpusOfQuota(read(directory + "/cpu.cfs_quota_us"), read(directory + "/cpu.cfs_period_us"));
}

// Whether a line of /proc/self/cgroup, "N:CONTROLLERS:PATH", names a hierarchy with the CPU
// controller: the unified one ("0::PATH"), or an older one whose controllers include "cpu".
bool HasCpuController(std::string_view controllers) {
  for (size_t at = 0; at <= controllers.size();) {
    const size_t comma = std::min(controllers.find(',', at), controllers.size());
    if (controllers.substr(at, comma - at) == "cpu") {
      return true;
    }
    at = comma + 1;
  }
  return controllers.empty();
}

}  // namespace

size_t QuotaCpus(const ReadText& read) {
  size_t least = 0;
  const std::string groups = read("/proc/self/cgroup");
  for (size_t start = 0; start < groups.size();) {
    const size_t end = std::min(groups.find('\n', start), groups.size());
    const std::string_view line(groups.data() + start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    const size_t second = line.find(':', colon + 1);
    if (colon == std::string_view::npos || second == std::string_view::npos ||
        !HasCpuController(line.substr(colon + 1, second - colon - 1))) {
      continue;
    }
    // Each group up to the root may set a quota of its own; the least of them holds.
    const bool unified = colon + 1 == second;
    std::string path(line.substr(second + 1));
    for (;;) {
      const size_t cpus = GroupQuota(read, unified, path);
      least = cpus != 0 && (least == 0 || cpus < least) ? cpus : least;
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos || path == "/") {
        break;
      }
      path.resize(slash == 0 ? 1 : slash);
    }
  }
  return least;
}

size_t WorkersFor(size_t cpus, size_t quota) {
  return std::clamp<size_t>(quota != 0 ? std::min(cpus, quota) : cpus, 1, kMostWorkers);
}

size_t WorkerCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return 1;
  }
  auto read = [](const std::string& path) { return SmallFile(path); };
  return WorkersFor(static_cast<size_t>(CPU_COUNT(&allowed)), QuotaCpus(read));
}
