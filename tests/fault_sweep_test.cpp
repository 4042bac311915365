// Every way a run can fail, tried in turn: each call the program makes into the system or the
// allocator failing once, each resource limit over a range, something planted at the answer
// path while the run reads, a list edited while it is read, and the run killed at any moment.
// Whatever happens, a run ends in one of two ways: exit 0 with the whole answer at the path; or
// exit 1 with one stamped line, whatever stood at the path as it was, byte for byte, and
// nothing new in the directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check_digit.h"
#include "lines.h"
#include "pass.h"
#include "run_program.h"
#include "test_lists.h"

namespace fs = std::filesystem;

namespace {

#ifdef CHECKDIGIT_FAULT_INJECTION
constexpr const char* kInjection = CHECKDIGIT_FAULT_INJECTION;
#else
constexpr const char* kInjection = nullptr;
#endif

// The program and the tests share the machine with other work: under the emulator a run takes
// tens of times as long, so the sweeps there try every few calls, not every one.
constexpr size_t kStride = kEmulator != nullptr ? 4 : 1;

class FaultSweep : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = MakeScratchDirectory("checkdigit-sweep");
    fs::permissions(directory_, fs::perms::all);
    logs_ = MakeScratchDirectory("checkdigit-sweep-log");
  }

  void TearDown() override {
    RemoveScratchDirectory(directory_);
    RemoveScratchDirectory(logs_);
  }

  fs::path Path(const std::string& name) const { return directory_ / name; }

  void Write(const std::string& name, const std::string& bytes) const {
    fs::remove_all(Path(name));
    std::ofstream(Path(name), std::ios::binary) << bytes;
    fs::permissions(Path(name), fs::perms::all);
  }

  std::vector<std::string> Entries() const { return EntriesOf(directory_); }

  // What stands at the answer path: a regular file's bytes; anything else is never opened,
  // since a FIFO there would hold the test.
  std::optional<std::string> Answer() const {
    const fs::file_type type = fs::symlink_status(Path("answer.txt")).type();
    if (type == fs::file_type::not_found) {
      return std::nullopt;
    }
    if (type != fs::file_type::regular) {
      return "<not a regular file>";
    }
    return ReadFile(Path("answer.txt"));
  }

  // Writes `codes` as the list and returns its whole answer, from a run with nothing in its way.
  std::string Prepare(const std::string& codes) {
    Write("codes.txt", codes);
    fs::remove(Path("answer.txt"));
    const Outcome outcome = Run({});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    whole_ = ReadFile(Path("answer.txt"));
    return whole_;
  }

  Outcome Run(Invocation run) const {
    run.directory = directory_;
    if (run.input.empty()) {
      run.input = "codes.txt\n";
    }
    return RunProgram(run);
  }

  // Runs with an earlier answer in place and checks what the run left against the rule.
  Outcome RunAndCheck(Invocation run, const std::string& what,
                      const std::string& earlier = kEarlier) {
    Write("answer.txt", earlier);
    const std::vector<std::string> before = Entries();
    Outcome outcome = Run(std::move(run));
    EXPECT_TRUE(KeptTheRule(outcome, before, earlier)) << what;
    return outcome;
  }

  testing::AssertionResult KeptTheRule(const Outcome& outcome,
                                       const std::vector<std::string>& before,
                                       const std::string& earlier) const {
    const std::optional<std::string> answer = Answer();
    const std::vector<std::string> entries = Entries();
    if (outcome.status == 0) {
      if (outcome.err.empty() && answer == whole_ && entries == before) {
        return testing::AssertionSuccess();
      }
      return testing::AssertionFailure()
             << "exit 0 with \"" << outcome.err << "\" and " << answer.value_or("no answer").size()
             << " bytes of answer, not " << whole_.size() << ", " << entries.size() << " entries";
    }
    // The dynamic loader could not map the program's libraries: it never started.
    const bool neverStarted =
        outcome.status == 127 &&
        outcome.err.find("error while loading shared libraries") != std::string::npos;
    const std::string message = LogMessage(outcome.err);
    if (!neverStarted && (outcome.status != 1 || message.starts_with("<not a log line"))) {
      return testing::AssertionFailure() << "status " << outcome.status << ", " << message;
    }
    if (answer != earlier) {
      return testing::AssertionFailure()
             << message << ", and " << answer.value_or("no answer").size()
             << " bytes at the path, not the earlier answer";
    }
    if (entries != before) {
      return testing::AssertionFailure() << message << ", and " << entries.size()
                                         << " entries in the directory, not " << before.size();
    }
    return testing::AssertionSuccess();
  }

  // Runs under one limit with an earlier answer in place and checks the rule; from
  // `completesFrom` on, the run must complete.
  void RunUnder(int resource, long long value, long long completesFrom, const std::string& what) {
    SCOPED_TRACE(what);
    Invocation run;
    run.limits = {{resource, value}};
    // A user of its own, so that no other process counts against the limit.
    run.unprivileged = resource == RLIMIT_NPROC;
    run.uid = 61234;
    // Under some limits no program at all can start: they tell nothing about this one.
    Invocation plain = run;
    plain.program = "/bin/true";
    if (Run(plain).status != 0) {
      return;
    }
    const Outcome outcome = RunAndCheck(run, what);
    if (value >= completesFrom) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
  }

  static constexpr const char* kEarlier = "earlier\r\nanswer\xFF\n";
  fs::path directory_;
  fs::path logs_;  // outside the directory, whose entries are checked
  std::string whole_;
};

// The ways the name line and the list can come, and whether the file system makes unnamed
// files, under which the program's calls differ.
struct Setting {
  const char* name;
  Invocation::Stream stdinStream;
  std::string input;  // the name line, and the list after it when it is read from there
  bool unnamedFiles;
};

std::vector<Setting> Settings(const std::string& codes) {
  return {
      {"a file named on a file", Invocation::Stream::kFile, "codes.txt\n", true},
      {"a file named through a pipe", Invocation::Stream::kPipe, "codes.txt\n", true},
      {"the list through a pipe", Invocation::Stream::kPipe, "/dev/stdin\n" + codes, true},
      {"no unnamed files", Invocation::Stream::kFile, "codes.txt\n", false},
  };
}

Invocation Injected(const Setting& setting, std::vector<std::string> environment) {
  Invocation run;
  run.stdinStream = setting.stdinStream;
  run.input = setting.input;
  run.environment = std::move(environment);
  run.environment.push_back(std::string("LD_PRELOAD=") + kInjection);
  if (!setting.unnamedFiles) {
    run.environment.push_back("FAULT_NO_TMPFILE=1");
  }
  return run;
}

