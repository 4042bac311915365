#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// How the program under test is started.
struct Invocation {
  std::filesystem::path directory;  // the working directory
  std::string input;                // standard input's bytes, when it is a file
  enum class Stream { kFile, kClosed, kBrokenPipe };
  Stream stdinStream = Stream::kFile;
  Stream stdoutStream = Stream::kFile;
  Stream stderrStream = Stream::kFile;
  std::optional<std::string> stdinPath;  // opened as standard input instead of `input`
  std::optional<std::string> pwd;        // PWD; the working directory when not given
  std::vector<std::string> arguments;
  bool unprivileged = false;          // run as nobody when the tests run as root
  bool removeDirectoryFirst = false;  // the working directory is gone before the program runs
};

// What the program did: its exit status (or minus the signal that ended it) and what it wrote.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Starts the built program as `run` says and waits for it; a run that takes over 30 seconds is
// killed and reported as status -SIGKILL.
Outcome RunProgram(const Invocation& run);

// Returns the uid and gid that unprivileged runs take, or the current ones when not root.
bool RunningAsRoot();
inline constexpr unsigned kNobody = 65534;
