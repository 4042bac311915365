#include "run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// A scratch directory not yet removed, and the processes started there not yet waited for.
struct Scratch {
  std::filesystem::path directory;
  pid_t program = -1;
  pid_t writer = -1;
};

struct LiveScratch {
  std::mutex lock;
  std::vector<Scratch> directories;
};

LiveScratch& Live() {
  static LiveScratch live;
  return live;
}

// Notes the processes started in `directory`, or, as -1, that they have been waited for.
void Track(const std::filesystem::path& directory, pid_t program, pid_t writer) {
  const std::lock_guard<std::mutex> guard(Live().lock);
  for (Scratch& scratch : Live().directories) {
    if (scratch.directory == directory) {
      scratch.program = program;
      scratch.writer = writer;
    }
  }
}

// A test that ends early, at a failed ASSERT, leaves its scratch and perhaps a running program;
// the end of the tests takes them away.
class ScratchCleanup : public testing::Environment {
 public:
  void TearDown() override {
    const std::lock_guard<std::mutex> guard(Live().lock);
    for (const Scratch& left : Live().directories) {
      for (const pid_t pid : {left.program, left.writer}) {
        if (pid > 0) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
      std::error_code ignored;
      std::filesystem::remove_all(left.directory, ignored);
    }
    Live().directories.clear();
  }
};

testing::Environment* const kScratchCleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

// Points `target` at a file, closes it, at a pipe whose reader has already gone, or at the
// reading end `pipeEnd` of a pipe, made non-blocking.
void SetUpStream(Invocation::Stream stream, int target, const std::string& file, int flags,
                 int pipeEnd) {
  switch (stream) {
    case Invocation::Stream::kFile: {
      const int fd = open(file.c_str(), flags, 0600);
      dup2(fd, target);
      close(fd);
      break;
    }
    case Invocation::Stream::kClosed:
      close(target);
      break;
    case Invocation::Stream::kBrokenPipe: {
      int ends[2];
      if (pipe(ends) == 0) {
        close(ends[0]);
        dup2(ends[1], target);
        close(ends[1]);
      }
      break;
    }
    case Invocation::Stream::kNonBlockingPipe:
      dup2(pipeEnd, target);
      fcntl(target, F_SETFL, O_NONBLOCK);
      break;
    case Invocation::Stream::kPipe:
      dup2(pipeEnd, target);
      break;
  }
}

[[noreturn]] void StartChild(const Invocation& run, const std::filesystem::path& scratch,
                             const std::string& binary, int inputPipe) {
  if (chdir(run.directory.c_str()) != 0) {
    _exit(126);
  }
  if (run.removeDirectoryFirst) {
    std::filesystem::remove(run.directory);
  }
  const std::string inputFile = run.stdinPath.value_or((scratch / "stdin").string());
  SetUpStream(run.stdinStream, STDIN_FILENO, inputFile, O_RDONLY, inputPipe);
  SetUpStream(run.stdoutStream, STDOUT_FILENO, (scratch / "stdout").string(),
              O_WRONLY | O_CREAT | O_TRUNC, -1);
  SetUpStream(run.stderrStream, STDERR_FILENO, (scratch / "stderr").string(),
              O_WRONLY | O_CREAT | O_TRUNC, -1);
  for (const auto& [given, target] : {std::pair{run.stdoutDescriptor, STDOUT_FILENO},
                                      std::pair{run.stderrDescriptor, STDERR_FILENO}}) {
    if (given >= 0 && dup2(given, target) < 0) {
      _exit(126);
    }
  }
  // These signals must take their default course, whatever the test runner set.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  for (const int ignored : run.ignoredSignals) {
    signal(ignored, SIG_IGN);
  }
  std::vector<Invocation::Limit> limits = run.limits;
  if (run.fileSizeLimit) {
    limits.push_back({RLIMIT_FSIZE, *run.fileSizeLimit});
  }
  for (const Invocation::Limit& limit : limits) {
    const rlimit value{static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value)};
    if (setrlimit(limit.resource, &value) != 0) {
      _exit(126);
    }
  }
  if (run.unprivileged && RunningAsRoot() && (setgid(run.uid) != 0 || setuid(run.uid) != 0)) {
    _exit(126);
  }
  setenv("PWD", run.pwd.value_or(run.directory.string()).c_str(), 1);
#if defined(__SANITIZE_THREAD__)
  // The program leaves its workers asleep when it ends; ThreadSanitizer would wait a second for
  // them at every exit.
  const char* tsanOptions = getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS",
         (std::string(tsanOptions != nullptr ? tsanOptions : "") + ":atexit_sleep_ms=0").c_str(),
         1);
