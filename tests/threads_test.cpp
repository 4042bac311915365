/*
 * Runs the thread pool through whole passes and compares what comes out with a plain one-thread
 * loop, then checks how many workers a run gets. In the pass tests, `produce` runs on the workers
 * and fills a ring of slots, `consume` takes ranges of chunks back in order, and atomics shared by
 * the two record any broken promise for the test to check after the pass. The sizing tests go from
 * the CPU affinity and quota arithmetic up to a search of control group files, which reads a
 * scratch tree built for each case.
 */
#include "threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "run_program.h"

namespace {

// What the plain loop gives: every chunk produced and consumed in turn, on one thread, up to
// the one produce calls the last.
std::vector<std::uint64_t> Plain(std::uint64_t last) {
  std::vector<std::uint64_t> consumed;
  for (std::uint64_t chunk = 0; chunk <= last; ++chunk) {
    // The same formula as `produce` uses in the test below; the two must change together. `last`
    // is included, so Plain(2) gives 1, 2, 5.
    consumed.push_back(chunk * chunk + 1);
  }
  return consumed;
}

TEST(RunChunks, ConsumesEveryChunkInOrderAsThePlainLoopDoes) {
  for (const size_t workers : {1, 2, 5}) {
    Result<Workers> pool = StartWorkers(workers, 4096, 4096);
    ASSERT_FALSE(pool.failure);
    // A ring of one slot forces strict alternation, one of three is emptied by batches as large as
    // itself, and one of 64 lets workers run well ahead of small batches.
    for (const auto& [aheadOf, batchOf] : {std::pair<size_t, size_t>{1, 1}, {3, 3}, {64, 4}}) {
      // Copies the lambdas below can take: a structured binding is not a variable they may.
      const size_t ahead = aheadOf;
      const size_t batch = batchOf;
      {
        // The short passes end before the larger rings fill; 300 makes 301 chunks, which go round
        // the ring of 64 more than four times.
        for (const std::uint64_t last : {0, 1, 2, 7, 300}) {
          SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(ahead) + " ahead, " +
                       "last " + std::to_string(last));
          // Plain integers with no lock: chunks `c` and `c + ahead` share a slot, so the values
          // survive only if RunChunks holds the later one back until the earlier is consumed.
          std::vector<std::uint64_t> slots(ahead);
          std::vector<std::atomic<int>> busy(workers);  // a worker on two chunks at once
          std::atomic<bool> overlapped = false;
          std::atomic<bool> tooFarAhead = false;
          std::atomic<std::uint64_t> consumedSoFar = 0;
          std::vector<std::uint64_t> consumed;
          auto produce = [&](std::uint64_t chunk, size_t worker) {
            // The increment yields the count before it, so anything but 0 means this worker's
            // previous chunk has not ended.
            overlapped = overlapped || busy[worker]++ != 0;
            // With 3 ahead and 4 chunks consumed, chunks up to 6 may be in production; 7 would
            // overwrite the slot of chunk 4.
            tooFarAhead = tooFarAhead || chunk >= consumedSoFar + ahead;
            // Uneven work, so that chunks finish out of order.
            std::this_thread::sleep_for(std::chrono::microseconds((chunk * 7919) % 300));
            slots[chunk % ahead] = chunk * chunk + 1;
            --busy[worker];
            return chunk == last;
          };
          auto consume = [&](std::uint64_t first, std::uint64_t end) {
            // Each range must begin where the one before ended, which rules out gaps and repeats.
            EXPECT_EQ(first, consumedSoFar.load());
            EXPECT_LE(end - first, batch);
            for (std::uint64_t chunk = first; chunk < end; ++chunk) {
              consumed.push_back(slots[chunk % ahead]);
            }
            // Stored only after the slots are copied, so that a chunk reusing one of them too
            // early counts as too far ahead.
            consumedSoFar = end;
            return true;
          };
          EXPECT_FALSE(RunChunks(*pool.value, {ahead, batch}, produce, consume));
          EXPECT_FALSE(overlapped);
          EXPECT_FALSE(tooFarAhead);
          EXPECT_EQ(consumed, Plain(last));
        }
      }
    }
  }
}

