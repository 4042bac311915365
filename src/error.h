#pragma once

#include <array>
#include <ctime>
#include <string_view>

#include "failure.h"

// Returns when nothing failed. Otherwise writes the log line "YYYY/MM/DD hh:mm:ss MESSAGE" to
// standard error in one write, ending it with a line feed unless the message ends in one, and
// ends the process at once with exit status 1. It takes no memory, so it works when none is
// left.
void Error(const Failure& failure);

// Has Error, and OutOfMemory, call `cleanup` before the process ends: for what a failed run must
// not leave behind. It must be safe to call from a signal handler; one at a time.
void OnFatal(void (*cleanup)());

// Writes the log line of `message` to standard error, as Error does, and returns: a note to
// the user that is not a failure.
void Notice(std::string_view message);

// Ends the run as Error does with "operator new: cannot allocate memory". It is the new
// handler, so that memory that cannot be had, anywhere and on any thread, ends the run with
// one line instead of an exception.
[[noreturn]] void OutOfMemory();

// Returns "YYYY/MM/DD hh:mm:ss " for the local time `when`: twenty characters, each field
// padded with zeros.
std::array<char, 20> LogStamp(const std::tm& when);
