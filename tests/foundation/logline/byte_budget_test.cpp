#include "foundation/logline/byte_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/logline/rate_limiter.h"

namespace {

using logline::ByteBudget;

struct Step {
  int64_t nowMs;
  size_t bytes;
  bool written;
};

struct BudgetCase {
  const char* name;
  int64_t rate;   // bytes a second
  int64_t burst;  // bytes
  std::vector<Step> steps;
};

// A bucket of 1000 B/s and 2000 B: a line is written while the bucket holds a byte, and takes
// its whole size, into debt if need be.
const BudgetCase kCases[] = {
    {"a full bucket takes a line larger than itself, then refuses",
     1000,
     2000,
     {{0, 3000, true}, {0, 1, false}, {999, 1, false}, {1000, 1, false}, {1001, 1, true}}},
    {"lines up to the bucket, then one into debt",
     1000,
     2000,
     {{0, 900, true},
      {0, 900, true},
      {0, 900, true},
      {0, 1, false},
      {700, 1, false},
      {701, 100, true}}},
    {"a long silence fills the bucket once, no more",
     1000,
     2000,
     {{0, 2000, true},
      {1000000, 2000, true},
      {1000000, 1, false},
      {1000000 + 2000, 2000, true},
      {1000000 + 2000, 1, false}}},
    {"a clock that goes back adds nothing",
     1000,
     2000,
     {{5000, 2000, true}, {4000, 1, false}, {5000, 1, false}, {5001, 1, true}}},
    {"refill counts thousandths of a byte: 1 B/s fills one byte a second",
     1,
     10,
     {{0, 10, true}, {400, 1, false}, {999, 1, false}, {1001, 1, true}}},
    {"a line of nothing is written while anything is left",
     1000,
     2000,
     {{0, 0, true}, {0, 2000, true}, {0, 0, false}}},
};

TEST(ByteBudget, EachStep) {
  for (const BudgetCase& c : kCases) {
    ByteBudget budget(c.rate, c.burst);
    uint64_t refused = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(budget.spend(s.bytes, s.nowMs), s.written) << c.name << ", step " << i;
      if (!s.written) ++refused;
    }
    EXPECT_EQ(budget.refusedTotal(), refused) << c.name;
  }
}

// What the budget promises its readers: over any window of W ms, the written bytes stay within
// burst + rate * W / 1000 + one line. Lines of many sizes arrive far faster than the budget.
TEST(ByteBudget, NoWindowWritesMoreThanTheBucketAndItsRefill) {
  constexpr int64_t kRate = 2048;
  constexpr int64_t kBurst = 8192;
  constexpr size_t kLongestLine = 2200;
  ByteBudget budget(kRate, kBurst);
  std::vector<std::pair<int64_t, size_t>> written;  // (time, bytes)
  uint64_t seed = 7;
  for (int64_t t = 0; t < 120000; t += 3) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const size_t bytes = 40 + (seed >> 33) % (kLongestLine - 40);
    if (budget.spend(bytes, t)) written.emplace_back(t, bytes);
  }
  for (const int64_t windowMs : {1000, 10000, 60000}) {
    std::deque<std::pair<int64_t, size_t>> window;
    size_t inWindow = 0;
    size_t most = 0;
    for (const auto& w : written) {
      window.push_back(w);
      inWindow += w.second;
      while (window.front().first <= w.first - windowMs) {
        inWindow -= window.front().second;
        window.pop_front();
      }
      most = std::max(most, inWindow);
    }
    const auto bound = static_cast<size_t>(kBurst + kRate * windowMs / 1000) + kLongestLine;
    EXPECT_LE(most, bound) << windowMs << " ms";
    // And the budget is used, not starved: over a long window it writes close to its rate.
    if (windowMs == 60000) {
      EXPECT_GE(most, static_cast<size_t>(kRate * 60)) << windowMs << " ms";
    }
  }
  EXPECT_EQ(budget.spentTotal(), [&] {
    size_t sum = 0;
    for (const auto& w : written) sum += w.second;
    return sum;
  }());
}

// Threads of the whole process charge one budget: with the clock standing still, the lines that
// pass are exactly those the bucket holds, the last one into debt, whoever wrote them.
TEST(ByteBudget, ThreadsShareOneBucket) {
  ByteBudget budget(1000, 8192);
  std::vector<std::thread> threads;
  std::atomic<uint64_t> written{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (budget.spend(100, 0)) written += 100;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(written.load(), 8200u);  // 82 lines: the 82nd takes the bucket 8 bytes into debt
  EXPECT_EQ(budget.spentTotal(), 8200u);
  EXPECT_EQ(budget.refusedTotal(), 8000u - 82u);
}

// A limiter that charges a budget: a line its kind admits but the budget refuses counts as left
// out, together with the ones it would have reported, and the next line of the kind says so.
TEST(RateLimiterWithBudget, ALineTheBudgetRefusesIsCountedAndReportedLater) {
  ByteBudget budget(100, 1000);
  logline::RateLimiter limiter(&budget);
  uint64_t leftOut = 0;
  // A burst of two kinds: each admitted once; the first empties the budget.
  ASSERT_TRUE(limiter.admit("a", 0, &leftOut));
  EXPECT_TRUE(limiter.spend("a", 0, 1500, leftOut));
  EXPECT_FALSE(limiter.admit("a", 10, nullptr));
  ASSERT_TRUE(limiter.admit("b", 10, &leftOut));
  EXPECT_FALSE(limiter.spend("b", 10, 200, leftOut));  // the budget is 500 B in debt
  EXPECT_FALSE(limiter.admit("b", 20, nullptr));
  EXPECT_EQ(limiter.leftOutTotal("a"), 1u);
  EXPECT_EQ(limiter.leftOutTotal("b"), 2u);
  // A second later the kinds may write again, but the debt is not paid yet (500 + 100 B/s).
  ASSERT_TRUE(limiter.admit("b", 1100, &leftOut));
  EXPECT_EQ(leftOut, 2u);
  EXPECT_FALSE(limiter.spend("b", 1100, 200, leftOut));
  // Once it is, the next line of "b" reports all three.
  ASSERT_TRUE(limiter.admit("b", 6200, &leftOut));
  EXPECT_EQ(leftOut, 3u);
  EXPECT_TRUE(limiter.spend("b", 6200, 200, leftOut));
  ASSERT_TRUE(limiter.admit("b", 7300, &leftOut));
  EXPECT_EQ(leftOut, 0u);
  EXPECT_EQ(limiter.leftOutTotal("b"), 3u);
  // Without a budget, spend() always says yes.
  logline::RateLimiter unbudgeted;
  EXPECT_TRUE(unbudgeted.spend("a", 0, SIZE_MAX, 0));
}

}  // namespace
