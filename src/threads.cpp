#include "threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

struct Run {
  Run(size_t count, size_t slots, const Produce& produce)
      : count(count), slots(slots), produce(produce), produced(slots, 0) {}

  size_t count;
  size_t slots;
  const Produce& produce;
  std::mutex mutex;
  std::condition_variable slotFreed;      // for workers waiting for a slot
  std::condition_variable chunkProduced;  // for the consumer waiting for its next chunk
  size_t waiting = 0;                     // workers waiting for a slot
  size_t next = 0;                        // the next chunk a worker takes
  size_t consumed = 0;                    // chunks consumed so far, in order
  bool stop = false;
  std::vector<size_t> produced;  // per slot: 1 + the chunk it holds, or 0
};

struct Worker {
  Run* run;
  size_t index;
  pthread_t thread;
};

void Work(Run& run, size_t worker) {
  std::unique_lock lock(run.mutex);
  while (!run.stop && run.next < run.count) {
    const size_t chunk = run.next++;
    // Chunks are taken in order, so the one that held this slot is produced or being produced.
    ++run.waiting;
    run.slotFreed.wait(lock, [&] { return run.stop || chunk < run.consumed + run.slots; });
    --run.waiting;
    if (run.stop) {
      break;
    }
    const size_t slot = chunk % run.slots;
    lock.unlock();
    run.produce(chunk, worker, slot);
    lock.lock();
    run.produced[slot] = chunk + 1;
    // Only the chunk the consumer waits for can wake it.
    if (chunk == run.consumed) {
      run.chunkProduced.notify_one();
    }
  }
}

void* StartWorker(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  Work(*worker->run, worker->index);
  return nullptr;
}

void Stop(Run& run) {
  const std::lock_guard lock(run.mutex);
  run.stop = true;
  run.slotFreed.notify_all();
}

Failure ConsumeAll(Run& run, const Consume& consume) {
  for (size_t chunk = 0; chunk < run.count; ++chunk) {
    const size_t slot = chunk % run.slots;
    {
      std::unique_lock lock(run.mutex);
      run.chunkProduced.wait(lock, [&] { return run.produced[slot] == chunk + 1; });
    }
    if (Failure failure = consume(chunk, slot)) {
      return failure;
    }
    const std::lock_guard lock(run.mutex);
    run.consumed = chunk + 1;
    if (run.waiting > 0) {
      run.slotFreed.notify_all();
    }
  }
  return {};
}

}  // namespace

Failure RunInOrder(size_t count, size_t workers, size_t slots, const Produce& produce,
                   const Consume& consume) {
  // A thread of its own pays only when there is another to work beside it.
  if (workers <= 1 || count <= 1) {
    for (size_t chunk = 0; chunk < count; ++chunk) {
      produce(chunk, 0, chunk % slots);
      if (Failure failure = consume(chunk, chunk % slots)) {
        return failure;
      }
    }
    return {};
  }
  Run run(count, slots, produce);
  std::vector<Worker> started(std::min({workers, slots, count}));
  for (size_t i = 0; i < started.size(); ++i) {
    started[i] = {&run, i, {}};
    if (const int error = pthread_create(&started[i].thread, nullptr, StartWorker, &started[i]);
        error != 0) {
      Stop(run);
      for (size_t j = 0; j < i; ++j) {
        pthread_join(started[j].thread, nullptr);
      }
      return SystemFailure("pthread_create", error);
    }
  }
  Failure failure = ConsumeAll(run, consume);
  Stop(run);
  for (const Worker& worker : started) {
    pthread_join(worker.thread, nullptr);
  }
  return failure;
}

size_t WorkerCount() {
  constexpr size_t kMostWorkers = 6;
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostWorkers);
}

namespace {

void* CloseFile(void* argument) {
  const std::unique_ptr<int> file(static_cast<int*>(argument));
  close(*file);
  return nullptr;
}

}  // namespace

void CloseInBackground(int file) {
  auto held = std::unique_ptr<int>(new (std::nothrow) int(file));
  pthread_attr_t attributes;
  pthread_t thread;
  // Nothing waits for the thread; the process ends with it, long after it is done.
  bool started = false;
  if (held && pthread_attr_init(&attributes) == 0) {
    started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attributes, CloseFile, held.get()) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (started) {
    static_cast<void>(held.release());  // the thread owns it now
  } else {
    close(file);
  }
}