#endif
  std::vector<char*> argv;
  if (kEmulator != nullptr && (!run.program || run.emulated)) {
    // Variables for the dynamic loader are the emulated program's, not the emulator's own.
    argv.push_back(const_cast<char*>(kEmulator));
    for (const std::string& variable : run.environment) {
      argv.push_back(const_cast<char*>("-E"));
      argv.push_back(const_cast<char*>(variable.c_str()));
    }
    argv.push_back(const_cast<char*>(binary.c_str()));
  } else {
    for (const std::string& variable : run.environment) {
      putenv(const_cast<char*>(variable.c_str()));
    }
    argv.push_back(const_cast<char*>(binary.c_str()));
  }
  char opened = 0;
  if (run.startGate >= 0 && read(run.startGate, &opened, 1) != 1) {
    _exit(126);
  }
  // The program gets the standard streams and nothing else the test runner had open, so that
  // limits on descriptors mean the same everywhere.
  close_range(3, ~0U, 0);
  for (const std::string& argument : run.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

bool RunningAsRoot() { return geteuid() == 0; }

std::filesystem::path MakeScratchDirectory(const std::string& name) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string pattern = (base / (name + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  // Resolved, so that it reads as the links under /proc/PID/fd do.
  std::filesystem::path directory = std::filesystem::canonical(pattern);
  const std::lock_guard<std::mutex> guard(Live().lock);
  Live().directories.push_back({directory});
  return directory;
}

void RemoveScratchDirectory(const std::filesystem::path& directory) {
  std::filesystem::remove_all(directory);
  const std::lock_guard<std::mutex> guard(Live().lock);
  std::erase_if(Live().directories,
                [&](const Scratch& scratch) { return scratch.directory == directory; });
}

std::string ProgramCommand() {
#ifdef CHECKDIGIT_EMULATOR
  return CHECKDIGIT_EMULATOR " " CHECKDIGIT_BINARY;
#else
  return CHECKDIGIT_BINARY;
#endif
}

std::string LogMessage(const std::string& err) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  bool fits = err.size() > kShape.size() && err.back() == '\n' && err.find('\n') == err.size() - 1;
  for (size_t i = 0; fits && i < kShape.size(); ++i) {
    fits = kShape[i] == 'd' ? err[i] >= '0' && err[i] <= '9' : err[i] == kShape[i];
  }
  if (!fits) {
    return "<not a log line: " + err + ">";
  }
  return err.substr(kShape.size(), err.size() - kShape.size() - 1);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> EntriesOf(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Running StartProgram(const Invocation& run) {
  Running running;
  running.scratch = MakeScratchDirectory("checkdigit-run");
  // An unprivileged child must still be able to write its captured output.
  std::filesystem::permissions(running.scratch, std::filesystem::perms::all);
  { std::ofstream(running.scratch / "stdin", std::ios::binary) << run.input; }
  // The build tree may sit where nobody cannot reach it (a clone in a mode 0700 directory), so
  // an unprivileged run starts a copy of the binary from the scratch directory.
  std::string binary = run.program.value_or(CHECKDIGIT_BINARY);
  if (run.unprivileged && RunningAsRoot() && !run.program) {
    binary = (running.scratch / "checkdigit").string();
    std::filesystem::copy_file(CHECKDIGIT_BINARY, binary);
  }
  int ends[2] = {-1, -1};
  const bool piped = run.stdinStream == Invocation::Stream::kNonBlockingPipe ||
                     run.stdinStream == Invocation::Stream::kPipe;
  if (piped && pipe2(ends, O_CLOEXEC) != 0) {
    ends[0] = ends[1] = -1;
  }
  running.pid = fork();
  if (running.pid == 0) {
    StartChild(run, running.scratch, binary, ends[0]);
  }
  if (ends[0] >= 0) {
    close(ends[0]);
  }
  running.input = ends[1];
  if (run.stdinStream == Invocation::Stream::kPipe && running.input >= 0) {
    // A process of its own feeds the pipe, so that a program that stops reading early only
    // ends the feeding.
    running.writer = fork();
    if (running.writer == 0) {
      for (std::string_view rest = run.input; !rest.empty();) {
        const ssize_t written = write(running.input, rest.data(), rest.size());
        if (written <= 0) {
          _exit(0);
        }
        rest.remove_prefix(static_cast<size_t>(written));
      }
      _exit(0);
    }
    close(running.input);
    running.input = -1;
  }
  Track(running.scratch, running.pid, running.writer);
  return running;
}

Outcome FinishProgram(Running& running) {
  if (running.input >= 0) {
    close(running.input);
    running.input = -1;
  }
  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (wait4(running.pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(running.pid, SIGKILL);
      wait4(running.pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (running.writer > 0) {
    kill(running.writer, SIGKILL);
    waitpid(running.writer, nullptr, 0);
  }
  Track(running.scratch, -1, -1);
  Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status),
                  ReadFile(running.scratch / "stdout"), ReadFile(running.scratch / "stderr"),
                  usage.ru_maxrss};
  RemoveScratchDirectory(running.scratch);
  return outcome;
}

Outcome RunProgram(const Invocation& run) {
  Running running = StartProgram(run);
  return FinishProgram(running);
}
