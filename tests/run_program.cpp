#include "run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points `target` at a file, closes it, or at a pipe whose reader has already gone.
void SetUpStream(Invocation::Stream stream, int target, const std::string& file, int flags) {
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
  }
}

[[noreturn]] void StartChild(const Invocation& run, const std::filesystem::path& scratch,
                             const std::string& binary) {
  if (chdir(run.directory.c_str()) != 0) {
    _exit(126);
  }
  if (run.removeDirectoryFirst) {
    std::filesystem::remove(run.directory);
  }
  const std::string inputFile = run.stdinPath.value_or((scratch / "stdin").string());
  SetUpStream(run.stdinStream, STDIN_FILENO, inputFile, O_RDONLY);
  SetUpStream(run.stdoutStream, STDOUT_FILENO, (scratch / "stdout").string(),
              O_WRONLY | O_CREAT | O_TRUNC);
  SetUpStream(run.stderrStream, STDERR_FILENO, (scratch / "stderr").string(),
              O_WRONLY | O_CREAT | O_TRUNC);
  // The broken-pipe signal must take its default course, whatever the test runner set.
  signal(SIGPIPE, SIG_DFL);
  if (run.unprivileged && RunningAsRoot() && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    _exit(126);
  }
  setenv("PWD", run.pwd.value_or(run.directory.string()).c_str(), 1);
  std::vector<char*> argv{const_cast<char*>(CHECKDIGIT_BINARY)};
  for (const std::string& argument : run.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  execv(binary.c_str(), argv.data());
  _exit(127);
}

}  // namespace

bool RunningAsRoot() { return geteuid() == 0; }

Outcome RunProgram(const Invocation& run) {
  char scratchTemplate[] = "/tmp/checkdigit-run-XXXXXX";
  const std::filesystem::path scratch = mkdtemp(scratchTemplate);
  // An unprivileged child must still be able to write its captured output.
  std::filesystem::permissions(scratch, std::filesystem::perms::all);
  { std::ofstream(scratch / "stdin", std::ios::binary) << run.input; }
  // The build tree may sit where nobody cannot reach it (a clone in a mode 0700 directory), so
  // an unprivileged run starts a copy of the binary from the scratch directory.
  std::string binary = CHECKDIGIT_BINARY;
  if (run.unprivileged && RunningAsRoot()) {
    binary = (scratch / "checkdigit").string();
    std::filesystem::copy_file(CHECKDIGIT_BINARY, binary);
  }
  const pid_t child = fork();
  if (child == 0) {
    StartChild(run, scratch, binary);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status),
                  Slurp(scratch / "stdout"), Slurp(scratch / "stderr")};
  std::filesystem::remove_all(scratch);
  return outcome;
}
