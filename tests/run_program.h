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
  // writes to through Running::input. kPipe (standard input only): a pipe that carries `input`
  // and then ends.
  enum class Stream { kFile, kClosed, kBrokenPipe, kNonBlockingPipe, kPipe };
  Stream stdinStream = Stream::kFile;
  Stream stdoutStream = Stream::kFile;
  Stream stderrStream = Stream::kFile;
  int stdoutDescriptor = -1;             // when set, standard output instead of the stream above
  int stderrDescriptor = -1;             // ... and standard error
  std::optional<std::string> stdinPath;  // opened as standard input instead of `input`
  std::optional<std::string> pwd;        // PWD; the working directory when not given
  std::vector<std::string> arguments;
  bool unprivileged = false;             // run as `uid` when the tests run as root
  unsigned uid = 65534;                  // nobody
  std::vector<std::string> environment;  // NAME=value, for the program only
  struct Limit {
    int resource;
    long long value;
  };
  std::vector<Limit> limits;           // setrlimit, for the program only
  std::optional<std::string> program;  // started instead of the built program
  bool emulated = false;  // `program` is built like the program, and runs under its emulator
  bool removeDirectoryFirst = false;       // the working directory is gone before the program runs
  std::optional<long long> fileSizeLimit;  // RLIMIT_FSIZE in bytes, for the program only
  int startGate = -1;  // when set, the program starts once it has read one byte from here
  std::vector<int> ignoredSignals;  // started with these signals ignored, as nohup does
};

// What the program did: its exit status (or minus the signal that ended it) and what it wrote.
struct Outcome {
  int status;
  std::string out;
  std::string err;
  long peakKiB = 0;  // the most memory it held at once (the emulator's too, under one)
};

// A program started and not yet waited for.
struct Running {
  pid_t pid = -1;
  std::filesystem::path scratch;  // where its standard streams are captured
  int input = -1;                 // the writing end of a kNonBlockingPipe standard input
  pid_t writer = -1;              // the process that feeds a kPipe standard input
};

// Makes a fresh directory `name`-XXXXXX under TMPDIR, or /tmp where that is not set, and returns
// its resolved path. Whatever RemoveScratchDirectory has not removed by the time the tests end
// goes then, with any program started there still running, however the test that made it ended.
std::filesystem::path MakeScratchDirectory(const std::string& name);

// Removes a directory made by MakeScratchDirectory and everything in it.
void RemoveScratchDirectory(const std::filesystem::path& directory);

// Starts the built program as `run` says, without waiting for it.
Running StartProgram(const Invocation& run);

// Closes `running.input` if still open, waits for the program and returns what it did; a run
// that takes over 30 seconds is killed and reported as status -SIGKILL.
Outcome FinishProgram(Running& running);

// StartProgram and FinishProgram in one.
Outcome RunProgram(const Invocation& run);

bool RunningAsRoot();

// The emulator the program runs under when it was built for another machine, or nothing.
#ifdef CHECKDIGIT_EMULATOR
inline constexpr const char* kEmulator = CHECKDIGIT_EMULATOR;
#else
inline constexpr const char* kEmulator = nullptr;
#endif

// Returns the shell command that starts the built program, under the emulator if there is one.
std::string ProgramCommand();

// The sanitizers reserve terabytes of address space and bring an allocator of their own: limits
// on memory mean nothing to a program built with them.
#ifdef CHECKDIGIT_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Returns how many rounds a test of races runs: fewer under the sanitizers and the emulator,
// where each run takes many times as long, so that the work stays far inside the timeout on a
// busy machine.
constexpr int Rounds(int rounds) {
  return kSanitized || kEmulator != nullptr ? rounds / 4 : rounds;
}

// Returns the message of a single log line "YYYY/MM/DD hh:mm:ss MESSAGE\n", or
// "<not a log line: ...>".
std::string LogMessage(const std::string& err);

std::string ReadFile(const std::filesystem::path& path);

// Returns the names in `directory`, sorted: a failed run must leave no file of its own there.
std::vector<std::string> EntriesOf(const std::filesystem::path& directory);