// Returns the calls a run made, in order, from the log the fault library kept.
std::vector<std::string> CallsIn(const fs::path& log) {
  std::vector<std::string> calls;
  std::ifstream in(log);
  for (std::string call; std::getline(in, call);) {
    calls.push_back(call);
  }
  return calls;
}

// What a run must end with when a call of one kind fails, whichever of such calls it is and
// wherever the run makes it: the kind, as the fault library logs it (the call and what it works
// on), and each outcome the README's table of errors allows for it: the message, {PATH}
// standing for the answer path; "" for a complete run; or kMemory for a message that memory
// could not be had, or a complete run when the allocation was one that could be done without.
// A kind may end in more than one way where it serves more than one step. Every run keeps the
// rule whichever way it ends; a kind no row names fails the sweep with its name.
struct Pinned {
  std::string call;
  std::vector<std::string> outcomes;
  // How many such calls a run makes varies from run to run (reads of chunks past the end,
  // writes of batches as they are ready): past the first, the one that fails may never come.
  bool varies = false;
};

constexpr const char* kMemory = "<memory>";

const std::vector<Pinned>& PinnedOutcomes() {
  static const std::vector<Pinned> pinned = {
      // Starting: the working directory, the standard streams and the signals.
      {"stat .", {"stat .: permission denied"}},
      {"stat PWD", {""}},  // the resolved path instead
      {"fcntl", {""}},     // a standard stream taken for open
      {"sigaction XFSZ ignore", {"sigaction SIGXFSZ: invalid argument"}},
      {"sigaction PIPE ignore", {"sigaction SIGPIPE: invalid argument"}},
      {"sigaction", {""}},  // a handler that removes a named new answer, not put in place
      // The name line.
      {"lseek", {""}},  // taken for a pipe, read a byte at a time
      {"read stdin", {"read /dev/stdin: input/output error"}},
      // The directory, the lock and the new answer: what could not be made is reported once
      // every line is checked.
      {"openat .", {"open {PATH}: too many open files"}},
      {"flock", {""}},  // the run goes on without taking turns
      // Looked at before the list is read, and again at the end, when it is taken for empty.
      {"fstatat answer.txt", {"open {PATH}: permission denied", ""}},
      {"openat new answer", {"open {PATH}: too many open files"}},
      {"openat new answer named", {"open {PATH}: too many open files"}},
      {"fstat answer", {""}},      // the unnamed new answer unknown: a named one instead
      {"fstatat followed", {""}},  // /proc cannot name the new answer: a named one instead
      {"getrandom", {""}},         // a name made from the time
      {"ioctl", {""}},             // taken for a directory that lets entries go
      // The list.
      {"openat codes.txt", {"open codes.txt: too many open files"}},
      {"openat stdin", {"open /dev/stdin: too many open files"}},
      {"fstat codes.txt", {"read codes.txt: input/output error"}},
      {"fstat pipe", {"read /dev/stdin: input/output error"}},
      {"sched_getaffinity", {""}},  // one worker
      // The control group's CPU quota: a file that cannot be read sets none.
      {"openat cgroup", {""}},
      {"read cgroup", {""}},
      {"close cgroup", {""}},
      {"openat cpu.max", {""}},
      {"read cpu.max", {""}},
      {"close cpu.max", {""}},
      {"openat cpu.cfs_quota_us", {""}},
      {"read cpu.cfs_quota_us", {""}},
      {"close cpu.cfs_quota_us", {""}},
      {"openat cpu.cfs_period_us", {""}},
      {"read cpu.cfs_period_us", {""}},
      {"close cpu.cfs_period_us", {""}},
      {"mmap", {""}},            // fewer workers
      {"pthread_create", {""}},  // fewer workers
      {"madvise populate", {"mmap: cannot allocate memory"}},
      {"pread codes.txt", {"read codes.txt: input/output error"}, true},
      {"read pipe", {"read /dev/stdin: input/output error"}, true},
      {"writev answer", {"write {PATH}: input/output error"}, true},
      {"writev stdout", {""}},     // the dialogue is a courtesy
      {"fallocate answer", {""}},  // a hint: the writes find their blocks as they go
      {"ftruncate answer", {"write {PATH}: input/output error"}},
      {"close codes.txt", {"close codes.txt: input/output error"}},
      {"close pipe", {"close /dev/stdin: input/output error"}},
      // The last step.
      {"sync_file_range answer", {"write {PATH}: input/output error"}, true},
      {"fdatasync answer", {"write {PATH}: input/output error"}},
      {"linkat answer", {"open {PATH}: no space left on device"}},
      // The new answer looked at under its temporary name, once named and before it moves.
      {"fstatat answer", {"open {PATH}: permission denied"}},
      {"close answer.txt", {"write {PATH}: input/output error"}},  // closed once in place
      {"renameat2 exchange", {"remove {PATH}: input/output error"}},
      // The exchange's sync, before the earlier answer goes, and the removal's, after it.
      {"fsync directory", {"write {PATH}: input/output error", ""}},
      {"openat earlier answer", {""}},  // the earlier answer freed here
      {"unlinkat answer", {"remove {PATH}: device or resource busy"}},
      {"close answer", {""}},  // the earlier answer, already removed
      {"malloc", {kMemory}},
  };
  return pinned;
}

// Returns the outcomes pinned for a call of the kind logged as `call`, {PATH} filled in with
// `answerPath`, or nothing; `varies` is set from the row.
std::optional<std::vector<std::string>> PinnedOutcome(const std::string& call,
                                                      const std::string& answerPath, bool& varies) {
  for (const Pinned& pin : PinnedOutcomes()) {
    // "sigaction" stands for every look and handler that no row names.
    const bool named =
        call == pin.call ||
        (pin.call == "sigaction" && call.starts_with("sigaction ") && !call.ends_with(" ignore"));
    if (named) {
      std::vector<std::string> outcomes = pin.outcomes;
      for (std::string& outcome : outcomes) {
        if (const size_t at = outcome.find("{PATH}"); at != std::string::npos) {
          outcome.replace(at, 6, answerPath);
        }
      }
      varies = pin.varies;
      return outcomes;
    }
  }
  return std::nullopt;
}

