// A power cut, as the file systems' own test suites stand for one: the file system under the
// run is shut down without flushing its log (xfs_io -x -c shutdown), at moments during a run and
// after it, then mounted again, which replays the log as a boot would. Whatever the moment, the
// answer on the disk is the earlier one or the whole new one; after exit 0, the new one.
//
// Needs root, loop devices, mkfs.ext4, mkfs.xfs and xfs_io; skips, saying why, without them,
// unless CHECKDIGIT_POWER_CUT=required, which CI sets where the machine has loop devices.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "run_program.h"
#include "test_lists.h"

namespace fs = std::filesystem;

namespace {

// Runs `command` in the shell, with the system's own tools on the path; true when it succeeds.
bool Shell(const std::string& command) {
  const std::string quiet = "PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

// Returns why the machine cannot cut the power under a file system, or nothing when it can.
std::string Missing() {
  if (!RunningAsRoot()) {
    return "needs root to mount file systems";
  }
  if (!fs::exists("/dev/loop-control")) {
    return "needs loop devices";
  }
  for (const char* tool : {"mkfs.ext4", "mkfs.xfs", "xfs_io", "mount", "umount"}) {
    if (!Shell(std::string("command -v ") + tool)) {
      return std::string("needs ") + tool + " (xfsprogs, e2fsprogs, mount)";
    }
  }
  // Mounts made here stay in this test's own namespace and go with it, however it ends.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    return "needs a mount namespace of its own";
  }
  return "";
}

// Writes `bytes` to `path` and waits until they and the name are on the disk.
void WriteDurably(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  for (const fs::path& synced : {path, path.parent_path()}) {
    const int fd = open(synced.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << synced;
    EXPECT_EQ(fsync(fd), 0) << synced;
    close(fd);
  }
}

struct FileSystem {
  const char* type;
  const char* options;  // ext4 commits its journal every second, so a loss shows within one
};

void PrintTo(const FileSystem& fileSystem, std::ostream* out) { *out << fileSystem.type; }

class PowerCut : public testing::TestWithParam<FileSystem> {
 protected:
  void SetUp() override {
    if (const std::string missing = Missing(); !missing.empty()) {
      const char* required = std::getenv("CHECKDIGIT_POWER_CUT");
      if (required != nullptr && std::string(required) == "required") {
        FAIL() << missing;
      }
      GTEST_SKIP() << missing;
    }
    scratch_ = MakeScratchDirectory("checkdigit-power");
    image_ = scratch_ / "disk.img";
    mount_ = scratch_ / "mount";
    fs::create_directory(mount_);
    // xfs takes no less than 300 MiB; a sparse image costs only what is written.
    ASSERT_TRUE(Shell("truncate -s 512M '" + image_.string() + "' && mkfs." + GetParam().type +
                      " -q '" + image_.string() + "'"));
    ASSERT_TRUE(Mount());
  }

  void TearDown() override {
    if (!scratch_.empty()) {
      Shell("umount '" + mount_.string() + "'");
      RemoveScratchDirectory(scratch_);
    }
  }

  bool Mount() const {
    return Shell("mount -o loop," + std::string(GetParam().options) + " '" + image_.string() +
                 "' '" + mount_.string() + "'");
  }

  // Cuts the power under the file system, then mounts it again as a boot would.
  void CutThePower() const {
    ASSERT_TRUE(Shell("xfs_io -x -c shutdown '" + mount_.string() + "'"));
    // A process of the run that frees the earlier answer may hold the mount for a moment.
    bool unmounted = false;
    for (int attempt = 0; attempt < 500 && !unmounted; ++attempt) {
      unmounted = Shell("umount '" + mount_.string() + "'");
      if (!unmounted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(unmounted);
    ASSERT_TRUE(Mount());
  }

  fs::path Path(const std::string& name) const { return mount_ / name; }

  fs::path scratch_;
  fs::path image_;
  fs::path mount_;
};

TEST_P(PowerCut, LeavesTheEarlierAnswerOrTheWholeNewOneAndTheNewOneAfterExitZero) {
  const std::string earlier = "earlier\n";
  WriteDurably(Path("codes.txt"), Codes(1000000));  // 12 MB, an answer of 13 MB
  Invocation run;
  run.directory = mount_;
  run.input = "codes.txt\n";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(run).status, 0);
  const auto runTime = std::chrono::steady_clock::now() - started;
  const std::string whole = ReadFile(Path("answer.txt"));
  ASSERT_EQ(whole.size(), 13000000u);

  struct Moment {
    double duringTheRun;  // a fraction of a run's time after its start
    int secondsAfterExit;
  };
  // During the run, where every outcome but a torn answer may come; then right after exit 0,
  // and once the journal has been committed with the data not yet written back.
  const Moment moments[] = {{0.3, -1}, {0.6, -1}, {0.9, -1}, {-1, 0}, {-1, 1}, {-1, 3}};
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.duringTheRun >= 0
                     ? "cut at " + std::to_string(moment.duringTheRun) + " of a run"
                     : "cut " + std::to_string(moment.secondsAfterExit) + " s after exit 0");
    WriteDurably(Path("answer.txt"), earlier);
    Running running = StartProgram(run);
    Outcome outcome{};
    if (moment.duringTheRun >= 0) {
      std::this_thread::sleep_for(runTime * moment.duringTheRun);
      CutThePower();
      outcome = FinishProgram(running);
    } else {
      outcome = FinishProgram(running);
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      std::this_thread::sleep_for(std::chrono::seconds(moment.secondsAfterExit));
      CutThePower();
    }
    const std::string answer = ReadFile(Path("answer.txt"));
    if (outcome.status == 0) {
      EXPECT_TRUE(answer == whole)
          << answer.size() << " bytes, not the new answer's " << whole.size();
    } else {
      EXPECT_TRUE(answer == earlier || answer == whole)
          << answer.size() << " bytes: neither answer; the run: " << outcome.err;
    }
    // A cut during the run, right after the exchange, may leave the earlier answer under its
    // temporary name; its removal is on the disk before the run exits with 0.
    for (const std::string& name : EntriesOf(mount_)) {
      if (name != "answer.txt" && name != "codes.txt" && name != "lost+found") {
        EXPECT_TRUE(name.starts_with(".answer.txt.")) << name;
        EXPECT_FALSE(moment.duringTheRun < 0) << name << " left after exit 0";
        const std::string left = ReadFile(Path(name));
        EXPECT_TRUE(left == earlier || left == whole) << name << ": " << left.size() << " bytes";
        fs::remove(Path(name));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PowerCut,
                         testing::Values(FileSystem{"ext4", "commit=1"},
                                         FileSystem{"xfs", "defaults"}),
                         [](const testing::TestParamInfo<FileSystem>& info) {
                           return std::string(info.param.type);
                         });

}  // namespace