TEST(RunChunks, StopsWhenConsumeSaysSo) {
  for (const size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    Result<Workers> pool = StartWorkers(workers, 0, 0);
    std::atomic<std::uint64_t> produced = 0;
    std::uint64_t consumed = 0;
    auto produce = [&](std::uint64_t, size_t) {
      ++produced;
      // No chunk is ever called the last, so only `consume` can end this pass.
      return false;
    };
    auto consume = [&](std::uint64_t first, std::uint64_t end) {
      consumed = end;
      // False for the one range that holds chunk 5: 3 to 5 goes on, 4 to 8 stops.
      return !(first <= 5 && 5 < end);
    };
    EXPECT_FALSE(RunChunks(*pool.value, {8, 8}, produce, consume));
    // The stopping range holds chunk 5, so it ends at 6 or later; it starts at 5 at the latest and
    // has at most 8 chunks, so it ends by 13.
    EXPECT_GE(consumed, 6u);
    EXPECT_LE(consumed, 6u + 8);
    EXPECT_LE(produced.load(), consumed + 8);  // no more than the ring past the stop
    // The workers are idle and ready for the next pass.
    consumed = 0;
    auto keepGoing = [&](std::uint64_t, std::uint64_t end) {
      consumed = end;
      return true;
    };
    auto twenty = [&](std::uint64_t chunk, size_t) { return chunk == 19; };
    EXPECT_FALSE(RunChunks(*pool.value, {8, 3}, twenty, keepGoing));
    EXPECT_EQ(consumed, 20u);
  }
}

// Returns how many of the pages of [begin, begin + bytes) are in memory.
size_t PagesIn(const char* begin, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // One byte for each page, a part page counting as whole: 8193 bytes in pages of 4096 need 3.
  std::vector<unsigned char> in((bytes + page - 1) / page);
  // mincore refuses a start that is not on a page boundary, so `begin` must be aligned.
  EXPECT_EQ(mincore(const_cast<char*>(begin), bytes, in.data()), 0);
  size_t count = 0;
  for (const unsigned char flags : in) {
    // Only the lowest bit tells whether the page is resident; the others are reserved.
    count += flags & 1;
  }
  return count;
}

TEST(RunChunks, EachWorkersMemoryIsInBeforeItsFirstChunk) {
  if (kEmulator != nullptr) {
    GTEST_SKIP() << "the emulator takes madvise for done without faulting anything in";
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t workerBytes = 3 * page;
  const size_t sharedBytes = 200 * page;
  for (const size_t workers : {1, 3}) {
    SCOPED_TRACE(workers);
    Result<Workers> pool = StartWorkers(workers, workerBytes, sharedBytes);
    ASSERT_FALSE(pool.failure);
    // Starts at the full count, so a worker that happens to get no chunk still passes. Workers
    // write only their own element, so no lock is needed.
    std::vector<size_t> pagesIn(workers, workerBytes / page);
    auto produce = [&](std::uint64_t chunk, size_t worker) {
      // The minimum keeps a shortfall seen at the first chunk even if the pages have come in by a
      // later one.
      pagesIn[worker] =
          std::min(pagesIn[worker], PagesIn(WorkerMemory(*pool.value, worker), workerBytes));
      return chunk == 50;
    };
    auto consume = [](std::uint64_t, std::uint64_t) { return true; };
    EXPECT_FALSE(RunChunks(*pool.value, {4, 2}, produce, consume));
    EXPECT_EQ(pagesIn, std::vector<size_t>(workers, workerBytes / page));
    if (workers == 1) {
      // The calling thread alone faults in everything before it starts.
      EXPECT_EQ(PagesIn(SharedMemory(*pool.value), sharedBytes), 200u);
    }
  }
}

TEST(Turns, LetChunksTakeTheirTurnsInOrderWhateverThreadHoldsThem) {
  Turns turns;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // Started from the last chunk to the first, so that the order of starting works against the
  // order expected.
  for (int chunk = 7; chunk >= 0; --chunk) {
    threads.emplace_back([&, chunk] {
      turns.Await(static_cast<std::uint64_t>(chunk));
      // No lock guards `order`: the turn itself must keep the other threads out until Pass.
      order.push_back(chunk);
      turns.Pass();
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(WorkerCount, FollowsTheCpusTheRunMayUse) {
  // On one CPU and on two (where the machine has them), the workers are as many as the CPUs.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  // Takes the first two CPUs the run is allowed, since a restricted run may not have CPU 0.
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      cpus.push_back(cpu);
    }
  }
  for (size_t count = 1; count <= cpus.size(); ++count) {
    // Affinity set with pid 0 binds the calling thread alone, so a short-lived thread keeps the
    // test runner's own mask as it was.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < count; ++i) {
        CPU_SET(cpus[i], &some);
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(WorkerCount(), count);
    }).join();
  }
}

TEST(CpusOfQuota, ReadsAControlGroupsQuotaRoundedUp) {
  struct Case {
    const char* quota;
    const char* period;
    size_t cpus;
  };
  // 150000 over 100000 is 1.5 and gives 2. A result of 0 means no quota: "max" and -1 are how the
  // two control group hierarchies say so, and empty text, a zero period and trailing letters count
  // the same.
  const Case cases[] = {
      {"200000", "100000", 2},
      {"150000", "100000\n", 2},
      {"100000\n", "100000\n", 1},
      {"50000", "100000", 1},
      {"max", "100000", 0},
      {"-1\n", "100000\n", 0},
      {"", "", 0},
      {"200000", "0", 0},
      {"2x", "100000", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.quota) + " / " + c.period);
    EXPECT_EQ(CpusOfQuota(c.quota, c.period), c.cpus);
  }
}