TEST_F(FaultSweep, EveryCallFailingInTurnEndsAsTheTableOfErrorsSays) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  const std::string codes = Codes(60000);  // 720 KB: several chunks, several workers
  Prepare(codes);
  const std::string answerPath = Path("answer.txt").string();
  for (const Setting& setting : Settings(codes)) {
    SCOPED_TRACE(setting.name);
    const fs::path log = logs_ / "calls";
    fs::remove(log);
    RunAndCheck(Injected(setting, {"FAULT_LOG=" + log.string()}), "counting");
    const std::vector<std::string> calls = CallsIn(log);
    ASSERT_GT(calls.size(), 50u);
    // Each kind of call in turn, and each call of that kind: calls on the workers come in any
    // order from one run to the next, but every call of a kind ends a run the same way.
    std::map<std::string, int> counts;
    for (const std::string& call : calls) {
      ++counts[call];
    }
    for (const auto& [call, count] : counts) {
      for (int ordinal = 1; ordinal <= count; ordinal += static_cast<int>(kStride)) {
        const std::string what = call + " #" + std::to_string(ordinal);
        const Outcome outcome = RunAndCheck(
            Injected(setting, {"FAULT_CALLS=" + call, "FAULT_AT=" + std::to_string(ordinal)}),
            what);
        bool varies = false;
        const std::optional<std::vector<std::string>> pinned =
            PinnedOutcome(call, answerPath, varies);
        ASSERT_TRUE(pinned) << "no outcome pinned for " << what;
        const std::string message = outcome.status == 0 ? "" : LogMessage(outcome.err);
        const bool allowed = std::find(pinned->begin(), pinned->end(), message) != pinned->end() ||
                             (pinned->front() == kMemory &&
                              (message.empty() || message.ends_with("cannot allocate memory"))) ||
                             (varies && ordinal > 1 && message.empty());
        EXPECT_TRUE(allowed) << what << ": \"" << message << "\"";
      }
    }
  }
}

TEST_F(FaultSweep, TheAnswerAsItsOwnListSurvivesEveryFailure) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  const std::string list = Codes(20000);
  Prepare(list);  // the whole answer of the list, which the runs below take from answer.txt
  Invocation counting;
  counting.input = "answer.txt\n";
  const fs::path log = logs_ / "calls";
  counting.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_LOG=" + log.string()};
  RunAndCheck(counting, "counting", list);
  const std::vector<std::string> calls = CallsIn(log);
  ASSERT_GT(calls.size(), 20u);
  for (size_t at = 1; at <= calls.size(); at += kStride) {
    Invocation run = counting;
    run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_AT=" + std::to_string(at)};
    RunAndCheck(run, "call " + std::to_string(at) + ", " + calls[at - 1], list);
  }
}

TEST_F(FaultSweep, EveryCloseThatCanLoseDataIsReported) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(20000));
  Invocation counting;
  const fs::path log = logs_ / "calls";
  counting.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=close",
                          "FAULT_LOG=" + log.string()};
  RunAndCheck(counting, "counting");
  const size_t closes = CallsIn(log).size();
  std::vector<std::string> messages;
  for (size_t at = 1; at <= closes; ++at) {
    Invocation run;
    run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=close",
                       "FAULT_AT=" + std::to_string(at)};
    const Outcome outcome = RunAndCheck(run, "close " + std::to_string(at));
    messages.push_back(outcome.status == 0 ? "" : LogMessage(outcome.err));
  }
  // A close of the new answer may be where a file system says a write failed.
  for (const std::string& message :
       {"write " + Path("answer.txt").string() + ": input/output error",
        std::string("close codes.txt: input/output error")}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), message), messages.end()) << message;
  }
}

TEST_F(FaultSweep, EveryInterruptedCallIsMadeAgain) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  const std::string codes = Codes(60000);
  Prepare(codes);
  const std::string calls =
      "FAULT_CALLS=read:pread:writev:openat:flock:close:linkat:renameat2:unlinkat:fstatat:"
      "sync_file_range:fallocate:ftruncate:fdatasync:fsync";
  for (const Setting& setting : Settings(codes)) {
    SCOPED_TRACE(setting.name);
    for (int at = 1; at <= 40; at += static_cast<int>(kStride)) {
      const Outcome outcome =
          RunAndCheck(Injected(setting, {calls, "FAULT_ERRNO=" + std::to_string(EINTR),
                                         "FAULT_AT=" + std::to_string(at)}),
                      "interrupted call " + std::to_string(at));
      EXPECT_EQ(outcome.status, 0) << at << ": " << outcome.err;
    }
  }
}

TEST_F(FaultSweep, AFailedSyncIsAFailedWriteAndIsNeverMadeAgain) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  // 4.8 MB: the disk is started on the answer's first pages before the writing ends.
  Prepare(Codes(400000));
  const std::string failed = "write " + Path("answer.txt").string() + ": input/output error";
  struct Case {
    const char* name;
    std::optional<std::string> earlier;  // what stands at the path before the run
    const char* setting;
    // Where the file system renames only plainly, the earlier answer is gone with the rename:
    // a failed sync of the directory after it leaves the new answer in place.
    bool newAnswerStays = false;
    // The earlier answer, exchanged, is removed once the new one is in place and synced: the
    // last sync, of that removal, fails nothing.
    bool removes = false;
  };
  const Case cases[] = {
      {"an earlier answer", kEarlier, nullptr, false, true},
      {"nothing at the path", std::nullopt, nullptr},
      {"no unnamed files", kEarlier, "FAULT_NO_TMPFILE=1", false, true},
      {"no rename flags, nothing at the path", std::nullopt, "FAULT_NO_RENAME_FLAGS=1"},
      {"no rename flags, an earlier answer", kEarlier, "FAULT_NO_RENAME_FLAGS=1", true},
  };
  const fs::path log = logs_ / "syncs";
  for (const Case& c : cases) {
    const auto prepare = [&] {
      fs::remove_all(Path("answer.txt"));
      if (c.earlier) {
        Write("answer.txt", *c.earlier);
      }
      fs::remove(log);
      return Entries();
    };
    const auto run = [&](int at) {
      Invocation invocation;
      invocation.environment = {std::string("LD_PRELOAD=") + kInjection,
                                "FAULT_CALLS=sync_file_range:fdatasync:fsync",
                                "FAULT_LOG=" + log.string(), "FAULT_AT=" + std::to_string(at)};
      if (c.setting != nullptr) {
        invocation.environment.emplace_back(c.setting);
      }
      return Run(invocation);
    };
    prepare();
    ASSERT_EQ(run(0).status, 0);
    const std::vector<std::string> syncs = CallsIn(log);
    ASSERT_GE(syncs.size(), 3u) << c.name;  // the early start, the data, the directory
    for (size_t at = 1; at <= syncs.size(); ++at) {
      SCOPED_TRACE(std::string(c.name) + ", " + syncs[at - 1] + " failing");
      const std::vector<std::string> before = prepare();
      const Outcome outcome = run(static_cast<int>(at));
      // After a failed sync the pages it could not write may be gone: no sync is made again.
      EXPECT_EQ(CallsIn(log).size(), at);
      EXPECT_EQ(Entries(), before);
      if (c.removes && at == syncs.size()) {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(Answer(), whole_);
        continue;
      }
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(LogMessage(outcome.err), failed);
      const bool stays = c.newAnswerStays && syncs[at - 1] == "fsync directory";
      EXPECT_EQ(Answer(), stays ? whole_ : c.earlier);
    }
  }
}

