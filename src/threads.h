#pragma once

#include <cstddef>
#include <functional>

#include "failure.h"

// The program's threads, all of them: chunks of the code list worked on side by side, and an
// earlier answer let go of beside the run.

// Produces one chunk's result into a slot: produce(chunk, worker, slot). `worker` (below the
// number of workers) and `slot` (below the number of slots) are never in use twice at once.
using Produce = std::function<void(size_t chunk, size_t worker, size_t slot)>;

// Takes one chunk's result out of its slot: consume(chunk, slot). A failure stops the run.
using Consume = std::function<Failure(size_t chunk, size_t slot)>;

// Runs produce for chunks 0 to count - 1 on up to `workers` threads of their own (on the
// calling thread when there is only one), and consume on the calling thread for each chunk in
// order, as soon as it is produced. A slot is given to
// a later chunk only after its chunk has been consumed. Returns consume's first failure, after
// which no further chunk is consumed, or "pthread_create: REASON" when a thread will not start.
Failure RunInOrder(size_t count, size_t workers, size_t slots, const Produce& produce,
                   const Consume& consume);

// Returns how many workers pay on this machine: one a core, at most a few, since the work ends
// in one file written by one thread.
size_t WorkerCount();

// Closes `file` on a thread of its own, or here when no thread will start. Closing the last
// descriptor of a removed file gives its pages back, which takes a while for a large one.
void CloseInBackground(int file);
