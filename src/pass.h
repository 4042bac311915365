#pragma once

#include <cstddef>
#include <string_view>

#include "code_list.h"
#include "failure.h"
#include "threads.h"

// The list is read once in chunks of this many bytes. A chunk owns the lines that start in it,
// so chunks can be checked and extended apart, on any thread. Half as many hand-overs as
// chunks of 128 KiB, and the chunk and its answer still fit a core's cache.
inline constexpr size_t kChunkBytes = size_t{256} << 10;

// How a code list is cut into chunks and shared out: chunks of at most `chunkBytes`, on up to
// `workers` workers, as many as pay when it is 0.
struct Chunking {
  size_t chunkBytes = kChunkBytes;
  size_t workers = 0;
};

// The workers and the memory the pass over one list needs, taken before it starts.
struct Pass {
  Chunking chunking;
  Workers workers;
  size_t slots = 0;  // chunks whose answers can wait for the writer at once
  size_t slotBytes = 0;
  bool staged = false;  // workers make the answers in memory of their own, then stream them
};

// Starts the workers that pay for a list of the planned size and takes their memory, fewer of
// them when it cannot be had for all: a list smaller than a chunk is one chunk of its own size,
// on the calling thread. Fails with "mmap: cannot allocate memory" when the memory cannot be had
// even for one worker.
Result<Pass> PreparePass(const CodeList& list, const Chunking& requested = {});

// What came of the pass, each failure kept apart, since they are reported in this order.
struct PassOutcome {
  // The first, in file order, of a read failure, a line too long ("read NAME: line N: token
  // too long") and a list that changed under the reading (ListChanged); or "mmap: REASON" when
  // the workers' memory could not be faulted in.
  Failure listFailure;
  Failure badLine;       // the failure of the first line that does not check
  Failure writeFailure;  // "write PATH: REASON"
};

// Reads `list` once, checks every line, and writes each, its check digit and a line feed to
// `answerFile` (none when it is -1), in order, up to the first line that does not check. After
// a write fails, the rest is only checked.
PassOutcome ExtendCodes(CodeList& list, Pass& pass, int answerFile, std::string_view path);
