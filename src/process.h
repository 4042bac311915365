#pragma once

#include "failure.h"

// Readies the process for the run: memory that cannot be had ends the run through OutOfMemory,
// the local time zone is loaded, closed descriptors 1 and 2 are held open on /dev/null, so that
// no file the run opens takes their numbers, SIGXFSZ is ignored, so that a file-size limit
// fails a write instead of killing the process, and so is SIGPIPE. Fails with "open /dev/null:
// REASON", "dup2 /dev/null: REASON" or "sigaction SIGXFSZ: REASON" ("SIGPIPE").
Failure PrepareProcess();