TEST_F(FaultSweep, TheRoomReservedAheadIsAHintAndIsGivenBack) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  // 4.8 MB: the answer passes the few MiB after which its room is reserved ahead.
  Prepare(Codes(400000));
  const auto run = [&](const char* calls) {
    Invocation invocation;
    invocation.environment = {std::string("LD_PRELOAD=") + kInjection,
                              std::string("FAULT_CALLS=") + calls, "FAULT_AT=1"};
    return RunAndCheck(invocation, calls);
  };
  // Room that cannot be had is no failure; room that cannot be given back is a failed write,
  // since the answer would keep it.
  EXPECT_EQ(run("fallocate").status, 0);
  const Outcome cut = run("ftruncate");
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(LogMessage(cut.err), "write " + Path("answer.txt").string() + ": input/output error");
  // The room reserved past the end, 16 MiB, is not kept by the answer.
  ASSERT_EQ(run("none").status, 0);
  struct stat status {};
  ASSERT_EQ(::stat(Path("answer.txt").c_str(), &status), 0);
  EXPECT_LT(status.st_blocks * 512, status.st_size + (off_t{8} << 20));
}

// Returns the processes whose working directory is `directory`.
std::vector<std::string> ProcessesIn(const fs::path& directory) {
  std::vector<std::string> found;
  for (const auto& process : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(process.path() / "cwd", error) == directory) {
      found.push_back(process.path().filename().string());
    }
  }
  return found;
}

TEST_F(FaultSweep, TheProcessThatFreesAnEarlierAnswerHoldsNothingOfTheRuns) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  // An earlier answer large enough to be freed beside the run, slowly, with standard output and
  // error pipes that a caller's $(...) reads to their end. While the process frees it, nothing
  // else of the run's may be held: not the pipes, not the directory's lock, not the directory.
  // Also where the process cannot close what it does not need (close_range missing, as before
  // Linux 5.9).
  Prepare(Codes(20000));
  const std::string earlier(5 << 20, '7');
  const fs::path log = logs_ / "closes";
  for (const bool closeRangeFails : {false, true}) {
    SCOPED_TRACE(closeRangeFails ? "close_range failing" : "close_range working");
    Write("answer.txt", earlier);
    fs::remove(log);
    int out[2];
    int err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    Invocation run;
    run.stdoutDescriptor = out[1];
    run.stderrDescriptor = err[1];
    run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=close_range",
                       "FAULT_LOG=" + log.string(), "FAULT_SLOW_FREE=300"};
    if (closeRangeFails) {
      run.environment.insert(run.environment.end(),
                             {"FAULT_AT=1", "FAULT_ERRNO=" + std::to_string(ENOSYS)});
    }
    const Outcome outcome = Run(run);
    close(out[1]);
    close(err[1]);
    const std::vector<std::string> holders = ProcessesIn(directory_);
    pollfd ends[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    ASSERT_EQ(poll(ends, 2, 0), 2);
    const int directory = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(flock(directory, LOCK_EX | LOCK_NB), 0) << "the directory's lock is held";
    close(directory);
    EXPECT_TRUE(holders.empty()) << holders.front() << " works in the directory";
    for (const pollfd& end : ends) {
      EXPECT_NE(end.revents & POLLHUP, 0) << "a pipe of the run is still open";
      close(end.fd);
    }
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(ReadFile(Path("answer.txt")) == whole_);
    EXPECT_FALSE(CallsIn(log).empty()) << "the earlier answer was not freed beside the run";
  }
}

TEST_F(FaultSweep, ADanglingLinkThatChangesDuringTheRunNeverLeadsTheAnswerAway) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  // The link stands when the run looks, and changes while the run reads: the answer takes the
  // path itself, and nothing is made where the link led.
  Prepare(Codes(2000));
  // Another link to the same place is another link all the same.
  const char* const plants[] = {"file", "nothing", "symlink:other.txt", "symlink:elsewhere.txt",
                                "directory"};
  for (const bool unnamedFiles : {true, false}) {
    for (const char* plant : plants) {
      SCOPED_TRACE(std::string(plant) + (unnamedFiles ? "" : ", no unnamed files"));
      fs::remove_all(Path("answer.txt"));
      fs::create_symlink("elsewhere.txt", Path("answer.txt"));
      Invocation run;
      run.environment = {std::string("LD_PRELOAD=") + kInjection,
                         std::string("FAULT_PLANT=") + plant};
      if (!unnamedFiles) {
        run.environment.push_back("FAULT_NO_TMPFILE=1");
      }
      const Outcome outcome = Run(run);
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("answer.txt"))));
      EXPECT_TRUE(ReadFile(Path("answer.txt")) == whole_);
      const std::vector<std::string> names = {"answer.txt", "codes.txt"};
      EXPECT_EQ(Entries(), names);
    }
  }
}

