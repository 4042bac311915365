#pragma once

#include <cstddef>
#include <functional>

#include "failure.h"

// The program's threads, all of them: chunks of the code list worked on side by side, and an
// earlier answer let go of beside the run.

// Produces one chunk's result: produce(chunk, worker). A worker (below the number of workers)
// works on one chunk at a time.
using Produce = std::function<void(size_t chunk, size_t worker)>;

// Takes one chunk's result from the worker that produced it: consume(chunk, worker). A failure
// stops the run.
using Consume = std::function<Failure(size_t chunk, size_t worker)>;

// Runs produce for chunks 0 to count - 1 on up to `workers` threads, the calling thread among
// them, each followed on the same thread by consume once every earlier chunk has been
// consumed: one chunk at a time, in order, by the thread whose caches still hold it. Returns
// consume's first failure, after which no further chunk is consumed, or
// "pthread_create: REASON" when a thread will not start.
Failure RunInOrder(size_t count, size_t workers, const Produce& produce, const Consume& consume);

// Returns how many workers pay on this machine: one a core, at most a few, since the answer
// goes into one file one write at a time.
size_t WorkerCount();

// Closes `file` on a thread of its own, or here when no thread will start. Closing the last
// descriptor of a removed file gives its pages back, which takes a while for a large one.
void CloseInBackground(int file);
