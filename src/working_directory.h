#pragma once

#include <string>

#include "failure.h"

// Returns the absolute path of the working directory: PWD's text, symbolic links and all,
// when it is absolute and names the same directory as "."; otherwise the kernel's answer.
// Fails with "stat .: REASON" or "getwd: REASON".
Result<std::string> WorkingDirectory();