TEST_F(FaultSweep, TheLastStepsRareWaysStillEndInTheRule) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(60000));  // several chunks, on workers that must not take a signal either
  const std::string answerPath = Path("answer.txt").string();
  Write("decoy.txt", "decoy\n");
  // Names made from a random source that gives the same bytes every time: the first is taken.
  const std::string planted = ".answer.txt.aaaaaaaaaaaa";
  struct Case {
    std::string name;
    std::vector<std::string> environment;
    bool earlier;  // an earlier answer stands at the path
    int status;    // how the run ends; minus a signal
    std::string message;
    bool replacesName = false;      // another program leaves a link under a temporary name
    std::vector<int> ignored = {};  // signals the run is started with ignored
  };
  const std::string replace = "FAULT_REPLACE_TEMPORARY=" + Path("decoy.txt").string();
  const std::string stale = "open " + answerPath + ": stale file handle";
  const Case cases[] = {
      // Another program puts a link under the new answer's temporary name once it has one: the
      // link is never taken for the answer, and the earlier answer stays.
      {"the temporary name replaced", {replace}, true, 1, stale, true},
      {"the temporary name replaced, named", {replace, "FAULT_NO_TMPFILE=1"}, true, 1, stale, true},
      {"the temporary name replaced, nothing at the path", {replace}, false, 1, stale, true},
      // The C library's own two signals, which it leaves out of every set: held over the last
      // step, and from the making of a named new answer, which no handler could remove.
      {"signal 32 at the naming", {"FAULT_RAISE=linkat answer", "FAULT_SIGNAL=32"}, true, 0, ""},
      {"signal 33 at the naming", {"FAULT_RAISE=linkat answer", "FAULT_SIGNAL=33"}, true, 0, ""},
      {"signal 32 as the list opens, named",
       {"FAULT_RAISE=openat codes.txt", "FAULT_SIGNAL=32", "FAULT_NO_TMPFILE=1"},
       true,
       0,
       ""},
      // A signal the run was started with ignored stays ignored, a named new answer's too.
      {"SIGHUP ignored, named",
       {"FAULT_RAISE=openat codes.txt", "FAULT_SIGNAL=1", "FAULT_NO_TMPFILE=1"},
       true,
       0,
       "",
       false,
       {SIGHUP}},
      // A name of the run's taken by another: never written into, never removed.
      {"a taken name, unnamed",
       {"FAULT_RANDOM=fixed"},
       true,
       1,
       "open " + answerPath + ": file exists"},
      {"a taken name, named",
       {"FAULT_RANDOM=fixed", "FAULT_NO_TMPFILE=1"},
       true,
       1,
       "open " + answerPath + ": file exists"},
      // A signal at the naming: held until the answer has its place; a named new answer is
      // removed by the signal's handler.
      {"a signal at the naming", {"FAULT_RAISE=linkat answer"}, true, 0, ""},
      {"a signal at the making, named",
       {"FAULT_RAISE=openat new answer named", "FAULT_NO_TMPFILE=1"},
       true,
       -SIGTERM,
       ""},
      // A /proc that links another file than the new answer.
      {"another file linked, beside",
       {"FAULT_LINK_OTHER=" + Path("decoy.txt").string()},
       true,
       1,
       "open " + answerPath + ": stale file handle"},
      {"another file linked, at the path",
       {"FAULT_LINK_OTHER=" + Path("decoy.txt").string()},
       false,
       1,
       "open " + answerPath + ": stale file handle"},
      // The new answer removed by another program right after the exchange: the earlier
      // answer, now under the temporary name, goes back alone.
      {"the path emptied after the exchange",
       {"FAULT_EMPTY_AFTER_EXCHANGE=1"},
       true,
       1,
       "open " + answerPath + ": no such file or directory"},
      // No unnamed files, no rename flags, no hard links: a plain rename still makes an answer.
      {"no links, nothing there",
       {"FAULT_NO_TMPFILE=1", "FAULT_NO_RENAME_FLAGS=1", "FAULT_NO_LINKS=1"},
       false,
       0,
       ""},
      {"no links, an earlier answer",
       {"FAULT_NO_TMPFILE=1", "FAULT_NO_RENAME_FLAGS=1", "FAULT_NO_LINKS=1"},
       true,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("answer.txt"));
    if (c.earlier) {
      Write("answer.txt", kEarlier);
    }
    Write(planted, "planted\n");
    const std::vector<std::string> before = Entries();
    Invocation run;
    run.environment = c.environment;
    run.environment.push_back(std::string("LD_PRELOAD=") + kInjection);
    run.ignoredSignals = c.ignored;
    const Outcome outcome = Run(run);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (c.replacesName) {
      // The other program's link stays where it put it, leading where it led.
      size_t links = 0;
      for (const std::string& name : Entries()) {
        if (name.starts_with(".answer.txt.") && name != planted) {
          EXPECT_EQ(fs::read_symlink(Path(name)), Path("decoy.txt")) << name;
          fs::remove(Path(name));
          ++links;
        }
      }
      EXPECT_EQ(links, 1u);
    }
    EXPECT_EQ(ReadFile(Path(planted)), "planted\n");
    EXPECT_EQ(ReadFile(Path("decoy.txt")), "decoy\n");
    EXPECT_EQ(fs::hard_link_count(Path("decoy.txt")), 1u);
    if (c.status == 0) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_TRUE(ReadFile(Path("answer.txt")) == whole_);
      std::vector<std::string> after = before;
      if (!c.earlier) {
        after.insert(std::lower_bound(after.begin(), after.end(), "answer.txt"), "answer.txt");
      }
      EXPECT_EQ(Entries(), after);
    } else {
      if (c.status == 1) {
        EXPECT_EQ(LogMessage(outcome.err), c.message);
      }
      EXPECT_EQ(Answer(), c.earlier ? std::optional<std::string>(kEarlier) : std::nullopt);
      EXPECT_EQ(Entries(), before);
    }
    fs::remove(Path(planted));
  }
}