TEST(WorkersFor, FollowTheCpusAndTheQuotaUpToTheCap) {
  struct Case {
    size_t cpus;
    size_t quota;  // 0 for none
    size_t workers;
  };
  // The smaller of CPUs and quota, at least 1 and at most kMostWorkers. The rows for 4 and 64 CPUs
  // hold only while kMostWorkers is between 4 and 64.
  const Case cases[] = {
      {1, 0, 1},  {2, 0, 2},  {0, 0, 1}, {kMostWorkers + 7, 0, kMostWorkers}, {64, 0, kMostWorkers},
      {15, 2, 2}, {15, 1, 1}, {4, 9, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, quota " + std::to_string(c.quota));
    EXPECT_EQ(WorkersFor(c.cpus, c.quota), c.workers);
  }
}

TEST(QuotaCpus, TakesTheLeastQuotaOfTheRunsGroupsAndOfEveryGroupAboveThem) {
  // The system's files as a directory tree of the test's own, read as the run reads them.
  const std::string id(64, 'f');
  // An older hierarchy's list, as long as one of a machine with many controllers and groups,
  // the CPU line past its first few hundred bytes.
  std::string longList;
  for (const char* controller : {"pids", "blkio", "freezer", "devices", "memory", "perf_event",
                                 "hugetlb", "net_cls,net_prio", "rdma", "misc"}) {
    longList += std::to_string(longList.size() % 13) + ":" + controller + ":/docker/" + id + "\n";
  }
  longList += "4:cpu,cpuacct:/docker/" + id + "\n0::/system.slice/docker-" + id + ".scope\n";
  // Keeps the case honest: if the list were shortened, the CPU line could fall within a short
  // first read and the case would prove nothing.
  ASSERT_GT(longList.find("cpu,cpuacct"), 256u);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path and text
    size_t cpus;
  };
  // The least quota on the way up wins: 3 CPUs under a parent with 1 gives 1. Some groups have no
  // file here, which must read as no quota, not as a failure.
  const Case cases[] = {
      {"the group's own",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       2},
      {"a parent's, less than the group's",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
       1},
      {"a parent's, the group setting none",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"}},
       3},
      {"the older hierarchy, in a long list",
       {{"/proc/self/cgroup", longList},
        {"/sys/fs/cgroup/cpu/docker/" + id + "/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu/docker/" + id + "/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/docker/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/docker/cpu.cfs_period_us", "100000\n"}},
       4},
      {"no quota anywhere",
       {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       0},
      {"no list", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path root = MakeScratchDirectory("quota");
    for (const auto& [path, text] : c.files) {
      // Joined as strings because `path` is absolute, and the path operator `/` would then drop
      // `root`.
      const std::filesystem::path file = root.string() + path;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the text is on file before
      // QuotaCpus reads it.
      std::ofstream(file) << text;
    }
    auto read = [&](const std::string& path) { return SmallFile(root.string() + path); };
    EXPECT_EQ(QuotaCpus(read), c.cpus);
    RemoveScratchDirectory(root);
  }
}

}  // namespace
