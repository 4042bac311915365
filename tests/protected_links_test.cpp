// Links are followed under the kernel's own rules: with fs.protected_symlinks on, a link in a
// sticky directory that others may write, owned by neither the follower nor the directory's
// owner, is not followed. A plain create at the answer path would be refused there, and so is
// the run, at every hop of a chain of links: nothing is made anywhere. The setting is the whole
// machine's: it is turned on for the test and given back after, and another copy of these tests
// on the machine waits its turn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";

// Holds, for the scope, an exclusive lock on one file for the whole machine, so that a second
// copy of these tests waits for the first instead of changing the setting under it.
class SettingLock {
 public:
  SettingLock() {
    const fs::path directory = fs::is_directory("/run/lock") ? "/run/lock" : "/tmp";
    fd_ = open((directory / "checkdigit-protected-symlinks.lock").c_str(),
               O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
    }
  }
  ~SettingLock() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  SettingLock(const SettingLock&) = delete;
  SettingLock& operator=(const SettingLock&) = delete;

  // 0 once the lock is held, else why it is not.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Sets fs.protected_symlinks for the scope and gives back what it was, however the scope ends.
class ProtectedLinks {
 public:
  explicit ProtectedLinks(const std::string& value) : before_(ReadFile(kSetting)) {
    std::ofstream(kSetting) << value;
    set_ = ReadFile(kSetting) == value + "\n";
  }
  ~ProtectedLinks() { std::ofstream(kSetting) << before_; }
  ProtectedLinks(const ProtectedLinks&) = delete;
  ProtectedLinks& operator=(const ProtectedLinks&) = delete;

  bool set() const { return set_; }

 private:
  std::string before_;
  bool set_ = false;
};

TEST(ProtectedLinks, ALinkTheSystemWouldNotFollowIsNotFollowedAtAnyHop) {
  if (!RunningAsRoot() || access(kSetting, W_OK) != 0) {
    GTEST_SKIP() << "needs root and a writable " << kSetting;
  }
  const SettingLock lock;
  ASSERT_EQ(lock.error(), 0) << "cannot lock the setting for this test: " << strerror(lock.error());
  const fs::path scratch = MakeScratchDirectory("checkdigit-links");
  const fs::path shared = scratch / "shared";  // like /tmp: sticky, and everyone may write
  const fs::path working = scratch / "working";
  fs::create_directory(shared);
  fs::create_directory(working);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  std::ofstream(working / "codes.txt") << "7\n";
  // Another user's dangling link in the shared directory, and one of the follower's own that
  // leads to it: the first hop is allowed, the second is not.
  fs::create_symlink(shared / "made.txt", shared / "theirs");
  ASSERT_EQ(lchown((shared / "theirs").c_str(), 65534, 65534), 0);
  fs::create_symlink(shared / "theirs", shared / "ours");
  struct Case {
    const char* name;
    fs::path link;  // where answer.txt leads
  };
  const Case cases[] = {
      {"one hop", shared / "theirs"},
      {"two hops", shared / "ours"},
  };
  Invocation run;
  run.directory = working;
  run.input = "codes.txt\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(working / "answer.txt");
    fs::create_symlink(c.link, working / "answer.txt");
    const std::vector<std::string> before = EntriesOf(shared);
    Outcome outcome{};
    {
      const ProtectedLinks on("1");
      ASSERT_TRUE(on.set());
      outcome = RunProgram(run);
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(LogMessage(outcome.err),
              "open " + (working / "answer.txt").string() + ": permission denied");
    EXPECT_EQ(EntriesOf(shared), before);
    EXPECT_EQ(EntriesOf(working), (std::vector<std::string>{"answer.txt", "codes.txt"}));
    // Where the system follows such links, so does the run.
    {
      const ProtectedLinks off("0");
      ASSERT_TRUE(off.set());
      outcome = RunProgram(run);
    }
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(ReadFile(shared / "made.txt"), "79\n");
    fs::remove(shared / "made.txt");
  }
  RemoveScratchDirectory(scratch);
}

}  // namespace
