#include "buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Reserve, GrowsAndKeepsTheBytes) {
  Buffer buffer;
  ASSERT_TRUE(Reserve(buffer, 10));
  std::memcpy(buffer.data.get(), "0123456789", 10);
  buffer.size = 10;
  ASSERT_TRUE(Reserve(buffer, 5 * kHugePage));
  EXPECT_GE(buffer.capacity(), 5 * kHugePage);
  EXPECT_EQ(buffer.bytes(), "0123456789");
}

TEST(MovePage, MovesWholePagesAndNothingOutsideEitherBuffer) {
  Buffer from;
  Buffer to;
  ASSERT_TRUE(Reserve(from, 2 * kHugePage));
  ASSERT_TRUE(Reserve(to, 2 * kHugePage));
  std::memset(from.data.get() + kHugePage, 'x', kHugePage);

  EXPECT_TRUE(MovePage(from, kHugePage, to, kHugePage));
  EXPECT_EQ(to.data.get()[kHugePage], 'x');
  EXPECT_EQ(to.data.get()[2 * kHugePage - 1], 'x');
  EXPECT_EQ(from.data.get()[kHugePage], '\0');  // still mapped, and empty

  // Past the end of either buffer, a fixed remap would land on someone else's memory.
  EXPECT_FALSE(MovePage(from, 0, to, to.capacity()));
  EXPECT_FALSE(MovePage(from, from.capacity(), to, 0));
}

}  // namespace
