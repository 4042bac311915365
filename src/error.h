#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "failure.h"

// Returns when nothing failed. Otherwise writes LogLine(now, message) to standard error in one
// write and ends the process at once with exit status 1.
void Error(const Failure& failure);

// Returns "YYYY/MM/DD hh:mm:ss MESSAGE" for the local time `when`, ending in exactly one line
// feed (none is added when the message already ends with one).
std::string LogLine(const std::tm& when, std::string_view message);
