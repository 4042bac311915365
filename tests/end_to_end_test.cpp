// Runs the built program in a fresh directory and checks everything it shows and leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check_digit.h"
#include "plain_walk.h"
#include "run_program.h"
#include "test_lists.h"

namespace fs = std::filesystem;

namespace {

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = MakeScratchDirectory("checkdigit-e2e");
    fs::permissions(directory_, fs::perms::all);
  }

  void TearDown() override {
    // Tests take permissions away; give them back so that everything can be removed.
    fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(
             directory_, fs::directory_options::skip_permission_denied)) {
      if (entry.is_directory() && !entry.is_symlink()) {
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
      }
    }
    RemoveScratchDirectory(directory_);
  }

  fs::path Path(const std::string& name) const { return directory_ / name; }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

  std::string Read(const std::string& name) const { return ReadFile(Path(name)); }

  std::vector<std::string> Entries() const { return EntriesOf(directory_); }

  std::string AnswerPath() const { return Path("answer.txt").string(); }
  std::string Dialogue() const { return AnswerPath() + "\nWhat is the name of the file: "; }

  Outcome Start(const std::string& input, Invocation run = {}) const {
    run.directory = directory_;
    run.input = input;
    return RunProgram(run);
  }

  // Runs with `codes` as the code list and expects a complete run.
  std::string Answer(const std::string& codes) {
    Write("codes.txt", codes);
    const Outcome outcome = Start("codes.txt\n");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, Dialogue());
    EXPECT_EQ(outcome.err, "");
    return Read("answer.txt");
  }

  fs::path directory_;
};

TEST_F(EndToEnd, ExtendsUpcAAndEan8Codes) {
  EXPECT_EQ(Answer("03600029145\n9638507\n04210000526\n4006381\n"),
            "036000291452\n96385074\n042100005264\n40063812\n");
}

// The programs of every kernel the tests can run here, by name: the one the CPU gets, and one
// built for the tests for each narrower kernel.
std::vector<std::pair<std::string, std::string>> KernelPrograms() {
  std::vector<std::pair<std::string, std::string>> programs = {{"the CPU's", CHECKDIGIT_BINARY}};
  const std::string built = CHECKDIGIT_KERNEL_PROGRAMS;
  for (size_t start = 0; start < built.size();) {
    const size_t end = std::min(built.find(':', start), built.size());
    const std::string pair = built.substr(start, end - start);
    const size_t equals = pair.find('=');
    programs.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    start = end + 1;
  }
  return programs;
}

TEST_F(EndToEnd, EveryKernelGivesTheAnswerOfThePlainWalk) {
  // Lists of several chunks, on workers, of each shape the kernels take apart: 11 digits, short
  // lines with both terminators, unusual bytes where they are never examined, and the two
  // failures a kernel finds, a bad character and a line too long, after many chunks.
  std::mt19937 random(17);
  std::string shortLines;
  std::string oddLines;
  for (int i = 0; i < 100000; ++i) {
    const size_t length = random() % 21;
    std::string line;
    for (size_t j = 0; j < length; ++j) {
      line += static_cast<char>('0' + random() % 10);
    }
    shortLines += line + (random() % 2 == 0 ? "\n" : "\r\n");
    oddLines += line + (length % 2 == 1 ? "x" : "") + (i % 2 == 0 ? "\n" : "\r\n");
  }
  const std::string codes = Codes(60000);
  const std::string lists[] = {codes, shortLines, oddLines, codes + "12x45\n" + Codes(10),
                               codes + std::string(70000, '1') + "\n"};
  for (const std::string& list : lists) {
    Write("codes.txt", list);
    const PlainList walked = PlainWalk(list);
    for (const auto& [kernel, program] : KernelPrograms()) {
      SCOPED_TRACE(kernel + ", a list of " + std::to_string(list.size()) + " bytes");
      Write("answer.txt", "earlier\n");
      Invocation run;
      run.program = program;
      run.emulated = true;
      const Outcome outcome = Start("codes.txt\n", run);
      if (walked.tooLongLine != 0) {
        EXPECT_EQ(
            LogMessage(outcome.err),
            "read codes.txt: line " + std::to_string(walked.tooLongLine) + ": token too long");
      } else if (walked.badLine) {
        EXPECT_EQ(LogMessage(outcome.err), *CheckDigit(*walked.badLine).failure.message);
      } else {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(Read("answer.txt") == walked.answer);
        continue;
      }
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(Read("answer.txt"), "earlier\n");
    }
  }
}

TEST_F(EndToEnd, HandlesEmptyLinesCrLfAndAMissingLastLineFeed) {
  EXPECT_EQ(Answer("03600029145\r\n\r\n9638507"), "036000291452\n0\n96385074\n");
  EXPECT_EQ(Answer("03600029145\n\n9638507\n"), "036000291452\n0\n96385074\n");
  EXPECT_EQ(Answer("1\n\r"), "17\n0\n");
  EXPECT_EQ(Answer("1\r\r\n"), "1\r7\n");
}

TEST_F(EndToEnd, EmptyListReplacesAnEarlierAnswerWithAnEmptyFile) {
  Write("answer.txt", "earlier\n");
  EXPECT_EQ(Answer(""), "");
  EXPECT_EQ(fs::status(Path("answer.txt")).type(), fs::file_type::regular);
}

TEST_F(EndToEnd, TrimsWhiteSpaceAroundTheName) {
  Write("my codes.txt", "7\n");
  for (const char* input : {"my codes.txt\n", "  my codes.txt\t\n", "my codes.txt\r\n",
                            "\u3000my codes.txt\u00a0\n", "my codes.txt\nignored.txt\n"}) {
    SCOPED_TRACE(input);
    fs::remove(Path("answer.txt"));
    const Outcome outcome = Start(input);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(Read("answer.txt"), "79\n");
  }
}