TEST_F(FaultSweep, AnEmptyDirectoryAtThePathComesBackAsItWasWhateverFails) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  // Each call of the last step failing in turn, with an empty directory at the path that is
  // not the run's own: it stays, or comes back, with its mode, its owner and its times.
  Prepare(Codes(2000));
  const fs::path log = logs_ / "calls";
  const std::string calls =
      "FAULT_CALLS=renameat2:fsync:close:unlinkat:linkat:fstatat:ioctl:fdopendir:readdir";
  // Where the file system cannot exchange, a directory removed first comes back new; where it
  // cannot even come back, the run says why, and nothing else is left.
  struct Setting {
    bool exchanges;
    bool restoreFails;
  };
  for (const Setting setting :
       {Setting{true, false}, Setting{false, false}, Setting{false, true}}) {
    // Copies the lambdas below can take: a structured binding is not a variable they may.
    const bool exchanges = setting.exchanges;
    const bool restoreFails = setting.restoreFails;
    SCOPED_TRACE(std::string(exchanges ? "exchanges" : "renames only plainly") +
                 (restoreFails ? ", no directory can be made" : ""));
    const auto prepare = [&] {
      fs::remove_all(Path("answer.txt"));
      fs::create_directory(Path("answer.txt"));
      fs::permissions(Path("answer.txt"), fs::perms(0751));
      const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, Path("answer.txt").c_str(), past, 0), 0);
      if (RunningAsRoot()) {
        EXPECT_EQ(chown(Path("answer.txt").c_str(), 61234, 61234), 0);
      }
      struct stat status {};
      EXPECT_EQ(stat(Path("answer.txt").c_str(), &status), 0);
      return status;
    };
    const auto invocation = [&](const std::string& at) {
      Invocation run;
      run.environment = {std::string("LD_PRELOAD=") + kInjection, calls, "FAULT_AT=" + at,
                         "FAULT_LOG=" + log.string()};
      if (!exchanges) {
        run.environment.push_back("FAULT_NO_RENAME_FLAGS=1");
      }
      if (restoreFails) {
        run.environment.push_back("FAULT_ALSO=mkdirat");
      }
      return run;
    };
    prepare();
    fs::remove(log);
    ASSERT_EQ(Run(invocation("0")).status, 0);
    const size_t count = CallsIn(log).size();
    for (size_t at = 1; at <= count; ++at) {
      const struct stat before = prepare();
      const std::vector<std::string> entries = Entries();
      const Outcome outcome = Run(invocation(std::to_string(at)));
      if (outcome.status == 0) {
        EXPECT_TRUE(ReadFile(Path("answer.txt")) == whole_) << at;
        continue;
      }
      SCOPED_TRACE("call " + std::to_string(at) + ": " + LogMessage(outcome.err));
      EXPECT_EQ(outcome.status, 1);
      if (restoreFails && !fs::exists(fs::symlink_status(Path("answer.txt")))) {
        EXPECT_EQ(LogMessage(outcome.err),
                  "remove " + Path("answer.txt").string() + ": no space left on device");
        std::vector<std::string> without = entries;
        std::erase(without, "answer.txt");
        EXPECT_EQ(Entries(), without);
        continue;
      }
      EXPECT_EQ(Entries(), entries);
      struct stat after {};
      ASSERT_EQ(lstat(Path("answer.txt").c_str(), &after), 0);
      EXPECT_TRUE(S_ISDIR(after.st_mode));
      EXPECT_EQ(after.st_mode, before.st_mode);
      if (exchanges) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      }
    }
  }
}

// A control group of the test's own with a CPU quota, in whichever hierarchy the machine has;
// removed with the scope.
class LimitedGroup {
 public:
  explicit LimitedGroup(int cpus) {
    const std::string name = "checkdigit-test-" + std::to_string(getpid());
    const std::string quota = std::to_string(cpus * 100000);
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
      directory_ = fs::path("/sys/fs/cgroup") / name;
      std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+cpu";
      std::error_code error;
      made_ = fs::create_directory(directory_, error) &&
              (std::ofstream(directory_ / "cpu.max") << quota << " 100000").good();
    } else if (fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us")) {
      directory_ = fs::path("/sys/fs/cgroup/cpu") / name;
      std::error_code error;
      made_ = fs::create_directory(directory_, error) &&
              (std::ofstream(directory_ / "cpu.cfs_period_us") << "100000").good() &&
              (std::ofstream(directory_ / "cpu.cfs_quota_us") << quota).good();
    }
    made_ = made_ && fs::exists(directory_ / "cgroup.procs");
  }
  ~LimitedGroup() {
    // A process the run left to free an earlier answer may be in it a moment longer.
    for (int attempt = 0; attempt < 200 && !directory_.empty() && fs::exists(directory_);
         ++attempt) {
      if (rmdir(directory_.c_str()) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  LimitedGroup(const LimitedGroup&) = delete;
  LimitedGroup& operator=(const LimitedGroup&) = delete;

  bool made() const { return made_; }
  std::string procs() const { return (directory_ / "cgroup.procs").string(); }

 private:
  fs::path directory_;
  bool made_ = false;
};

TEST_F(FaultSweep, TheWorkersAreNoMoreThanTheControlGroupsQuotaAllows) {
  if (kInjection == nullptr || !RunningAsRoot() || kEmulator != nullptr) {
    GTEST_SKIP() << "needs the fault injection library, root to make a control group, and no "
                    "emulator, whose threads are not the program's";
  }
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) {
    GTEST_SKIP() << "needs 3 CPUs, to tell a quota of 2 from the machine's own";
  }
  const LimitedGroup group(2);
  if (!group.made()) {
    GTEST_SKIP() << "the machine lets no control group with a CPU quota be made here";
  }
  Prepare(Codes(60000));  // several chunks, for which more workers would pay
  const fs::path log = logs_ / "threads";
  Invocation run;
  run.program = "/bin/sh";
  run.arguments = {"-c", "echo $$ >" + group.procs() + " && exec " + ProgramCommand()};
  run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=pthread_create",
                     "FAULT_LOG=" + log.string()};
  const Outcome outcome = RunAndCheck(run, "in a group of 2 CPUs");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(CallsIn(log).size(), 2u);
}

TEST_F(FaultSweep, AFailedWriteIsTheLastWriteAndMemoryForOneSlotIsEnough) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  // 6 MB, dozens of writes of the answer: after one fails, the rest of the list is only checked.
  Prepare(Codes(500000));
  const fs::path log = logs_ / "calls";
  Invocation run;
  run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=writev answer",
                     "FAULT_AT=1", "FAULT_LOG=" + log.string()};
  Outcome outcome = RunAndCheck(run, "the first write failing");
  EXPECT_EQ(LogMessage(outcome.err),
            "write " + Path("answer.txt").string() + ": input/output error");
  EXPECT_EQ(CallsIn(log).size(), 1u) << "writes went on after one failed";
  // No memory for the workers at all ends the run with one line.
  fs::remove(log);
  run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=mmap",
                     "FAULT_UNTIL=1000"};
  outcome = RunAndCheck(run, "no memory at all");
  EXPECT_EQ(LogMessage(outcome.err), "mmap: cannot allocate memory");
  // Memory for one worker with one answer slot is enough: a chunk with the longest line past
  // it, and its answer, twice that, in 1 MiB.
  const size_t oneSlot = 3 * (kChunkBytes + kMaxLineBytes) + (64 << 10);
  ASSERT_EQ(oneSlot, size_t{1} << 20);
  run.environment = {std::string("LD_PRELOAD=") + kInjection,
                     "FAULT_MMAP_MOST=" + std::to_string(oneSlot)};
  outcome = RunAndCheck(run, "memory for one slot only");
  EXPECT_EQ(outcome.status, 0) << outcome.err;
}

