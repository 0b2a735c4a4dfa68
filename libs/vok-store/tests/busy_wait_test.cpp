// The waits of a connection for a lock another connection holds: short at first, so that a
// lock let go after a sync of the log is taken again within a fraction of a millisecond,
// never longer than 5 ms each, and given up once 5000 ms have been waited in all.
#include <gtest/gtest.h>

#include <cstdint>

#include "sqlite/database.hpp"

namespace {

using vok_store::sqlite::busy_wait_us;

TEST(BusyWait, TheFirstWaitsAreShortAndDouble) {
  struct Case {
    int count;
    std::uint32_t us;
  };
  for (const Case& k : {Case{0, 100}, Case{1, 200}, Case{2, 400}, Case{3, 800}, Case{4, 1600},
                        Case{5, 3200}, Case{6, 5000}, Case{7, 5000}, Case{100, 5000}})
    EXPECT_EQ(busy_wait_us(k.count), k.us) << "after " << k.count << " waits";
}

TEST(BusyWait, TheWaitsComeToTheBusyTimeOutAndThenGiveUp) {
  std::uint64_t waited = 0;
  int count = 0;
  for (std::uint32_t us = busy_wait_us(count); us != 0; us = busy_wait_us(++count)) {
    EXPECT_LE(us, 5000u);
    waited += us;
  }
  EXPECT_EQ(waited, 5'000'000u);
  EXPECT_GT(count, 900);  // about a thousand tries, none of them more than 5 ms after the lock
  EXPECT_EQ(busy_wait_us(count + 1), 0u);
  EXPECT_EQ(busy_wait_us(-1), 0u);
}

}  // namespace