TEST_F(EndToEnd, NameLineFailuresOpenNothing) {
  using std::string_literals::operator""s;
  Write("codes.txt", "7\n");
  struct Case {
    std::string input;
    Invocation::Stream stdinStream;
    std::string message;
  };
  const Case cases[] = {
      {"codes.txt", Invocation::Stream::kFile, "EOF"},
      {"", Invocation::Stream::kFile, "EOF"},
      {"", Invocation::Stream::kClosed, "read /dev/stdin: bad file descriptor"},
      {"\n", Invocation::Stream::kFile, "open : no such file or directory"},
      {" \t\r\n", Invocation::Stream::kFile, "open : no such file or directory"},
      {"missing.txt\n", Invocation::Stream::kFile, "open missing.txt: no such file or directory"},
      // The system reads a name only up to a NUL, so such a name would open another file.
      {"codes.txt\0.bak\n"s, Invocation::Stream::kFile, "open codes.txt\0.bak: invalid argument"s},
      {"missing.txt\0\n"s, Invocation::Stream::kFile, "open missing.txt\0: invalid argument"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Invocation run;
    run.stdinStream = c.stdinStream;
    const Outcome outcome = Start(c.input, run);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, Dialogue());
    EXPECT_EQ(LogMessage(outcome.err), c.message);
    EXPECT_FALSE(fs::exists(Path("answer.txt")));
  }
}

TEST_F(EndToEnd, UnreadableStandardInputIsReported) {
  Invocation run;
  run.stdinPath = directory_.string();
  const Outcome outcome = Start("", run);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(LogMessage(outcome.err), "read /dev/stdin: is a directory");
}

