#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// How the program under test is started.
struct Invocation {
  std::filesystem::path directory;  // the working directory
  std::string input;                // standard input's bytes, when it is a file
  // kNonBlockingPipe (standard input only): an empty pipe marked O_NONBLOCK, which the test
  // writes to through Running::input.
  enum class Stream { kFile, kClosed, kBrokenPipe, kNonBlockingPipe };
  Stream stdinStream = Stream::kFile;
  Stream stdoutStream = Stream::kFile;
  Stream stderrStream = Stream::kFile;
  std::optional<std::string> stdinPath;  // opened as standard input instead of `input`
  std::optional<std::string> pwd;        // PWD; the working directory when not given
  std::vector<std::string> arguments;
  bool unprivileged = false;               // run as nobody when the tests run as root
  bool removeDirectoryFirst = false;       // the working directory is gone before the program runs
  std::optional<long long> fileSizeLimit;  // RLIMIT_FSIZE in bytes, for the program only
  int startGate = -1;  // when set, the program starts once it has read one byte from here
};

// What the program did: its exit status (or minus the signal that ended it) and what it wrote.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A program started and not yet waited for.
struct Running {
  pid_t pid = -1;
  std::filesystem::path scratch;  // where its standard streams are captured
  int input = -1;                 // the writing end of a kNonBlockingPipe standard input
};

// Starts the built program as `run` says, without waiting for it.
Running StartProgram(const Invocation& run);

// Closes `running.input` if still open, waits for the program and returns what it did; a run
// that takes over 30 seconds is killed and reported as status -SIGKILL.
Outcome FinishProgram(Running& running);

// StartProgram and FinishProgram in one.
Outcome RunProgram(const Invocation& run);

// Returns the uid and gid that unprivileged runs take, or the current ones when not root.
bool RunningAsRoot();
inline constexpr unsigned kNobody = 65534;