TEST_F(FaultSweep, ADirectoryAtThePathThatCannotBeReadIsNeverMoved) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(10));
  fs::remove(Path("answer.txt"));
  fs::create_directory(Path("answer.txt"));
  Write("answer.txt/kept", "kept\n");
  struct stat before {};
  ASSERT_EQ(lstat(Path("answer.txt").c_str(), &before), 0);
  Invocation run;
  run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=readdir", "FAULT_AT=1"};
  const Outcome outcome = Run(run);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(LogMessage(outcome.err),
            "remove " + Path("answer.txt").string() + ": input/output error");
  struct stat after {};
  ASSERT_EQ(lstat(Path("answer.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(ReadFile(Path("answer.txt/kept")), "kept\n");
}

TEST_F(FaultSweep, AFailedCloseOfTheListComesBeforeABadLine) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(10));
  Write("codes.txt", Codes(10) + "A\n");
  Invocation run;
  run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=close codes.txt",
                     "FAULT_AT=1"};
  const Outcome outcome = RunAndCheck(run, "the list's close failing");
  EXPECT_EQ(LogMessage(outcome.err), "close codes.txt: input/output error");
}

TEST_F(FaultSweep, StandardStreamsHeldOnDevNullOrTheRunSaysWhy) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  // A closed standard output is held on /dev/null: with standard input open, /dev/null opens at
  // 1; with it closed too, at 0, and is moved to 1.
  Prepare(Codes(10));
  using Stream = Invocation::Stream;
  struct Case {
    const char* name;
    Stream stdinStream;
    std::string calls;
    std::string message;
  };
  const Case cases[] = {
      {"open", Stream::kFile, "openat null", "open /dev/null: too many open files"},
      {"dup2", Stream::kClosed, "dup2", "dup2 /dev/null: too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation run;
    run.stdinStream = c.stdinStream;
    run.stdoutStream = Stream::kClosed;
    run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_CALLS=" + c.calls,
                       "FAULT_AT=1"};
    const Outcome outcome = RunAndCheck(run, c.name);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LogMessage(outcome.err), c.message);
  }
}

TEST_F(FaultSweep, ShortWritesStillWriteTheWholeAnswer) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(60000));
  // Writes cut short inside a piece and across pieces, in few enough calls for the emulator.
  for (const int most : {4093, 100003}) {
    Invocation run;
    run.environment = {std::string("LD_PRELOAD=") + kInjection,
                       "FAULT_SHORT_WRITES=" + std::to_string(most)};
    const Outcome outcome = RunAndCheck(run, "at most " + std::to_string(most) + " bytes a write");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
}

TEST_F(FaultSweep, ResourceLimitsEndInTheRule) {
  if (!RunningAsRoot() || kSanitized || kEmulator != nullptr) {
    GTEST_SKIP() << "needs root to count processes under a user of their own, and a build "
                    "without sanitizers that runs without an emulator, whose own memory and "
                    "threads the limits would govern";
  }
  struct Range {
    const char* name;
    int resource;
    std::vector<long long> values;
    long long completesFrom;  // from this value on, the run must complete
  };
  const auto steps = [](long long from, long long to, long long step) {
    std::vector<long long> values;
    for (long long value = from; value <= to; value += step) {
      values.push_back(value);
    }
    return values;
  };
  const Range ranges[] = {
      // Threads that will not start leave the work to those that did, down to the caller.
      {"processes", RLIMIT_NPROC, steps(1, 12, 1), 1},
      // Below about 40 MiB the loader cannot map the program's libraries.
      {"address space", RLIMIT_AS, steps(32 << 20, 160 << 20, 4 << 20), 44 << 20},
      {"data", RLIMIT_DATA, steps(0, 24 << 20, 256 << 10), 4 << 20},
      {"descriptors", RLIMIT_NOFILE, steps(0, 12, 1), 6},
      // Below about 20 KiB the system's loader itself cannot always start a program.
      {"stack", RLIMIT_STACK, steps(20 << 10, 64 << 10, 4 << 10), 20 << 10},
  };
  // 6 MB, dozens of chunks and the workers that pay for them; and one line, one chunk.
  for (const int lines : {500000, 1}) {
    Prepare(Codes(lines));
    for (const Range& range : ranges) {
      for (const long long value : range.values) {
        RunUnder(range.resource, value, range.completesFrom,
                 std::string(range.name) + " " + std::to_string(value) + ", " +
                     std::to_string(lines) + " lines");
      }
    }
  }
}

TEST_F(FaultSweep, NothingPlantedWhileTheRunReadsIsFollowedOrWrittenInto) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(20000));
  struct Case {
    std::string plant;
    std::string message;  // how the run ends: empty for a complete run
  };
  const Case cases[] = {
      {"symlink:target.txt", ""},
      {"symlink:elsewhere.txt", ""},  // a dangling link: never followed once the run has looked
      {"symlink:answer.txt", ""},     // a loop
      {"fifo", ""},
      {"directory", ""},
      {"file", ""},
      {"full-directory", "remove " + Path("answer.txt").string() + ": directory not empty"},
  };
  for (const bool unnamedFiles : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.plant + (unnamedFiles ? "" : ", no unnamed files"));
      Write("target.txt", "kept\n");
      fs::remove(Path("elsewhere.txt"));
      fs::remove_all(Path("answer.txt"));
      Invocation run;
      run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_PLANT=" + c.plant};
      if (!unnamedFiles) {
        run.environment.push_back("FAULT_NO_TMPFILE=1");
      }
      const Outcome outcome = Run(run);
      EXPECT_EQ(ReadFile(Path("target.txt")), "kept\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(Path("elsewhere.txt"))));
      const std::vector<std::string> names = {"answer.txt", "codes.txt", "target.txt"};
      EXPECT_EQ(Entries(), names);
      if (c.message.empty()) {
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("answer.txt"))));
        EXPECT_TRUE(ReadFile(Path("answer.txt")) == whole_);
      } else {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(LogMessage(outcome.err), c.message);
        EXPECT_TRUE(fs::is_directory(Path("answer.txt/kept")));
      }
    }
  }
}

TEST_F(FaultSweep, ADanglingLinksTargetIsTakenOnlyWhileNothingStandsThere) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  // The link stands when the run looks, and its target appears while the run reads: the run
  // creates the target, as opening the path would, but never replaces what appeared there.
  Prepare(Codes(2000));
  for (const bool unnamedFiles : {true, false}) {
    SCOPED_TRACE(unnamedFiles ? "unnamed files" : "no unnamed files");
    fs::remove(Path("answer.txt"));
    fs::remove(Path("elsewhere.txt"));
    fs::create_symlink("elsewhere.txt", Path("answer.txt"));
    Invocation run;
    run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_PLANT=file:elsewhere.txt"};
    if (!unnamedFiles) {
      run.environment.push_back("FAULT_NO_TMPFILE=1");
    }
    const Outcome outcome = Run(run);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LogMessage(outcome.err), "open " + Path("answer.txt").string() + ": file exists");
    EXPECT_EQ(ReadFile(Path("elsewhere.txt")), "planted\n");
    EXPECT_TRUE(fs::is_symlink(Path("answer.txt")));
    const std::vector<std::string> names = {"answer.txt", "codes.txt", "elsewhere.txt"};
    EXPECT_EQ(Entries(), names);
  }
}

