#pragma once

#include <cstdint>

#include "failure.h"

// Readies the process for the run: memory that cannot be had ends the run through OutOfMemory,
// the local time zone is loaded, closed descriptors 1 and 2 are held open on /dev/null, so that
// no file the run opens takes their numbers, SIGXFSZ is ignored, so that a file-size limit
// fails a write instead of killing the process, and so is SIGPIPE. Fails with "open /dev/null:
// REASON", "dup2 /dev/null: REASON" or "sigaction SIGXFSZ: REASON" ("SIGPIPE").
Failure PrepareProcess();

// A thread's signal mask as the system holds it, a bit for each of its 64 signals.
using SignalMask = std::uint64_t;

// Blocks every signal on the calling thread, the C library's own two included, which its set
// functions leave out; returns the mask the thread had.
SignalMask BlockSignals();

// Sets the calling thread's signal mask to `mask`.
void SetSignalMask(SignalMask mask);

// Ignores signals 32 and 33, which the C library keeps for itself and leaves out of every set it
// makes, and whose action its sigaction refuses to set; by default each ends the process like
// any other. The program uses neither thread cancellation nor set-ID calls, which need them.
void IgnoreLibrarySignals();
