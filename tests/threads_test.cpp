#include "threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The plain way: produce and consume each chunk in turn, on one thread.
std::vector<size_t> Plain(size_t count, const std::function<size_t(size_t)>& value) {
  std::vector<size_t> consumed;
  for (size_t chunk = 0; chunk < count; ++chunk) {
    consumed.push_back(value(chunk));
  }
  return consumed;
}

TEST(RunInOrder, ConsumesEveryChunkInOrderAsThePlainLoopDoes) {
  const auto value = [](size_t chunk) { return chunk * chunk + 1; };
  for (const size_t count : {0, 1, 2, 7, 300}) {
    for (const size_t workers : {1, 2, 5}) {
      SCOPED_TRACE(std::to_string(count) + " chunks, " + std::to_string(workers) + " workers");
      std::vector<size_t> held(workers);
      std::vector<std::atomic<int>> busy(workers);  // a worker on two chunks at once
      std::atomic<bool> overlapped = false;
      std::atomic<int> consuming = 0;  // two chunks consumed at once
      std::vector<size_t> consumed;
      const Failure failure = RunInOrder(
          count, workers,
          [&](size_t chunk, size_t worker) {
            overlapped = overlapped || busy[worker]++ != 0;
            // Uneven work, so that chunks finish out of order.
            std::this_thread::sleep_for(std::chrono::microseconds((chunk * 7919) % 300));
            held[worker] = value(chunk);
          },
          [&](size_t, size_t worker) -> Failure {
            overlapped = overlapped || consuming++ != 0;
            consumed.push_back(held[worker]);
            --consuming;
            --busy[worker];
            return {};
          });
      EXPECT_FALSE(failure);
      EXPECT_FALSE(overlapped);
      EXPECT_EQ(consumed, Plain(count, value));
    }
  }
}

TEST(RunInOrder, StopsAtTheFirstFailureOfConsume) {
  for (const size_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    std::atomic<size_t> produced = 0;
    size_t consumed = 0;
    const Failure failure = RunInOrder(
        1000, workers, [&](size_t, size_t) { ++produced; },
        [&](size_t chunk, size_t) -> Failure {
          ++consumed;
          return chunk == 5 ? Failure{"stop at 5"} : Failure{};
        });
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure.message, "stop at 5");
    EXPECT_EQ(consumed, 6u);
    EXPECT_LE(produced.load(), 6u + workers);  // no more than one a worker past the failure
  }
}

}  // namespace