TEST_F(FaultSweep, AKilledRunLeavesTheEarlierAnswerOrTheWholeNewOne) {
  // A run killed at moments spread over its length, with signals the run may hold or take up,
  // and SIGKILL, which it may not. A SIGKILL may fall in the few microseconds between the new
  // answer's naming and its taking the path, and a run without unnamed files holds a named one
  // throughout: either may leave a temporary file of the run's, and nothing else.
  const std::string whole = Prepare(Codes(300000));  // 3.6 MB, a few milliseconds a run
  const auto clean = std::chrono::steady_clock::now();
  const Outcome timed = Run({});
  ASSERT_EQ(timed.status, 0);
  const auto runMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - clean)
                             .count();
  const int moments = Rounds(32);
  for (const bool unnamedFiles : {true, false}) {
    if (!unnamedFiles && kInjection == nullptr) {
      continue;
    }
    for (int moment = 0; moment < moments; ++moment) {
      // SIGTERM, which the run may take up; 32 and 33, the C library's own, which it leaves out
      // of every set, and which end a process like any other; and SIGKILL.
      const int signals[] = {SIGKILL, SIGTERM, 32, 33};
      const int signal = signals[moment % 4];
      SCOPED_TRACE("moment " + std::to_string(moment) + ", signal " + std::to_string(signal) +
                   (unnamedFiles ? "" : ", no unnamed files"));
      Write("answer.txt", kEarlier);
      Invocation run;
      run.directory = directory_;
      run.input = "codes.txt\n";
      if (!unnamedFiles) {
        run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_NO_TMPFILE=1"};
      }
      Running running = StartProgram(run);
      std::this_thread::sleep_for(std::chrono::microseconds(runMicros * moment / moments));
      kill(running.pid, signal);
      const Outcome outcome = FinishProgram(running);
      EXPECT_TRUE(outcome.status == 0 || outcome.status == -signal) << outcome.status;
      const std::string answer = ReadFile(Path("answer.txt"));
      EXPECT_TRUE(answer == kEarlier || answer == whole) << answer.size() << " bytes";
      if (outcome.status == 0) {
        EXPECT_TRUE(answer == whole);
      }
      for (const std::string& name : Entries()) {
        if (name == "answer.txt" || name == "codes.txt") {
          continue;
        }
        EXPECT_EQ(signal, SIGKILL) << name << " left by a run that could remove it";
        EXPECT_TRUE(name.starts_with(".answer.txt.")) << name;
        const std::string left = ReadFile(Path(name));
        EXPECT_TRUE(left.size() <= whole.size() || left == kEarlier) << name;
        fs::remove(Path(name));
      }
    }
  }
}

// Stops a thread and waits for it however the scope ends, a failed assertion included.
struct StopsOnExit {
  std::atomic<bool>& running;
  std::thread& thread;
  ~StopsOnExit() {
    running = false;
    thread.join();
  }
};

// The lines of `answer`, each with its digit checked, joined again as the list they came from;
// nothing when a line's digit is wrong or the answer does not end in a line feed.
std::optional<std::string> ListOf(const std::string& answer) {
  std::string list;
  for (size_t start = 0; start < answer.size();) {
    const size_t feed = answer.find('\n', start);
    if (feed == std::string::npos || feed == start) {
      return std::nullopt;
    }
    const std::string line = answer.substr(start, feed - start - 1);
    const Result<int> digit = CheckDigit(line);
    if (digit.failure || answer[feed - 1] != '0' + digit.value) {
      return std::nullopt;
    }
    list += line + "\n";
    start = feed + 1;
  }
  return list;
}

TEST_F(FaultSweep, AListEditedWhileItIsReadGivesTheAnswerOfTheBytesRead) {
  // Another program rewrites the line feeds around chunk edges in place, each alternately
  // ending a line and joining two, so that every state of the file is a valid list; an answer
  // may come from any mix of them, but each of its lines must be a line of the list as it was
  // read, whole, once, and in its place.
  const std::string codes = Codes(kSanitized || kEmulator != nullptr ? 100000 : 400000);
  const auto clean = std::chrono::steady_clock::now();
  Prepare(codes);
  // Pauses between bursts of up to a run, as long as runs take here, an emulator's included.
  const auto runMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - clean)
                             .count();
  std::vector<bool> place(codes.size());
  std::vector<size_t> places;
  for (size_t edge = kChunkBytes; edge < codes.size(); edge += kChunkBytes) {
    for (const size_t near : {edge - 1, edge, edge + 12}) {
      places.push_back(codes.rfind('\n', near));
      place[places.back()] = true;
    }
  }
  const auto fits = [&](const std::string& list) {
    if (list.size() > codes.size()) {
      return false;
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] != codes[i] && !(place[i] && (list[i] == '\n' || list[i] == '5'))) {
        return false;
      }
    }
    return true;
  };
  // In bursts of rewriting every place as fast as it can, with pauses of about a run between
  // them, so that some runs meet the list changing under their reading and some read it still.
  std::atomic<bool> editing = true;
  std::thread editor([&] {
    const int file = open(Path("codes.txt").c_str(), O_WRONLY | O_CLOEXEC);
    std::mt19937 random(11);
    for (size_t round = 0; editing; ++round) {
      const auto burst = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
      while (std::chrono::steady_clock::now() < burst) {
        for (const size_t at : places) {
          const char byte = (round + at + random() % 2) % 2 == 0 ? '5' : '\n';
          EXPECT_EQ(pwrite(file, &byte, 1, static_cast<off_t>(at)), 1);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (runMicros + 1)));
    }
    close(file);
  });
  const StopsOnExit stopping{editing, editor};
  for (int round = 0; round < Rounds(32); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Write("answer.txt", kEarlier);
    const Outcome outcome = Run({});
    const std::string now = ReadFile(Path("answer.txt"));
    if (outcome.status == 0) {
      const std::optional<std::string> list = ListOf(now);
      EXPECT_EQ(outcome.err, "");
      ASSERT_TRUE(list && list->size() == codes.size() && fits(*list)) << now.size() << " bytes";
      continue;
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LogMessage(outcome.err), "read codes.txt: file changed while it was read");
    ASSERT_TRUE(now == kEarlier) << now.size() << " bytes";
  }
}

}  // namespace
