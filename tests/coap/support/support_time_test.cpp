// Time values: normalisation of the arithmetic, conversions and monotonic deadlines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "coap/support/coap_time.h"

namespace {

// The aggregate order is seconds, then nanoseconds.
Timespec ts(int64_t s, int32_t ns) { return Timespec{s, ns}; }

void expectTs(const Timespec& got, int64_t s, int32_t ns) {
  EXPECT_EQ(got.seconds, s);
  EXPECT_EQ(got.nanoseconds, ns);
}

TEST(TimespecTest, AddAndSubCarryWholeSecondsBothWays) {
  struct Case {
    const char* name;
    void (*op)(Timespec*, int64_t);
    Timespec start;
    int64_t count;
    Timespec want;
  };
  // Results keep nanoseconds in [0, 1e9) and put the sign in seconds. For example, 10.6 s + 1500
  // ms = 12.1 s, and 0 − 1 µs = (−1, 999999000).
  const Case cases[] = {
      {"+1500ms carries", Timespec_AddMs, ts(10, 600000000), 1500, ts(12, 100000000)},
      {"-700ms borrows", Timespec_AddMs, ts(10, 600000000), -700, ts(9, 900000000)},
      {"sub 700ms == add -700ms", Timespec_SubMs, ts(10, 600000000), 700, ts(9, 900000000)},
      {"+999999us", Timespec_AddUs, ts(0, 1000), 999999, ts(1, 0)},
      {"-1us from zero", Timespec_SubUs, ts(0, 0), 1, ts(-1, 999999000)},
      {"+3.5e9ns", Timespec_AddNs, ts(1, 600000000), 3500000000LL, ts(5, 100000000)},
      {"-1ns", Timespec_SubNs, ts(5, 0), 1, ts(4, 999999999)},
      {"seconds only", Timespec_AddSeconds, ts(5, 7), -9, ts(-4, 7)},
      {"sub seconds", Timespec_SubSeconds, ts(5, 7), 2, ts(3, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timespec t = c.start;
    c.op(&t, c.count);
    expectTs(t, c.want.seconds, c.want.nanoseconds);
  }
}

// 1.9 s + 2.3 s = 4.2 s, with the nanoseconds carrying into seconds.
TEST(TimespecTest, FieldwiseAddAndSubNormalise) {
  Timespec a = ts(1, 900000000);
  Timespec b = ts(2, 300000000);
  Timespec sum = a;
  Timespec_Add(&sum, &b);
  expectTs(sum, 4, 200000000);
  Timespec diff = a;
  Timespec_Sub(&diff, &b);
  expectTs(diff, -1, 600000000);  // -0.4 s
}

TEST(TimespecTest, ConversionsFromAndTo) {
  Timespec t;
  // A negative count is also normalised: −1 ms = −1 s + 0.999 s.
  Timespec_FromMs(&t, -1);
  expectTs(t, -1, 999000000);
  Timespec_FromUs(&t, 2500001);
  expectTs(t, 2, 500001000);
  Timespec_FromNs(&t, -1500000000LL);
  expectTs(t, -2, 500000000);
  Timespec_FromSeconds(&t, 42);
  expectTs(t, 42, 0);

  Timespec u = ts(2, 999999999);
  // Conversions down to coarser units truncate: 2.999999999 s gives 2999 ms and 2 s.
  EXPECT_EQ(Timespec_ToMs(&u), 2999);
  EXPECT_EQ(Timespec_ToUs(&u), 2999999);
  EXPECT_EQ(Timespec_ToNs(&u), 2999999999LL);
  EXPECT_EQ(Timespec_ToSeconds(&u), 2);
}

TEST(TimespecTest, OrderingComparesSecondsThenNanoseconds) {
  Timespec early = ts(-1, 999999999);
  Timespec late = ts(0, 0);
  Timespec lateToo = ts(0, 0);
  // Seconds decide first, so (−1, 999999999) is less than (0, 0) despite its larger nanoseconds.
  EXPECT_TRUE(Timespec_Less(&early, &late));
  EXPECT_TRUE(Timespec_LessEqual(&late, &lateToo));
  EXPECT_TRUE(Timespec_Greater(&late, &early));
  EXPECT_TRUE(Timespec_GreaterEqual(&late, &lateToo));
  EXPECT_TRUE(Timespec_Equal(&late, &lateToo));
  EXPECT_FALSE(Timespec_Less(&late, &lateToo));
  EXPECT_TRUE(Timespec_IsZero(&late));

  Timespec max;
  Timespec_SetMax(&max);
  expectTs(max, INT64_MAX, 999999999);
  EXPECT_TRUE(Timespec_Greater(&max, &late));
  Timespec_SetZero(&max);
  EXPECT_TRUE(Timespec_IsZero(&max));
}

TEST(TimespecTest, SaturatesInsteadOfWrappingAtTheLimits) {
  Timespec never;
  Timespec_SetMax(&never);
  // Converting the maximum would overflow int64, so the result clamps to INT64_MAX.
  EXPECT_EQ(Timespec_MsUntil(&never), INT64_MAX) << "a never-deadline stays in the future";
  EXPECT_EQ(Timespec_ToMs(&never), INT64_MAX);
  EXPECT_EQ(Timespec_ToNs(&never), INT64_MAX);
  // Adding to the maximum keeps seconds at INT64_MAX instead of wrapping negative.
  Timespec_AddMs(&never, 5000);
  EXPECT_EQ(never.seconds, INT64_MAX);
  Timespec_AddSeconds(&never, 1);
  EXPECT_EQ(never.seconds, INT64_MAX);

  Timespec past = ts(INT64_MIN, 0);
  // At INT64_MIN a subtraction clamps in the same way.
  Timespec_SubSeconds(&past, 10);
  EXPECT_EQ(past.seconds, INT64_MIN);
  EXPECT_EQ(Timespec_ToUs(&past), INT64_MIN);
  EXPECT_LT(Timespec_MsUntil(&past), 0);
  Timespec_SubMs(&past, INT64_MIN);  // negating the smallest count must not be undefined
  // Subtracting INT64_MIN milliseconds moves the time forward, so seconds rise above the minimum.
  EXPECT_GT(past.seconds, INT64_MIN);
}

TEST(TimespecTest, DeadlineCountsDownOnTheMonotonicClock) {
  Timespec deadline;
  ASSERT_EQ(Timespec_DeadlineMs(&deadline, 300), 0);
  int64_t left = Timespec_MsUntil(&deadline);
  // 50 ms of slack allows for scheduling between setting the deadline and reading it.
  EXPECT_GT(left, 250);
  EXPECT_LE(left, 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(320));
  // After 320 ms the 300 ms deadline has passed, so the remainder is negative.
  EXPECT_LT(Timespec_MsUntil(&deadline), 0);

  int64_t ms = Clock_NowMs();
  // Read after the milliseconds, so its value divided by 1000 is at least ms and within a second
  // of it.
  int64_t us = Clock_NowUs();
  EXPECT_GT(ms, 0);
  EXPECT_GE(us / 1000, ms);
  EXPECT_LE(us / 1000 - ms, 1000);
  EXPECT_NEAR(static_cast<double>(Clock_NowSeconds()), static_cast<double>(ms / 1000), 2.0);

  Timespec real;
  // The realtime clock is read separately from the monotonic clock used for deadlines.
  ASSERT_EQ(Timespec_NowRealtime(&real), 0);
  EXPECT_GT(real.seconds, 1600000000);  // after 2020
}

}  // namespace
