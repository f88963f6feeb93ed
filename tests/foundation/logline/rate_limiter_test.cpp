#include "foundation/logline/rate_limiter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The kind is copied: a caller may name it from a buffer it reuses (an error record's tag).
TEST(RateLimiter, KindsAreComparedByTextNotByAddress) {
  logline::RateLimiter limiter;
  char tag[50];
  std::strcpy(tag, "ArqBlock2Layer_OnReceive");
  EXPECT_TRUE(limiter.admit(tag, 1000, nullptr));
  std::strcpy(tag, "SecLayer_OnReceive");
  EXPECT_TRUE(limiter.admit(tag, 1001, nullptr));  // another kind, its own second
  const std::string again = "ArqBlock2Layer_OnReceive";
  EXPECT_FALSE(limiter.admit(again, 1002, nullptr));
  EXPECT_EQ(1u, limiter.leftOutTotal("ArqBlock2Layer_OnReceive"));
  EXPECT_EQ(0u, limiter.leftOutTotal("SecLayer_OnReceive"));
  EXPECT_EQ(0u, limiter.leftOutTotal("never seen"));
}

// Kinds that agree on their first kKindBytes bytes are one kind.
TEST(RateLimiter, LongKindsAreToldApartByTheirStart) {
  logline::RateLimiter limiter;
  const std::string head(logline::RateLimiter::kKindBytes, 'k');
  EXPECT_TRUE(limiter.admit(head + "one", 0, nullptr));
  EXPECT_FALSE(limiter.admit(head + "two", 10, nullptr));
  EXPECT_TRUE(limiter.admit(head.substr(1) + "x", 10, nullptr));
}

// A burst: one line a second, and each admitted line knows how many were left out before it.
TEST(RateLimiter, BurstOverSeveralSeconds) {
  logline::RateLimiter limiter;
  int admitted = 0;
  uint64_t reported = 0;
  for (int64_t t = 0; t < 5000; t += 10) {  // 500 lines over 5 s
    uint64_t leftOut = 0;
    if (limiter.admit("flood", t, &leftOut)) {
      ++admitted;
      reported += leftOut;
    }
  }
  EXPECT_EQ(5, admitted);
  EXPECT_EQ(500u - 5u - 99u, reported);  // the last second's 99 are not reported yet
  EXPECT_EQ(495u, limiter.leftOutTotal("flood"));
}

}  // namespace