TEST_F(EndToEnd, AcceptsLinesUpToTheLimitAndNoLonger) {
  const std::string longest(65535, '1');
  EXPECT_EQ(Answer("7\n" + longest + "\n"), "79\n" + longest + "9\n");
  EXPECT_EQ(Answer(longest), longest + "9\n");
  EXPECT_EQ(Answer(std::string(65534, '1') + "\r\n"), std::string(65534, '1') + "3\n");

  for (const std::string& codes : {"7\n" + longest + "1\n", "7\n" + longest + "1",
                                   "7\n" + longest + "\r\n", "7\n" + std::string(200000, '1')}) {
    SCOPED_TRACE(codes.size());
    Write("answer.txt", "earlier\n");
    Write("codes.txt", codes);
    const Outcome outcome = Start("codes.txt\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, Dialogue());
    EXPECT_EQ(LogMessage(outcome.err), "read codes.txt: line 2: token too long");
    EXPECT_EQ(Read("answer.txt"), "earlier\n");
  }
}

TEST_F(EndToEnd, FailuresBeforeTheAnswerIsCreatedLeaveTheEarlierAnswer) {
  struct Case {
    std::string name;
    std::string codes;  // written to codes.txt when not empty
    std::string message;
  };
  const Case cases[] = {
      {"missing.txt", "", "open missing.txt: no such file or directory"},
      {"codes.txt", "03600029145\nA1\n", "std::from_chars: parsing \"A\": invalid syntax"},
      {"codes.txt",
       "\xEF\xBB\xBF"
       "03600029145\n",
       "std::from_chars: parsing \"\\ufeff\": invalid syntax"},
      {"codes.txt", "036000\t29145\n", "std::from_chars: parsing \"\\t\": invalid syntax"},
      {"codes.txt", std::string(70000, '1'), "read codes.txt: line 1: token too long"},
      {"sub", "", "read sub: is a directory"},
  };
  fs::create_directory(Path("sub"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string earlier = "earlier\r\nanswer\xFF";
    Write("answer.txt", earlier);
    if (!c.codes.empty()) {
      Write("codes.txt", c.codes);
    }
    const Outcome outcome = Start(c.name + "\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, Dialogue());
    EXPECT_EQ(LogMessage(outcome.err), c.message);
    EXPECT_EQ(Read("answer.txt"), earlier);
  }
}

TEST_F(EndToEnd, AnswerFileCanBeItsOwnCodeList) {
  Write("answer.txt", "03600029145\n9638507\n");
  const Outcome outcome = Start("answer.txt\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Read("answer.txt"), "036000291452\n96385074\n");
  EXPECT_EQ(Start("answer.txt\n").status, 0);
  EXPECT_EQ(Read("answer.txt"), "0360002914522\n963850744\n");
}

TEST_F(EndToEnd, ReplacesWhateverStandsAtTheAnswerPath) {
  Write("codes.txt", "7\n");

  fs::create_directory(Path("answer.txt"));
  EXPECT_EQ(Start("codes.txt\n").status, 0);
  EXPECT_EQ(Read("answer.txt"), "79\n");
  fs::remove(Path("answer.txt"));

  Write("target.txt", "kept\n");
  fs::create_symlink("target.txt", Path("answer.txt"));
  EXPECT_EQ(Start("codes.txt\n").status, 0);
  EXPECT_FALSE(fs::is_symlink(Path("answer.txt")));
  EXPECT_EQ(Read("answer.txt"), "79\n");
  EXPECT_EQ(Read("target.txt"), "kept\n");
  fs::remove(Path("answer.txt"));

  // A dangling link cannot be looked into, so it stays and the new file lands at its target.
  fs::create_symlink("elsewhere.txt", Path("answer.txt"));
  EXPECT_EQ(Start("codes.txt\n").status, 0);
  EXPECT_TRUE(fs::is_symlink(Path("answer.txt")));
  EXPECT_EQ(Read("elsewhere.txt"), "79\n");
  fs::remove(Path("answer.txt"));

  // Each link of a chain leads on from its own directory, as the system follows it.
  fs::create_directory(Path("sub"));
  fs::create_symlink("sub/first", Path("answer.txt"));
  fs::create_symlink("second", Path("sub/first"));
  EXPECT_EQ(Start("codes.txt\n").status, 0);
  EXPECT_EQ(Read("sub/second"), "79\n");
  EXPECT_FALSE(fs::exists(Path("second")));
}

TEST_F(EndToEnd, ANonEmptyDirectoryAtTheAnswerPathIsNotRemoved) {
  Write("codes.txt", "7\n");
  fs::create_directory(Path("answer.txt"));
  Write("answer.txt/keep", "x");
  // Moved away and put back, it would look the same; a rename changes its ctime, though. The
  // pause is past a tick of the clock that stamps files, so that a rename would show.
  struct stat before {};
  ASSERT_EQ(lstat(AnswerPath().c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Outcome outcome = Start("codes.txt\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(LogMessage(outcome.err), "remove " + AnswerPath() + ": directory not empty");
  EXPECT_EQ(Read("answer.txt/keep"), "x");
  struct stat after {};
  ASSERT_EQ(lstat(AnswerPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(EndToEnd, AnUnwritableDirectoryFailsAsRemovingOrCreatingTheAnswerWould) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "needs root to run the program as a user who may not write here";
  }
  Write("codes.txt", "7\n");
  fs::permissions(Path("codes.txt"), fs::perms::all);
  struct Case {
    bool earlier;  // an earlier answer stands at the path
    std::string message;
  };
  const Case cases[] = {
      {false, "open " + AnswerPath() + ": permission denied"},
      {true, "remove " + AnswerPath() + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlier);
    fs::permissions(directory_, fs::perms::all);
    fs::remove(Path("answer.txt"));
    if (c.earlier) {
      Write("answer.txt", "earlier\n");
    }
    // Read and search only, for everybody: the unprivileged run cannot create a file here.
    fs::permissions(directory_, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::vector<std::string> before = Entries();
    Invocation run;
    run.unprivileged = true;
    const Outcome outcome = Start("codes.txt\n", run);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, Dialogue());
    EXPECT_EQ(LogMessage(outcome.err), c.message);
    EXPECT_EQ(Entries(), before);
    if (c.earlier) {
      EXPECT_EQ(Read("answer.txt"), "earlier\n");
    }
  }
}

TEST_F(EndToEnd, ADirectoryThatKeepsEveryEntryGetsAnAnswerOrNothingNew) {
  // Entries may be added to an append-only directory (chattr +a), never removed: a new answer
  // can take an empty path, but nothing can be replaced, and nothing the run names there could
  // ever go again.
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "needs root to make a directory append-only";
  }
  fs::create_directory(Path("kept"));
  const int kept = open(Path("kept").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  if (ioctl(kept, FS_IOC_GETFLAGS, &flags) != 0) {
    close(kept);
    GTEST_SKIP() << "the file system of " << directory_ << " has no append-only directories";
  }
  Write("codes.txt", "7\n");
  Write("kept/answer.txt", "earlier\n");
  const int appendOnly = flags | FS_APPEND_FL;
  ASSERT_EQ(ioctl(kept, FS_IOC_SETFLAGS, &appendOnly), 0);
  Invocation run;
  run.directory = Path("kept");
  run.input = "../codes.txt\n";
  const Outcome refused = RunProgram(run);
  const std::vector<std::string> entries = EntriesOf(Path("kept"));
  const std::string earlier = Read("kept/answer.txt");
  ASSERT_EQ(ioctl(kept, FS_IOC_SETFLAGS, &flags), 0);
  fs::remove(Path("kept/answer.txt"));
  ASSERT_EQ(ioctl(kept, FS_IOC_SETFLAGS, &appendOnly), 0);
  const Outcome made = RunProgram(run);
  const std::string answer = Read("kept/answer.txt");
  ASSERT_EQ(ioctl(kept, FS_IOC_SETFLAGS, &flags), 0);
  close(kept);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(LogMessage(refused.err),
            "remove " + Path("kept/answer.txt").string() + ": operation not permitted");
  EXPECT_EQ(entries, std::vector<std::string>{"answer.txt"});
  EXPECT_EQ(earlier, "earlier\n");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(answer, "79\n");
}

TEST_F(EndToEnd, AProcThatNamesAnotherFileIsNeverTrusted) {
  // A /proc of someone's making, in a mount namespace of its own, whose descriptor links lead
  // to another file: the run makes its answer as a named file instead, and the other file gains
  // no link.
  if (!RunningAsRoot() || kSanitized || kEmulator != nullptr ||
      std::system("unshare --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and mount namespaces to mount a /proc of its own, and a program "
                    "that needs no /proc of the system's, as the sanitizers and the emulator do";
  }
  Write("codes.txt", "7\n");
  Write("answer.txt", "earlier\n");
  Write("decoy.txt", "decoy\n");
  std::string links;
  for (int fd = 3; fd < 64; ++fd) {
    links +=
        "ln -s '" + Path("decoy.txt").string() + "' /proc/self/fd/" + std::to_string(fd) + " && ";
  }
  const std::string script = "mount -t tmpfs tmpfs /proc && mkdir -p /proc/self/fd && " + links +
                             "printf 'codes.txt\\n' | " + ProgramCommand() +
                             " >/dev/null 2>stderr; echo \\$? >status";
  const std::string command = "cd '" + directory_.string() +
                              "' && timeout 30 unshare --mount --propagation private sh -c \"" +
                              script + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Read("status"), "0\n") << Read("stderr");
  EXPECT_EQ(Read("answer.txt"), "79\n");
  EXPECT_EQ(Read("decoy.txt"), "decoy\n");
  EXPECT_EQ(fs::hard_link_count(Path("decoy.txt")), 1u);
  const std::vector<std::string> names = {"answer.txt", "codes.txt", "decoy.txt", "status",
                                          "stderr"};
  EXPECT_EQ(Entries(), names);
}

TEST_F(EndToEnd, PrintsThePathThroughPwdWhenItNamesTheWorkingDirectory) {
  Write("codes.txt", "7\n");
  fs::create_directory_symlink(directory_, Path("link"));
  const std::string canonical = fs::canonical(directory_).string() + "/answer.txt\n";
  struct Case {
    std::string pwd;
    std::string printed;
  };
  const Case cases[] = {
      {Path("link").string(), Path("link").string() + "/answer.txt\n"},
      {"/", canonical},     // names another directory
      {"link", canonical},  // not absolute
      {"/no/such/dir", canonical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pwd);
    Invocation run;
    run.pwd = c.pwd;
    const Outcome outcome = Start("codes.txt\n", run);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.printed + "What is the name of the file: ");
  }
}

TEST_F(EndToEnd, RootDirectoryGivesAPathWithTwoSlashes) {
  Invocation run;
  run.directory = "/";
  run.input = "/no/such/codes.txt\n";
  const Outcome outcome = RunProgram(run);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "//answer.txt\nWhat is the name of the file: ");
}

TEST_F(EndToEnd, AVanishedWorkingDirectoryEndsTheRunBeforeAnyDialogue) {
  Invocation run;
  run.directory = Path("gone");
  fs::create_directory(run.directory);
  run.removeDirectoryFirst = true;
  run.input = "codes.txt\n";
  const Outcome outcome = RunProgram(run);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(LogMessage(outcome.err), "getwd: no such file or directory");
}

TEST_F(EndToEnd, AWorkingDirectoryThatCannotBeSearchedIsReported) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "needs root to enter the directory before dropping privileges";
  }
  fs::create_directory(Path("locked"));
  fs::permissions(Path("locked"), fs::perms::none);
  Invocation run;
  run.directory = Path("locked");
  run.input = "codes.txt\n";
  run.unprivileged = true;
  const Outcome outcome = RunProgram(run);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(LogMessage(outcome.err), "stat .: permission denied");
}

TEST_F(EndToEnd, IgnoresCommandLineArguments) {
  Write("codes.txt", "7\n");
  Invocation run;
  run.arguments = {"--help", "other.txt"};
  const Outcome outcome = Start("codes.txt\n", run);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, Dialogue());
  EXPECT_EQ(Read("answer.txt"), "79\n");
}

}  // namespace

// Faults of the system around the program: permissions, closed and broken streams, a full disk.
namespace {

// Returns the state letter of process `pid` (R, S, D, Z, ...), or 0 when it is gone.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t nameEnd = stat.rfind(')');
  return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() ? '\0' : stat[nameEnd + 2];
}

bool Ended(pid_t pid) {
  const char state = ProcessState(pid);
  return state == '\0' || state == 'Z';
}

// Calls `done` every millisecond until it holds or ten seconds have passed; returns its last
// answer. A harness guard against a program that never gets there, not a measurement.
template <typename Condition>
bool AwaitCondition(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Returns the descriptor under which process `pid` holds `path` open, or -1.
int DescriptorOf(pid_t pid, const fs::path& path) {
  for (int fd = 0; fd < 64; ++fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length > 0 && std::string_view(target, static_cast<size_t>(length)) == path.string()) {
      return fd;
    }
  }
  return -1;
}

// Whether process `pid`, a child of the tests, has gone on to start the program: until then it
// holds whatever the tests held open.
bool Started(pid_t pid) {
  std::error_code gone;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone) !=
         fs::read_symlink("/proc/self/exe");
}

TEST_F(EndToEnd, FilesTheRunOpensNeverTakeTheNumbersOfClosedStandardStreams) {
  // Were the answer file to take descriptor 2, a failure's log line would land in the answer.
  // The code list is a FIFO, so that the run can be caught holding it open.
  ASSERT_EQ(mkfifo(Path("codes.txt").c_str(), 0600), 0);
  using Stream = Invocation::Stream;
  struct Case {
    std::string closed;
    Stream stdoutStream;
    Stream stderrStream;
  };
  const Case cases[] = {
      {"standard output", Stream::kClosed, Stream::kFile},
      {"standard error", Stream::kFile, Stream::kClosed},
      {"both", Stream::kClosed, Stream::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    fs::remove(Path("answer.txt"));
    Invocation run;
    run.directory = directory_;
    run.input = "codes.txt\n";
    run.stdoutStream = c.stdoutStream;
    run.stderrStream = c.stderrStream;
    Running running = StartProgram(run);
    int writer = -1;
    AwaitCondition([&] {
      writer = open(Path("codes.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0 || Ended(running.pid);
    });
    int held = -1;
    AwaitCondition([&] {
      held = DescriptorOf(running.pid, Path("codes.txt"));
      return held >= 0 || Ended(running.pid);
    });
    if (writer >= 0) {
      EXPECT_EQ(write(writer, "7\n", 2), 2);
      close(writer);
    }
    const Outcome outcome = FinishProgram(running);
    EXPECT_GT(held, STDERR_FILENO);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(Read("answer.txt"), "79\n");
  }
}

TEST_F(EndToEnd, AFileSizeLimitFailsTheWriteAndKeepsTheEarlierAnswer) {
  std::string codes;
  for (int i = 0; i < 20000; ++i) {
    codes += std::to_string(10000000000LL + i * 7919LL) + "\n";
  }
  Write("codes.txt", codes);
  Write("answer.txt", "earlier\n");
  const std::vector<std::string> before = Entries();
  Invocation run;
  run.fileSizeLimit = 100000;
  const Outcome outcome = Start("codes.txt\n", run);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, Dialogue());
  EXPECT_EQ(LogMessage(outcome.err), "write " + AnswerPath() + ": file too large");
  EXPECT_EQ(Read("answer.txt"), "earlier\n");
  EXPECT_EQ(Entries(), before);
}

TEST_F(EndToEnd, RunsInOneDirectoryTakeTurns) {
  // Two lists as long as each other, so that the runs keep pace, with different digits, so
  // that answers written into each other show; each answer takes more than one write.
  const auto codes = [](long long step) {
    std::string bytes;
    for (long long i = 0; i < 90000; ++i) {
      bytes += std::to_string(10000000000LL + i * step) + "\n";
    }
    return bytes;
  };
  const std::string lists[] = {codes(7919), codes(104729)};
  const std::string answers[] = {Answer(lists[0]), Answer(lists[1])};
  ASSERT_GT(answers[0].size(), size_t{1} << 20);  // the answer of several chunks
  Write("first.txt", lists[0]);
  Write("second.txt", lists[1]);
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  Invocation firstRun;
  firstRun.directory = directory_;
  firstRun.input = "first.txt\n";
  firstRun.startGate = gate[0];
  Invocation secondRun = firstRun;
  secondRun.input = "second.txt\n";
  // Four pairs at a time, held at the gate until all are ready, so that they meet at the
  // answer path far more often than runs started one after another.
  constexpr int kRounds = Rounds(24);
  constexpr int kPairsAtOnce = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round finds no earlier answer to remove.
    if (round % 2 == 0) {
      fs::remove(Path("answer.txt"));
    }
    std::vector<Running> runs;
    for (int pair = 0; pair < kPairsAtOnce; ++pair) {
      runs.push_back(StartProgram(firstRun));
      runs.push_back(StartProgram(secondRun));
    }
    const std::string go(runs.size(), 'x');
    EXPECT_EQ(write(gate[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
    for (Running& running : runs) {
      const Outcome outcome = FinishProgram(running);
      EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
    const std::string answer = Read("answer.txt");
    ASSERT_TRUE(answer == answers[0] || answer == answers[1])
        << answer.size() << " bytes, " << std::count(answer.begin(), answer.end(), '\0')
        << " of them NUL";
    ASSERT_FALSE(HasFailure());
  }
  close(gate[0]);
  close(gate[1]);
}

TEST_F(EndToEnd, ANonBlockingStandardInputIsWaitedFor) {
  // A program that gave up has closed the pipe; writing to it must fail, not end the tests.
  signal(SIGPIPE, SIG_IGN);
  Write("codes.txt", "7\n");
  struct Case {
    std::vector<std::string> pieces;  // each written once the program waits for more
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"codes.txt\n"}, 0, ""},
      {{"codes", ".txt\n"}, 0, ""},
      {{"codes.txt"}, 1, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.size());
    fs::remove(Path("answer.txt"));
    Invocation run;
    run.directory = directory_;
    run.stdinStream = Invocation::Stream::kNonBlockingPipe;
    Running running = StartProgram(run);
    ASSERT_GE(running.input, 0);
    for (const std::string& piece : c.pieces) {
      // Waiting means the dialogue is out, the pipe drained and the program asleep (or gone); a
      // program that spins on the empty pipe, or never takes what was written, never gets there.
      const bool waiting = AwaitCondition([&] {
        int unread = 0;
        const bool drained = ioctl(running.input, FIONREAD, &unread) == 0 && unread == 0;
        const char state = ProcessState(running.pid);
        return Ended(running.pid) ||
               (drained && state == 'S' && ReadFile(running.scratch / "stdout") == Dialogue());
      });
      EXPECT_TRUE(waiting) << "never seen asleep on a drained pipe before " << piece.size()
                           << " more bytes";
      EXPECT_EQ(write(running.input, piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
    const Outcome outcome = FinishProgram(running);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, Dialogue());
    if (c.status == 0) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(Read("answer.txt"), "79\n");
    } else {
      EXPECT_EQ(LogMessage(outcome.err), c.message);
    }
  }
}

TEST_F(EndToEnd, UnreadableCodeListIsReported) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  Write("codes.txt", "7\n");
  fs::permissions(Path("codes.txt"), fs::perms::owner_read | fs::perms::owner_write);
  Invocation run;
  run.unprivileged = true;
  const Outcome outcome = Start("codes.txt\n", run);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(LogMessage(outcome.err), "open codes.txt: permission denied");
}

TEST_F(EndToEnd, TheAnswerGoesIntoTheWorkingDirectoryWhereverItsPathLeads) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "needs root to enter the directory before dropping privileges";
  }
  // The program starts inside locked/sub, which it may use, though the path it prints runs
  // through locked, which it may not search: the answer is made in the directory it runs in.
  fs::create_directories(Path("locked/sub"));
  fs::permissions(Path("locked/sub"), fs::perms::all);
  std::ofstream(Path("locked/sub/codes.txt")) << "7\n";
  fs::permissions(Path("locked"), fs::perms::owner_all);
  Invocation run;
  run.directory = Path("locked/sub");
  run.input = "codes.txt\n";
  run.unprivileged = true;
  const Outcome outcome = RunProgram(run);
  const std::string answerPath = Path("locked/sub/answer.txt").string();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, answerPath + "\nWhat is the name of the file: ");
  EXPECT_EQ(ReadFile(answerPath), "79\n");
}

TEST_F(EndToEnd, ClosedStandardOutputStillGivesTheAnswer) {
  Write("codes.txt", "03600029145\n");
  Invocation run;
  run.stdoutStream = Invocation::Stream::kClosed;
  const Outcome outcome = Start("codes.txt\n", run);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(Read("answer.txt"), "036000291452\n");
}

TEST_F(EndToEnd, ABrokenPipeOnStandardOutputOrErrorDoesNotEndTheRun) {
  Write("codes.txt", "03600029145\n");
  Write("answer.txt", "earlier\n");
  Invocation run;
  run.stdoutStream = Invocation::Stream::kBrokenPipe;
  EXPECT_EQ(Start("codes.txt\n", run).status, 0);
  EXPECT_EQ(Read("answer.txt"), "036000291452\n");

  Invocation failing;
  failing.stderrStream = Invocation::Stream::kBrokenPipe;
  const Outcome outcome = Start("missing.txt\n", failing);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, Dialogue());
}

