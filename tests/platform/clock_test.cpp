#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace {

// Tests the platform clock helpers: realtime against the system clock, monotonic order and elapsed
// time across a sleep, and utcTime's broken-down UTC, with a false, zeroed result for a time too
// large.
TEST(Clock, RealtimeMatchesTheSystemClock) {
  const auto sys = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The two clocks are read one after the other, so up to a second of difference is allowed.
  EXPECT_LT(std::abs(platform::realtimeNanoseconds() - sys), 1000000000LL);
}

TEST(Clock, MonotonicNeverGoesBack) {
  int64_t last = platform::monotonicNanoseconds();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = platform::monotonicNanoseconds();
    EXPECT_GE(now, last);
    last = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(platform::monotonicNanoseconds() - last, 20000000LL);
}

TEST(Clock, UtcBrokenDownTime) {
  std::tm tm;
  ASSERT_TRUE(platform::utcTime(1714555800, &tm));  // 2024-05-01T09:30:00Z
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  EXPECT_STREQ(text, "2024-05-01T09:30:00Z");
  ASSERT_TRUE(platform::utcTime(0, &tm));
  // tm_year counts from 1900, so time 0 gives 70.
  EXPECT_EQ(tm.tm_year, 70);
  // Outside what the C library can express: zeroed, false.
  std::memset(&tm, 0x5a, sizeof tm);
  // The 0x5a fill means the zero checks show that utcTime cleared the fields itself.
  EXPECT_FALSE(platform::utcTime(std::numeric_limits<int64_t>::max(), &tm));
  EXPECT_EQ(tm.tm_year, 0);
  EXPECT_EQ(tm.tm_mday, 0);
}

}  // namespace
