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

// The two signals the C library keeps for itself, and leaves out of every set its functions
// make: by default each ends the process like any other. The program uses neither thread
// cancellation nor set-ID calls, so it may block them.
inline constexpr SignalMask kLibrarySignals = SignalMask{3} << 31;  // 32 and 33

// Blocks `mask` (every signal, by default, the C library's own two included) on the calling
// thread; returns the mask the thread had.
SignalMask BlockSignals(SignalMask mask = ~SignalMask{0});

// Sets the calling thread's signal mask to `mask`.
void SetSignalMask(SignalMask mask);

// Takes and drops any of the signals of `mask` that wait for the process while every thread
// blocks them: a thread the C library starts lets its cancellation signal through for a moment,
// and would take one waiting.
void DropWaitingSignals(SignalMask mask);