TEST_F(EndToEnd, AFullDiskKeepsTheEarlierAnswer) {
  if (!RunningAsRoot() || std::system("unshare --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and mount namespaces to mount a small file system";
  }
  const std::string codes = Codes(30000);
  Write("codes.txt", codes);
  const std::string answer = Answer(codes);  // 390,000 bytes
  // A tmpfs with room for one answer, not two: the new answer is made beside the earlier one.
  struct Case {
    std::string earlier;
    std::string size;
  };
  const Case cases[] = {
      {"earlier\n", "64k"},
      {answer, "600k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Write("earlier.txt", c.earlier);
    // A tmpfs over a fresh directory, seen only by this command and its children; what the
    // program left there is listed and copied out before the mount goes away with them.
    fs::remove_all(Path("small"));
    fs::create_directory(Path("small"));
    const std::string script = "mount -t tmpfs -o size=" + c.size +
                               " tmpfs small && cd small && cp ../earlier.txt answer.txt && "
                               "printf '../codes.txt\\n' | " +
                               ProgramCommand() +
                               " >/dev/null 2>../stderr; echo \\$? >../status; ls -A >../entries;"
                               " cp answer.txt ../kept";
    const std::string command = "cd '" + directory_.string() +
                                "' && timeout 30 unshare --mount --propagation private sh -c \"" +
                                script + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(Read("status"), "1\n");
    EXPECT_EQ(LogMessage(Read("stderr")),
              "write " + Path("small/answer.txt").string() + ": no space left on device");
    EXPECT_EQ(Read("entries"), "answer.txt\n");
    EXPECT_TRUE(Read("kept") == c.earlier);
  }
}

// Faults of the run's own order of work: what it holds before the point of no return, what
// it reads, and what others may do beside it.

TEST_F(EndToEnd, OfSeveralFailuresTheOneFirstInTheTableIsReported) {
  // Every line is checked before the answer is made or written: a line too long anywhere comes
  // before a bad line, and a bad line before anything the answer file meets.
  struct Case {
    const char* name;
    std::string list;
    bool unprivileged;  // as a user who may not write the directory
    long long fileSizeLimit;
    std::string message;
  };
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "needs root to run the program as a user who may not write here";
  }
  const std::string badLine = "std::from_chars: parsing \"A\": invalid syntax";
  std::string manyLines;
  for (int i = 0; i < 70000; ++i) {
    manyLines += "1\n";
  }
  const Case cases[] = {
      {"a bad line, then a line too long", "A\n" + manyLines + std::string(70000, '2') + "\n",
       false, -1, "read codes.txt: line 70002: token too long"},
      {"a bad line where no answer can be made", Codes(10) + "A\n", true, -1, badLine},
      {"a bad line after the writing failed", Codes(100000) + "A\n", false, 4096, badLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("codes.txt", c.list);
    fs::permissions(Path("codes.txt"), fs::perms::all);
    Write("answer.txt", "earlier\n");
    Invocation run;
    run.unprivileged = c.unprivileged;
    if (c.fileSizeLimit >= 0) {
      run.fileSizeLimit = c.fileSizeLimit;
    }
    if (c.unprivileged) {
      fs::permissions(directory_, fs::perms(0555));
    }
    const Outcome outcome = Start("codes.txt\n", run);
    fs::permissions(directory_, fs::perms::all);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LogMessage(outcome.err), c.message);
    EXPECT_EQ(Read("answer.txt"), "earlier\n");
  }
}

TEST_F(EndToEnd, AListNamedDevStdinGetsExactlyTheBytesAfterTheNameLine) {
  const std::string codes = Codes(5000, 7919);  // well past any buffer of the name line
  const std::string answer = Answer(codes);
  Invocation run;
  run.stdinStream = Invocation::Stream::kPipe;
  const Outcome outcome = Start("/dev/stdin\n" + codes, run);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(Read("answer.txt") == answer);

  // From a file, what follows the name stays for whoever reads the input next.
  Write("input.txt", "codes.txt\nthe rest\n");
  const std::string command = "cd '" + directory_.string() + "' && (" + ProgramCommand() +
                              " >/dev/null; cat >rest.txt) <input.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Read("rest.txt"), "the rest\n");
}

TEST_F(EndToEnd, AListIsAsLongAsReadingFindsIt) {
  // A file of /sys states a page and holds a few bytes.
  const fs::path mtu = "/sys/class/net/lo/mtu";
  if (!fs::exists(mtu) || fs::file_size(mtu) == ReadFile(mtu).size()) {
    GTEST_SKIP() << mtu << " is missing or tells its true size";
  }
  std::string line = ReadFile(mtu);
  line.pop_back();
  const Outcome outcome = Start(mtu.string() + "\n");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(Read("answer.txt"), line + std::to_string(PlainDigit(line).value_or(-1)) + "\n");
}

TEST_F(EndToEnd, ANameLineOfAnyLengthTakesLittleMemoryAndNeverCrashes) {
  // A line of 2 GiB and a byte, read from a sparse file, is a name of NUL bytes longer than any
  // path: it ends the run at once. Megabytes of white space around a name are dropped as they
  // come.
  const fs::path huge = Path("huge-name.txt");
  { std::ofstream(huge) << ""; }
  fs::resize_file(huge, (std::uintmax_t{1} << 31) + 1);
  const std::string spaces(2 << 20, ' ');
  Write("spaced-name.txt", spaces + "codes.txt" + spaces + "\n");
  Write("codes.txt", "03600029145\n");
  struct Case {
    fs::path input;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {huge, 1, "open " + std::string(4096, '\0') + "...: invalid argument"},
      {Path("spaced-name.txt"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.filename().string());
    Write("answer.txt", "earlier\n");
    Invocation run;
    run.stdinPath = c.input.string();
    const Outcome outcome = Start("", run);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(c.status == 0 ? outcome.err : LogMessage(outcome.err), c.message);
    EXPECT_EQ(Read("answer.txt"), c.status == 0 ? "036000291452\n" : "earlier\n");
    if (!kSanitized && kEmulator == nullptr) {
      EXPECT_LE(outcome.peakKiB, 16 << 10);
    }
  }
}

TEST_F(EndToEnd, TheStampIsInLocalTimeWhenDescriptorsRunOut) {
  // India keeps UTC+05:30 all year, so the stamp must be that far from UTC; the zone's file
  // is one more descriptor, which a run out of them could not open.
  if (!fs::exists("/usr/share/zoneinfo/Asia/Kolkata")) {
    GTEST_SKIP() << "needs the time zone data (tzdata)";
  }
  Write("codes.txt", "7\n");
  Invocation run;
  run.environment = {"TZ=Asia/Kolkata"};
  run.limits = {{RLIMIT_NOFILE, 4}};  // the standard streams and the lock: no room for the list
  const std::time_t before = std::time(nullptr);
  const Outcome outcome = Start("codes.txt\n", run);
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(outcome.status, 1);
  ASSERT_EQ(LogMessage(outcome.err), "open codes.txt: too many open files");
  std::tm stamp{};
  ASSERT_NE(strptime(outcome.err.c_str(), "%Y/%m/%d %H:%M:%S", &stamp), nullptr);
  const std::time_t shown = timegm(&stamp) - std::time_t{5 * 60 + 30} * 60;
  EXPECT_GE(shown, before - 1);
  EXPECT_LE(shown, after + 1);
}

TEST_F(EndToEnd, ARunWaitsForTheLockAndSaysSoOnceTheWaitIsLong) {
  const std::string answer = Answer("03600029145\n");
  struct Case {
    const char* name;
    bool interrupted;  // Ctrl-C while it waits
    bool moment;       // the lock goes a tenth of a second after the run reaches for it
  };
  const Case cases[] = {
      {"held until the word", false, false},
      {"interrupted while it waits", true, false},
      {"held for a moment", false, true},
  };
  const std::string waiting = "waiting for " + directory_.string() + ": another run holds its lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("answer.txt", "earlier\n");
    const int lock = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    Invocation run;
    run.directory = directory_;
    run.input = "codes.txt\n";
    Running running = StartProgram(run);
    if (c.moment) {
      // Holding the directory open, the run is reaching for its lock; another run that is done
      // within moments is waited for without a word.
      EXPECT_TRUE(AwaitCondition([&] {
        return (Started(running.pid) && DescriptorOf(running.pid, directory_) >= 0) ||
               Ended(running.pid);
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      EXPECT_TRUE(AwaitCondition([&] {
        return LogMessage(ReadFile(running.scratch / "stderr")) == waiting || Ended(running.pid);
      }));
    }
    EXPECT_EQ(Read("answer.txt"), "earlier\n");
    if (c.interrupted) {
      kill(running.pid, SIGINT);
    }
    close(lock);
    const Outcome outcome = FinishProgram(running);
    if (c.moment) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(LogMessage(outcome.err), waiting);
    }
    EXPECT_EQ(outcome.status, c.interrupted ? -SIGINT : 0);
    EXPECT_EQ(Read("answer.txt"), c.interrupted ? "earlier\n" : answer);
  }
}

// Starts the runs together, held at a gate until all are ready, and returns what each did.
std::vector<Outcome> RunTogether(const std::vector<Invocation>& runs) {
  int gate[2];
  EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
  std::vector<Running> running;
  for (Invocation run : runs) {
    run.startGate = gate[0];
    running.push_back(StartProgram(run));
  }
  const std::string go(running.size(), 'x');
  EXPECT_EQ(write(gate[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  std::vector<Outcome> outcomes;
  for (Running& each : running) {
    outcomes.push_back(FinishProgram(each));
  }
  close(gate[0]);
  close(gate[1]);
  return outcomes;
}

TEST_F(EndToEnd, ARunOnTheAnswerNeverReadsItHalfWritten) {
  // One run writes a large answer while another, started a moment later, takes answer.txt as
  // its list: the second must read the earlier answer whole or the new one whole, never a part.
  const std::string big = Codes(300000, 7919);
  const std::string bigAnswer = Answer(big);
  const std::string earlier = Codes(10, 104729);
  Write("answer.txt", bigAnswer);
  ASSERT_EQ(Start("answer.txt\n").status, 0);
  const std::string afterBig = Read("answer.txt");
  Invocation writer;
  writer.directory = directory_;
  writer.input = "codes.txt\n";
  Invocation reader = writer;
  reader.input = "answer.txt\n";
  for (int round = 0; round < Rounds(40); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Write("answer.txt", earlier);
    Running first = StartProgram(writer);
    // Later and later, so that some rounds meet the writer in the middle of its answer.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 20)));
    Running second = StartProgram(reader);
    for (Running* running : {&first, &second}) {
      const Outcome outcome = FinishProgram(*running);
      EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
    const std::string answer = Read("answer.txt");
    ASSERT_TRUE(answer == afterBig || answer == bigAnswer) << answer.size() << " bytes";
  }
}

TEST_F(EndToEnd, RunsThatCannotLockTheDirectoryStillNeverShareAnAnswer) {
  if (!RunningAsRoot()) {
    GTEST_SKIP() << "needs root to run the program as a user who cannot read the directory";
  }
  const std::string lists[] = {Codes(90000, 7919), Codes(90000, 104729)};
  const std::string answers[] = {Answer(lists[0]), Answer(lists[1])};
  Write("first.txt", lists[0]);
  Write("second.txt", lists[1]);
  fs::permissions(Path("first.txt"), fs::perms::all);
  fs::permissions(Path("second.txt"), fs::perms::all);
  // Write and search only: the directory cannot be opened to be locked.
  fs::permissions(directory_, fs::perms::owner_write | fs::perms::owner_exec |
                                  fs::perms::group_write | fs::perms::group_exec |
                                  fs::perms::others_write | fs::perms::others_exec);
  std::vector<Invocation> runs;
  for (int pair = 0; pair < 4; ++pair) {
    for (const char* input : {"first.txt\n", "second.txt\n"}) {
      Invocation run;
      run.directory = directory_;
      run.input = input;
      run.unprivileged = true;
      runs.push_back(run);
    }
  }
  for (int round = 0; round < Rounds(40); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 0) {
      fs::remove(Path("answer.txt"));
    }
    for (const Outcome& outcome : RunTogether(runs)) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
    const std::string answer = Read("answer.txt");
    ASSERT_TRUE(answer == answers[0] || answer == answers[1]) << answer.size() << " bytes";
  }
}

// Returns the most memory process `pid` has held, in KiB, as the system counts it.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// A FIFO the test writes a list into, made before the program starts, so that the program never
// looks for it in vain, and written to once the program has opened it.
class ListFifo {
 public:
  explicit ListFifo(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
  }

  // Waits until `reader` has opened the FIFO, or has ended.
  void OpenFor(pid_t reader) {
    AwaitCondition([&] {
      writer_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer_ >= 0 || Ended(reader);
    });
    if (writer_ >= 0) {
      fcntl(writer_, F_SETFL, 0);  // from here on, writes wait for the reader
    }
  }
  ~ListFifo() { Close(); }

  bool Opened() const { return writer_ >= 0; }

  void Send(std::string_view bytes) {
    for (; writer_ >= 0 && !bytes.empty();) {
      const ssize_t written = write(writer_, bytes.data(), bytes.size());
      if (written <= 0) {
        break;
      }
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }

  // Waits until the reader has taken everything sent.
  void Drained() const {
    AwaitCondition([&] {
      int unread = 0;
      return ioctl(writer_, FIONREAD, &unread) == 0 && unread == 0;
    });
  }

  void Close() {
    if (writer_ >= 0) {
      close(writer_);
      writer_ = -1;
    }
  }

 private:
  fs::path path_;
  int writer_ = -1;
};

// Starts the program in `directory` on the list `fifo`, named `name` there, and waits until it
// has opened the FIFO.
Running StartOnFifo(const fs::path& directory, const std::string& name, ListFifo& fifo) {
  Invocation run;
  run.directory = directory;
  run.input = name + "\n";
  Running running = StartProgram(run);
  fifo.OpenFor(running.pid);
  return running;
}

TEST_F(EndToEnd, AListReadThroughAFifoTakesTheSameMemoryWhateverItsLength) {
  // A run that held the list would grow by the 26 MB that the long list holds more; one that
  // reads it in constant memory grows by what its workers had not yet faulted in when the short
  // list was read, at most their 10 MiB.
  const std::string longList = Codes(2500000, 7919);
  const std::string shortList = longList.substr(0, 3600000);
  long peaks[2] = {0, 0};
  for (const bool isLong : {false, true}) {
    SCOPED_TRACE(isLong);
    const std::string& list = isLong ? longList : shortList;
    const std::string answer = Answer(list);
    fs::remove(Path("codes.fifo"));
    ListFifo fifo(Path("codes.fifo"));
    Running running = StartOnFifo(directory_, "codes.fifo", fifo);
    ASSERT_TRUE(fifo.Opened());
    fifo.Send(list);
    fifo.Drained();
    peaks[isLong] = PeakKiB(running.pid);
    fifo.Close();
    const Outcome outcome = FinishProgram(running);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(Read("answer.txt") == answer);
  }
  EXPECT_GT(peaks[0], 0);
  EXPECT_LT(peaks[1] - peaks[0], 16 << 10) << peaks[1] << " KiB against " << peaks[0];
}

// Returns the signals each thread of process `pid` blocks, its own first, as /proc shows them.
std::vector<std::uint64_t> BlockedSignals(pid_t pid) {
  std::vector<std::uint64_t> blocked;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> threads = EntriesOf(tasks);
  std::stable_partition(threads.begin(), threads.end(),
                        [&](const std::string& tid) { return tid == std::to_string(pid); });
  for (const std::string& tid : threads) {
    std::ifstream in(tasks / tid / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("SigBlk:")) {
        blocked.push_back(std::stoull(line.substr(7), nullptr, 16));
      }
    }
  }
  return blocked;
}

TEST_F(EndToEnd, OnlyTheCallingThreadTakesSignals) {
  // A worker that took SIGINT or SIGTERM could end the run in the middle of a step that only the
  // calling thread knows how to leave: every other thread blocks them.
  if (kEmulator != nullptr) {
    GTEST_SKIP() << "the emulator's threads are not the program's";
  }
  const std::string list = Codes(200000);
  const std::string answer = Answer(list);
  fs::remove(Path("codes.fifo"));
  ListFifo fifo(Path("codes.fifo"));
  Running running = StartOnFifo(directory_, "codes.fifo", fifo);
  ASSERT_TRUE(fifo.Opened());
  fifo.Send(list.substr(0, list.size() / 2));
  fifo.Drained();
  const std::vector<std::uint64_t> blocked = BlockedSignals(running.pid);
  fifo.Send(list.substr(list.size() / 2));
  fifo.Close();
  const Outcome outcome = FinishProgram(running);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(Read("answer.txt") == answer);
  if (blocked.size() < 2) {
    GTEST_SKIP() << "one CPU: the calling thread did all the work";
  }
  const std::uint64_t ending = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1)) |
                               (1ULL << (SIGHUP - 1)) | (1ULL << (SIGQUIT - 1));
  EXPECT_EQ(blocked[0] & ending, 0u) << "the calling thread blocks signals while it reads";
  for (size_t thread = 1; thread < blocked.size(); ++thread) {
    EXPECT_EQ(blocked[thread] & ending, ending) << "thread " << thread;
  }
}

TEST_F(EndToEnd, TheAnswerStaysWithTheRunsDirectoryWhenThatIsMovedDuringTheRun) {
  fs::create_directory(Path("work"));
  Write("work/answer.txt", "earlier\n");
  const std::string answer = Answer("03600029145\n9638507\n");
  ListFifo fifo(Path("work/codes.fifo"));
  Running running = StartOnFifo(Path("work"), "codes.fifo", fifo);
  ASSERT_TRUE(fifo.Opened());
  fifo.Send("03600029145\n");
  fifo.Drained();
  // Another directory takes the path the run was started in, and the run's own goes elsewhere.
  fs::rename(Path("work"), Path("moved"));
  fs::create_directory(Path("work"));
  fifo.Send("9638507\n");
  fifo.Close();
  const Outcome outcome = FinishProgram(running);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, Path("work/answer.txt").string() + "\nWhat is the name of the file: ");
  EXPECT_EQ(Read("moved/answer.txt"), answer);
  EXPECT_FALSE(fs::exists(Path("work/answer.txt")));
}

TEST_F(EndToEnd, AWorkingDirectoryOfAPathLongerThanAPathMayBeStillGetsItsAnswer) {
  // 25 directories of 200 letters: 5,025 bytes, past the 4,096 a path may take in one call.
  const std::string name(200, 'd');
  std::string enter = "cd '" + directory_.string() + "'";
  int at = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(mkdirat(at, name.c_str(), 0777), 0);
    const int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
    enter += " && cd " + name;
  }
  const int codes = openat(at, "codes.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_EQ(write(codes, "7\n", 2), 2);
  close(codes);
  // dash's cd takes the whole path to the directory each time; bash's goes a step at a time.
  Write("run.sh", enter + " && printf 'codes.txt\\n' | " + ProgramCommand() + " >/dev/null 2>'" +
                      Path("stderr").string() + "'\n");
  EXPECT_EQ(std::system(("bash '" + Path("run.sh").string() + "'").c_str()), 0) << Read("stderr");
  char answer[8] = {};
  const int file = openat(at, "answer.txt", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(read(file, answer, sizeof answer), 3);
  close(file);
  close(at);
  EXPECT_STREQ(answer, "79\n");
  // Too deep for a path of its own: removed the way it was made.
  ASSERT_EQ(std::system(("rm -rf '" + Path(name).string() + "'").c_str()), 0);
}

TEST_F(EndToEnd, ALinkSwappedAtTheAnswerPathNeverLeadsTheAnswerAnywhere) {
  // Another program turns the answer path, over and over, into a dangling link and a link to a
  // file of its own: whatever the run saw when it looked, the link it finds at the end is
  // replaced, never followed, and the file it leads to is never touched. A link that takes the
  // path in the moment between the exchange and the run's look at what came in is put back,
  // and the run fails: the other program's link is then left under the temporary name.
  const std::string answer = Answer(Codes(20000, 7919));
  Write("target.txt", "kept\n");
  std::atomic<bool> swapping = true;
  std::thread swapper([&] {
    for (int i = 0; swapping; ++i) {
      const std::string link = Path("link" + std::to_string(i % 2)).string();
      if (symlink(i % 2 == 0 ? "elsewhere.txt" : "target.txt", link.c_str()) == 0) {
        rename(link.c_str(), Path("answer.txt").c_str());
      }
    }
  });
  std::vector<Outcome> outcomes;
  for (int round = 0; round < Rounds(40); ++round) {
    outcomes.push_back(Start("codes.txt\n"));
    fs::remove(Path("elsewhere.txt"));
  }
  swapping = false;
  swapper.join();
  const std::string changed = "open " + AnswerPath() + ": stale file handle";
  for (const Outcome& outcome : outcomes) {
    EXPECT_TRUE(outcome.status == 0 || LogMessage(outcome.err) == changed) << outcome.err;
  }
  EXPECT_EQ(Read("target.txt"), "kept\n");
  for (const std::string& name : Entries()) {
    if (name.starts_with(".answer.txt.")) {
      EXPECT_TRUE(fs::is_symlink(Path(name))) << name << " is the run's";
    }
  }
}

}  // namespace
