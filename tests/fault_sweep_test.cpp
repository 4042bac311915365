// Every way a run can fail, tried in turn: each call the program makes into the system or the
// allocator failing once, each resource limit over a range, a list edited while it is read, and
// something planted at the answer path. Whatever happens, a run ends in one of three ways: exit
// 0 with the whole answer; exit 1 with one stamped line and the earlier answer byte for byte,
// when it failed before removing it; or exit 1 with one stamped line and a prefix of the answer
// (none at all when the new file could not be created), when it failed after.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check_digit.h"
#include "run_program.h"

namespace fs = std::filesystem;

namespace {

// Returns `count` 11-digit codes, one a line.
std::string Codes(int count) {
  std::string codes;
  for (int i = 0; i < count; ++i) {
    codes += std::to_string(10000000000LL + i * 7919LL) + "\n";
  }
  return codes;
}

class FaultSweep : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/checkdigit-sweep-XXXXXX";
    directory_ = mkdtemp(name);
    fs::permissions(directory_, fs::perms::all);
  }

  void TearDown() override { fs::remove_all(directory_); }

  fs::path Path(const std::string& name) const { return directory_ / name; }

  void Write(const std::string& name, const std::string& bytes) const {
    fs::remove_all(Path(name));
    std::ofstream(Path(name), std::ios::binary) << bytes;
    fs::permissions(Path(name), fs::perms::all);
  }

  // What stands at the answer path; anything but a regular file is never opened, since a FIFO
  // there would hold the test.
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
    run.input = "codes.txt\n";
    return RunProgram(run);
  }

  // Runs with an earlier answer in place and checks what the run left against the rule.
  Outcome RunAndCheck(Invocation run, const std::string& what) {
    Write("answer.txt", kEarlier);
    const Outcome outcome = Run(std::move(run));
    EXPECT_TRUE(KeptTheRule(outcome)) << what;
    return outcome;
  }

  testing::AssertionResult KeptTheRule(const Outcome& outcome) const {
    const std::optional<std::string> answer = Answer();
    const std::string answerPath = Path("answer.txt").string();
    if (outcome.status == 0) {
      if (outcome.err.empty() && answer == whole_) {
        return testing::AssertionSuccess();
      }
      return testing::AssertionFailure()
             << "exit 0 with \"" << outcome.err << "\" and " << answer.value_or("no answer").size()
             << " bytes of answer, not " << whole_.size();
    }
    // The dynamic loader could not map the program's libraries: it never started.
    if (outcome.status == 127 &&
        outcome.err.find("error while loading shared libraries") != std::string::npos &&
        answer == kEarlier) {
      return testing::AssertionSuccess();
    }
    const std::string message = LogMessage(outcome.err);
    if (outcome.status != 1 || message.starts_with("<not a log line")) {
      return testing::AssertionFailure() << "status " << outcome.status << ", " << message;
    }
    if (answer == kEarlier || (answer && whole_.starts_with(*answer)) ||
        (!answer && message.starts_with("open " + answerPath + ": "))) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << message << ", and " << answer.value_or("no answer").size()
                                       << " bytes of answer that are neither the earlier one"
                                       << " nor a prefix of the new";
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
  std::string whole_;
};

#ifdef CHECKDIGIT_FAULT_INJECTION
constexpr const char* kInjection = CHECKDIGIT_FAULT_INJECTION;
#else
constexpr const char* kInjection = nullptr;
#endif

TEST_F(FaultSweep, EveryCallFailingInTurnEndsInTheRule) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(130000));  // 1.5 MB: several chunks, so that several workers start
  for (const auto stdinStream : {Invocation::Stream::kFile, Invocation::Stream::kPipe}) {
    Invocation counting;
    counting.stdinStream = stdinStream;
    counting.environment = {std::string("LD_PRELOAD=") + kInjection,
                            "FAULT_LOG=" + Path("calls").string()};
    fs::remove(Path("calls"));
    RunAndCheck(counting, "counting");
    std::vector<std::string> calls;
    {
      std::ifstream in(Path("calls"));
      for (std::string call; std::getline(in, call);) {
        calls.push_back(call);
      }
    }
    ASSERT_GT(calls.size(), 50u);
    for (size_t at = 1; at <= calls.size() + 5; ++at) {
      Invocation run;
      run.stdinStream = stdinStream;
      run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_AT=" + std::to_string(at)};
      RunAndCheck(run, "call " + std::to_string(at) + ", " +
                           (at <= calls.size() ? calls[at - 1] : std::string("past the end")));
    }
  }
}

