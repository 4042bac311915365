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
  Run(size_t count, size_t workers, const Produce& produce, const Consume& consume)
      : count(count), produce(produce), consume(consume), turn(workers), holder(workers) {}

  size_t count;
  const Produce& produce;
  const Consume& consume;
  std::mutex mutex;
  // The chunks taken and not yet consumed are consecutive, one a worker, so chunk % workers
  // tells which worker holds a chunk, and only that one is woken for its turn.
  std::vector<std::condition_variable> turn;  // per worker
  std::vector<size_t> holder;                 // per chunk % workers: the worker that holds it
  size_t next = 0;                            // the next chunk a worker takes
  size_t consumed = 0;                        // chunks consumed so far, in order: whose turn it is
  bool stop = false;
  Failure failure;
};

struct Worker {
  Run* run;
  size_t index;
  pthread_t thread;
};

void Stop(Run& run) {
  const std::lock_guard lock(run.mutex);
  run.stop = true;
  for (std::condition_variable& turn : run.turn) {
    turn.notify_all();
  }
}

// Takes the next chunk, produces it, and waits for its turn to consume it, so that each chunk
// is consumed by the thread whose caches hold it, and all of them in order.
void Work(Run& run, size_t worker) {
  std::unique_lock lock(run.mutex);
  while (!run.stop && run.next < run.count) {
    const size_t chunk = run.next++;
    run.holder[chunk % run.holder.size()] = worker;
    lock.unlock();
    run.produce(chunk, worker);
    lock.lock();
    run.turn[worker].wait(lock, [&] { return run.stop || run.consumed == chunk; });
    if (run.stop) {
      break;
    }
    lock.unlock();
    Failure failure = run.consume(chunk, worker);
    lock.lock();
    if (failure) {
      run.failure = std::move(failure);
      lock.unlock();
      Stop(run);
      return;
    }
    run.consumed = chunk + 1;
    if (run.consumed < run.next) {
      run.turn[run.holder[run.consumed % run.holder.size()]].notify_one();
    }
  }
}

void* StartWorker(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  Work(*worker->run, worker->index);
  return nullptr;
}

}  // namespace

Failure RunInOrder(size_t count, size_t workers, const Produce& produce, const Consume& consume) {
  // A thread of its own pays only when there is another to work beside it.
  if (workers <= 1 || count <= 1) {
    for (size_t chunk = 0; chunk < count; ++chunk) {
      produce(chunk, 0);
      if (Failure failure = consume(chunk, 0)) {
        return failure;
      }
    }
    return {};
  }
  const size_t used = std::min(workers, count);
  Run run(count, used, produce, consume);
  // The calling thread is the first worker.
  std::vector<Worker> started(used - 1);
  for (size_t i = 0; i < started.size(); ++i) {
    started[i] = {&run, i + 1, {}};
    if (const int error = pthread_create(&started[i].thread, nullptr, StartWorker, &started[i]);
        error != 0) {
      Stop(run);
      for (size_t j = 0; j < i; ++j) {
        pthread_join(started[j].thread, nullptr);
      }
      return SystemFailure("pthread_create", error);
    }
  }
  Work(run, 0);
  for (const Worker& worker : started) {
    pthread_join(worker.thread, nullptr);
  }
  return std::move(run.failure);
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