TEST_F(FaultSweep, EveryInterruptedCallIsMadeAgain) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(130000));
  const std::string calls = "FAULT_CALLS=read:pread:writev:open:flock:close";
  for (const auto stdinStream : {Invocation::Stream::kFile, Invocation::Stream::kPipe}) {
    for (int at = 1; at <= 60; ++at) {
      Invocation run;
      run.stdinStream = stdinStream;
      run.environment = {std::string("LD_PRELOAD=") + kInjection, calls,
                         "FAULT_ERRNO=" + std::to_string(EINTR), "FAULT_AT=" + std::to_string(at)};
      const Outcome outcome = RunAndCheck(run, "interrupted call " + std::to_string(at));
      EXPECT_EQ(outcome.status, 0) << at << ": " << outcome.err;
    }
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
      {"stack",
       RLIMIT_STACK,
       {16 << 10, 32 << 10, 64 << 10, 256 << 10, 1 << 20, 8 << 20},
       16 << 10},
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

TEST_F(FaultSweep, NothingPlantedAtTheAnswerPathIsFollowedOrWrittenInto) {
  if (kInjection == nullptr) {
    GTEST_SKIP() << "needs the fault injection library, which sanitizer builds do not have";
  }
  Prepare(Codes(20000));
  for (const std::string plant :
       {"symlink:target.txt", "symlink:elsewhere.txt", "fifo", "directory", "file"}) {
    SCOPED_TRACE(plant);
    Write("target.txt", "kept\n");
    fs::remove(Path("elsewhere.txt"));
    fs::remove_all(Path("answer.txt"));
    Invocation run;
    run.environment = {std::string("LD_PRELOAD=") + kInjection, "FAULT_PLANT=" + plant};
    const Outcome outcome = RunAndCheck(run, plant);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("answer.txt"))));
    EXPECT_EQ(ReadFile(Path("target.txt")), "kept\n");
    EXPECT_FALSE(fs::exists(Path("elsewhere.txt")));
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

TEST_F(FaultSweep, AListEditedWhileItIsReadGivesTheAnswerOfTheBytesChecked) {
  // Another program rewrites the line feeds around chunk edges in place, each alternately
  // ending a line and joining two, so that every state of the file is a valid list; an answer
  // may come from any mix of them, but each of its lines must be a line of the list as it was
  // checked, whole, once, and in its place.
  const std::string codes = Codes(700000);  // 8.4 MB, dozens of chunks
  const auto clean = std::chrono::steady_clock::now();
  const std::string answer = Prepare(codes);
  // Pauses between bursts of up to a run, as long as runs take here, an emulator's included.
  const auto runMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - clean)
                             .count();
  std::vector<bool> place(codes.size());
  std::vector<size_t> places;
  for (size_t edge = 256 << 10; edge < codes.size(); edge += 256 << 10) {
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
  int completed = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Write("answer.txt", kEarlier);
    const Outcome outcome = Run({});
    const std::string now = ReadFile(Path("answer.txt"));
    const std::optional<std::string> list = ListOf(now);
    if (outcome.status == 0) {
      ++completed;
      EXPECT_EQ(outcome.err, "");
      ASSERT_TRUE(list && list->size() == codes.size() && fits(*list)) << now.size() << " bytes";
      continue;
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LogMessage(outcome.err), "read codes.txt: file changed while it was read");
    ASSERT_TRUE(now == kEarlier || (list && fits(*list))) << now.size() << " bytes";
  }
  RecordProperty("completedRuns", completed);
  EXPECT_GT(completed, 0);
}

}  // namespace
