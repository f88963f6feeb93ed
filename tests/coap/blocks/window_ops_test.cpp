// Sliding windows: cutting, storing, sliding and joining blocks, with the errno of every refusal,
// and the bounds that keep a hostile peer from making a receiving window hold more than it should.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "coap/blocks/coap_window.h"

namespace {

// Lets a unique_ptr release a window through SlidingWindow_Free, so every window is freed even
// when an ASSERT leaves a test early.
struct WindowDeleter {
  void operator()(struct SlidingWindow* w) const { SlidingWindow_Free(w); }
};
using Win = std::unique_ptr<struct SlidingWindow, WindowDeleter>;

// tx passes true as the first argument and rx passes false; the tests use true for the side that
// cuts its own payload with Write and false for the side that gathers blocks with WriteBlock.
Win tx(uint64_t blockSize, uint64_t winSize) {
  return Win(SlidingWindow(true, blockSize, winSize));
}
Win rx(uint64_t blockSize, uint64_t winSize) {
  return Win(SlidingWindow(false, blockSize, winSize));
}

// Fills n bytes with a pattern that depends on position, so a block that is cut short or copied to
// the wrong place would hold different bytes; for example, i = 9 gives 279, kept as 23 in a byte.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + i / 256);
  return v;
}

// Starts f at 0xff so a failed lookup does not also look like a block with no flags; EXPECT_EQ
// reports the failure, and the block number is added to its message.
uint8_t flagsOf(struct SlidingWindow* w, uint32_t n) {
  uint8_t f = 0xff;
  EXPECT_EQ(0, SlidingWindow_GetBlockFlags(w, n, &f)) << "block " << n;
  return f;
}

// Collects (number, length) of the blocks a walk visits.
struct Visit {
  // Each pair is (block number, block length), in the order the walk visits them.
  std::vector<std::pair<uint32_t, size_t>> seen;
  int stopAfter = -1;  // answer 0 after this many blocks
};
// Walk callback for SlidingWindow_ReadBlockIter. The tests expect a full walk to return 1, and a
// walk the callback stops to return 0.
int record(struct SlidingWindow*, uint32_t n, const uint8_t*, size_t len, uint64_t*, uint8_t*,
           void* ctx) {
  auto* v = static_cast<Visit*>(ctx);
  v->seen.emplace_back(n, len);
  // With stopAfter 3, the first two calls return 1 and the third returns 0.
  return (v->stopAfter >= 0 && static_cast<int>(v->seen.size()) >= v->stopAfter) ? 0 : 1;
}

// Write must cut a payload into full blocks plus one shorter remainder, and only the final block
// may carry SW_BLOCK_LAST.
TEST(SlidingWindowTest, WriteCutsIntoBlocksAndMarksTheLast) {
  struct Case {
    size_t length;
    std::vector<size_t> blocks;
  };
  // For example, 3000 bytes at block size 1024 give 1024 + 1024 + 952, since 3000 - 2048 = 952;
  // exactly 1024 bytes give one block, with no empty block after it.
  const Case cases[] = {
      {1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {2048, {1024, 1024}}, {3000, {1024, 1024, 952}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Each case needs a fresh window, because a second Write on a filled window fails with
    // ENOTEMPTY.
    Win w = tx(1024, 70);
    const auto data = pattern(c.length);
    ASSERT_EQ(0, SlidingWindow_Write(w.get(), data.data(), data.size()));
    Visit v;
    ASSERT_EQ(1, SlidingWindow_ReadBlockIter(w.get(), false, record, &v));
    ASSERT_EQ(c.blocks.size(), v.seen.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ(i, v.seen[i].first);
      EXPECT_EQ(c.blocks[i], v.seen[i].second);
      // Write marks no block sent or acknowledged, so each block's flags are either exactly
      // SW_BLOCK_LAST or 0.
      EXPECT_EQ(i + 1 == c.blocks.size() ? SW_BLOCK_LAST : 0, flagsOf(w.get(), i));
    }
  }
}

// Each call is checked against windows the cases share, so the order of the table matters: later
// cases rely on blocks that earlier cases stored in r.
TEST(SlidingWindowTest, OperationsAndTheirErrnoValues) {
  const uint8_t byte = 7;
  const std::vector<uint8_t> big(1025, 1);
  // Kept in a variable so its address can be passed as the flags argument of WriteBlock.
  const uint8_t last = SW_BLOCK_LAST;
  struct Case {
    const char* name;
    std::function<int()> op;
    int err;  // 0: the operation succeeds
  };
  // filled holds 1025 bytes, which is two blocks of 1024. So block 9 is absent, and block 0 exists
  // but was never marked sent.
  Win filled = tx(1024, 70);
  ASSERT_EQ(0, SlidingWindow_Write(filled.get(), big.data(), big.size()));
  // noSize has block size 0 until set_block_size_first gives it 64, so the cases that expect EBADF
  // must come before that case.
  Win noSize = rx(0, 70);
  Win sized = rx(1024, 70);
  // r has block size 16 and window 70, so blocks 0..69 lie inside the window and a 17-byte block
  // is too long.
  Win r = rx(16, 70);
  Win cleared = rx(16, 4);
  SlidingWindow_Clear(cleared.get());
  // block_again depends on block 69 from block_last_in_window. last_block_sets_end then makes
  // block 10 the last, so block 11 and a second, different last block are refused, while block 5
  // without a flag is accepted.
  const Case cases[] = {
      {"create_window_size_0", [] { return SlidingWindow(true, 1024, 0) ? 0 : -1; }, EINVAL},
      {"write_empty", [&] { return SlidingWindow_Write(noSize.get(), &byte, 0); }, EINVAL},
      {"write_null", [&] { return SlidingWindow_Write(noSize.get(), nullptr, 1); }, EINVAL},
      {"write_twice", [&] { return SlidingWindow_Write(filled.get(), &byte, 1); }, ENOTEMPTY},
      {"write_cleared", [&] { return SlidingWindow_Write(cleared.get(), &byte, 1); }, ENOTEMPTY},
      {"write_no_block_size", [&] { return SlidingWindow_Write(noSize.get(), &byte, 1); }, EBADF},
      {"block_no_block_size",
       [&] { return SlidingWindow_WriteBlock(noSize.get(), 0, &byte, 1, true, nullptr); }, EBADF},
      {"block_empty", [&] { return SlidingWindow_WriteBlock(r.get(), 0, &byte, 0, true, nullptr); },
       EINVAL},
      {"block_too_long",
       [&] { return SlidingWindow_WriteBlock(r.get(), 0, big.data(), 17, true, nullptr); }, E2BIG},
      {"block_at_window_end",
       [&] { return SlidingWindow_WriteBlock(r.get(), 70, &byte, 1, true, nullptr); }, ERANGE},
      {"block_beyond_unchecked",
       [&] { return SlidingWindow_WriteBlock(r.get(), 70, &byte, 1, false, nullptr); }, 0},
      {"block_last_in_window",
       [&] { return SlidingWindow_WriteBlock(r.get(), 69, &byte, 1, true, nullptr); }, 0},
      {"block_again",
       [&] { return SlidingWindow_WriteBlock(r.get(), 69, &byte, 1, true, nullptr); }, EEXIST},
      {"block_into_cleared",
       [&] { return SlidingWindow_WriteBlock(cleared.get(), 0, &byte, 1, false, nullptr); },
       EINVAL},
      {"set_block_size_again", [&] { return SlidingWindow_SetBlockSize(sized.get(), 512); },
       EALREADY},
      {"set_block_size_first", [&] { return SlidingWindow_SetBlockSize(noSize.get(), 64); }, 0},
      {"set_block_size_zero", [&] { return SlidingWindow_SetBlockSize(r.get(), 0); }, EINVAL},
      {"set_win_size_zero", [&] { return SlidingWindow_SetWinSize(r.get(), 0); }, EINVAL},
      {"flags_of_absent_block",
       [&] {
         // f is only read if the call succeeds; here ENOENT is expected.
         uint8_t f;
         return SlidingWindow_GetBlockFlags(r.get(), 5, &f);
       },
       ENOENT},
      {"set_flags_of_absent_block", [&] { return SlidingWindow_SetBlockFlags(r.get(), 5, 1); },
       ENOENT},
      {"read_incomplete",
       [&] {
         size_t n;
         // Read returns a pointer, so it is mapped to 0 or -1 to fit the table; r is still
         // incomplete at this point, so the test expects ENODATA.
         return SlidingWindow_Read(r.get(), &n) ? 0 : -1;
       },
       ENODATA},
      {"stats_incomplete",
       [&] {
         SlidingWindowStats s;
         return SlidingWindow_GetStats(r.get(), &s);
       },
       EINVAL},
      {"ping_absent_block", [&] { return SlidingWindow_UpdatePingTime(filled.get(), 9); }, ENOENT},
      {"ping_never_sent", [&] { return SlidingWindow_UpdatePingTime(filled.get(), 0); }, EINVAL},
      {"adapt_receiving_window", [&] { return SlidingWindow_UpdateWinSize(r.get()); }, EINVAL},
      {"iter_cleared",
       [&] { return SlidingWindow_ReadBlockIter(cleared.get(), false, record, nullptr); }, EINVAL},
      {"last_block_sets_end",
       [&] { return SlidingWindow_WriteBlock(r.get(), 10, &byte, 1, true, &last); }, 0},
      {"block_past_last",
       [&] { return SlidingWindow_WriteBlock(r.get(), 11, &byte, 1, true, nullptr); }, ERANGE},
      {"second_different_last",
       [&] { return SlidingWindow_WriteBlock(r.get(), 5, &byte, 1, true, &last); }, ERANGE},
      {"block_before_last",
       [&] { return SlidingWindow_WriteBlock(r.get(), 5, &byte, 1, true, nullptr); }, 0},
      {"null_window", [] { return SlidingWindow_Advance(nullptr, nullptr); }, EINVAL},
  };
  // errno is reset before each call so a value left by an earlier case cannot pass the check; a
  // refusal must return -1 and set exactly the listed errno.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    const int rc = c.op();
    if (c.err == 0) {
      EXPECT_EQ(0, rc);
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(c.err, errno);
    }
  }
}

// Blocks arrive as 2 (marked last, 2 bytes) and then 1; the base stays at 0 until block 0 arrives.
TEST(SlidingWindowTest, ReceivingWindowWaitsForBlockZeroThenJoinsInOrder) {
  Win w = rx(4, 70);
  const uint8_t none = 0, last = SW_BLOCK_LAST;
  ASSERT_EQ(0, SlidingWindow_WriteBlock(w.get(), 2, reinterpret_cast<const uint8_t*>("ij"), 2, true,
                                        &last));
  ASSERT_EQ(0, SlidingWindow_WriteBlock(w.get(), 1, reinterpret_cast<const uint8_t*>("efgh"), 4,
                                        true, &none));
  // Starts at 9 so the test can see that Advance really writes 0 into passed.
  uint8_t passed = 9;
  ASSERT_EQ(0, SlidingWindow_Advance(w.get(), &passed));
  EXPECT_EQ(0u, SlidingWindow_GetBase(w.get()));
  EXPECT_EQ(0, passed);
  EXPECT_FALSE(SlidingWindow_IsComplete(w.get()));

  ASSERT_EQ(0, SlidingWindow_WriteBlock(w.get(), 0, reinterpret_cast<const uint8_t*>("abcd"), 4,
                                        true, &none));
  ASSERT_EQ(0, SlidingWindow_Advance(w.get(), &passed));
  // With blocks 0..2 held and block 2 marked last, one Advance moves the base to 3, one past the
  // last block, and sets passed to 1.
  EXPECT_EQ(1, passed);
  EXPECT_EQ(3u, SlidingWindow_GetBase(w.get()));
  EXPECT_TRUE(SlidingWindow_IsComplete(w.get()));
  size_t n = 0;
  // Read returns a heap buffer that the caller frees with free; n receives its length, 4 + 4 + 2 =
  // 10.
  std::unique_ptr<uint8_t, decltype(&std::free)> joined(SlidingWindow_Read(w.get(), &n), std::free);
  ASSERT_TRUE(joined);
  EXPECT_EQ("abcdefghij", std::string(reinterpret_cast<char*>(joined.get()), n));
  SlidingWindowStats s;
  ASSERT_EQ(0, SlidingWindow_GetStats(w.get(), &s));
  EXPECT_EQ(10u, s.totalBytes);
  EXPECT_EQ(3u, s.blockCount);

  // A later advance keeps it complete; clearing frees the blocks but keeps the figures.
  ASSERT_EQ(0, SlidingWindow_Advance(w.get(), &passed));
  // There is nothing new to pass, so passed is 0 again, yet the window stays complete.
  EXPECT_EQ(0, passed);
  EXPECT_TRUE(SlidingWindow_IsComplete(w.get()));
  ASSERT_EQ(0, SlidingWindow_Clear(w.get()));
  EXPECT_TRUE(SlidingWindow_IsCleared(w.get()));
  EXPECT_TRUE(SlidingWindow_IsComplete(w.get()));
  // GetStats still succeeds after Clear, so the figures outlive the blocks.
  EXPECT_EQ(0, SlidingWindow_GetStats(w.get(), &s));
}

TEST(SlidingWindowTest, BlocksHeldBeforeTheLastArrivedAreNeitherJoinedNorCounted) {
  // A peer sends blocks 0..3, then declares block 1 the last: only 0 and 1 form the transfer.
  Win w = rx(2, 70);
  const uint8_t none = 0, last = SW_BLOCK_LAST;
  ASSERT_EQ(0, SlidingWindow_WriteBlock(w.get(), 3, reinterpret_cast<const uint8_t*>("zz"), 2, true,
                                        &none));
  ASSERT_EQ(0, SlidingWindow_WriteBlock(w.get(), 2, reinterpret_cast<const uint8_t*>("yy"), 2, true,
                                        &none));
  ASSERT_EQ(0, SlidingWindow_WriteBlock(w.get(), 0, reinterpret_cast<const uint8_t*>("ab"), 2, true,
                                        &none));
  ASSERT_EQ(0, SlidingWindow_WriteBlock(w.get(), 1, reinterpret_cast<const uint8_t*>("c"), 1, true,
                                        &last));
  uint8_t passed = 0;
  // Advance stops at block 1, the declared last block; blocks 2 and 3 stay stored but lie past the
  // end.
  ASSERT_EQ(0, SlidingWindow_Advance(w.get(), &passed));
  EXPECT_EQ(1, passed);
  EXPECT_EQ(2u, SlidingWindow_GetBase(w.get()));
  size_t n = 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> joined(SlidingWindow_Read(w.get(), &n), std::free);
  // The result is "ab" + "c"; "yy" and "zz" are left out, giving 3 bytes in 2 blocks.
  EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(joined.get()), n));
  SlidingWindowStats s;
  ASSERT_EQ(0, SlidingWindow_GetStats(w.get(), &s));
  EXPECT_EQ(3u, s.totalBytes);
  EXPECT_EQ(2u, s.blockCount);
}

TEST(SlidingWindowTest, ReceivingWindowIsClampedTo512) {
  // Asked for four billion blocks, the receiving window holds SW_MAX_WINDOW; block 511 is accepted
  // and block 512 is refused with ERANGE, so from base 0 the limit is 512 blocks.
  Win w = rx(16, 4000000000u);
  EXPECT_EQ(SW_MAX_WINDOW, SlidingWindow_GetWinSize(w.get()));
  // SetWinSize succeeds but is clamped in the same way.
  ASSERT_EQ(0, SlidingWindow_SetWinSize(w.get(), 100000));
  EXPECT_EQ(SW_MAX_WINDOW, SlidingWindow_GetWinSize(w.get()));
  const uint8_t b = 1;
  errno = 0;
  EXPECT_EQ(-1, SlidingWindow_WriteBlock(w.get(), 512, &b, 1, true, nullptr));
  EXPECT_EQ(ERANGE, errno);
  EXPECT_EQ(0, SlidingWindow_WriteBlock(w.get(), 511, &b, 1, true, nullptr));
  // The sending side keeps what it is given: its own payload bounds it.
  Win t = tx(16, 1000);
  EXPECT_EQ(1000u, SlidingWindow_GetWinSize(t.get()));
}

TEST(SlidingWindowTest, ByteLimitRefusesBlocksEndingPastIt) {
  Win w = rx(1024, 512);
  // The limit is 4 * 1024 + 100 = 4196 bytes. Blocks 0..3 fill 4096, so block 4 may hold 100
  // bytes; with 101 bytes it would end at 4197.
  ASSERT_EQ(0, SlidingWindow_SetMaxBytes(w.get(), 4 * 1024 + 100));
  const auto block = pattern(1024);
  for (uint32_t n = 0; n < 4; ++n) {
    ASSERT_EQ(0, SlidingWindow_WriteBlock(w.get(), n, block.data(), 1024, true, nullptr));
  }
  errno = 0;
  EXPECT_EQ(-1, SlidingWindow_WriteBlock(w.get(), 4, block.data(), 101, true, nullptr));
  EXPECT_EQ(ERANGE, errno);
  EXPECT_EQ(0, SlidingWindow_WriteBlock(w.get(), 4, block.data(), 100, true, nullptr));
  // Block 5 would start at 5120, past the limit, so even one byte is refused.
  EXPECT_EQ(-1, SlidingWindow_WriteBlock(w.get(), 5, block.data(), 1, true, nullptr));
  // The window check is off (false), as in block_beyond_unchecked, yet the byte limit still
  // refuses this block with ERANGE.
  EXPECT_EQ(-1, SlidingWindow_WriteBlock(w.get(), 0xffffffffu, block.data(), 1, false, nullptr));
  EXPECT_EQ(ERANGE, errno);
}

TEST(SlidingWindowTest, SendingSideSlidesOnlyOverAcknowledgedBlocks) {
  // A 100-block payload: blocks 0..69 form the first window; 70 enters once 0 is acknowledged.
  Win w = tx(10, 70);
  // 1000 bytes at block size 10 make 100 blocks, with a window of 70.
  const auto data = pattern(1000);
  ASSERT_EQ(0, SlidingWindow_Write(w.get(), data.data(), data.size()));
  Visit first;
  ASSERT_EQ(1, SlidingWindow_ReadBlockIter(w.get(), true, record, &first));
  ASSERT_EQ(70u, first.seen.size());
  EXPECT_EQ(69u, first.seen.back().first);

  // Acknowledging block 1 alone does not move the base, because block 0 is still outstanding.
  ASSERT_EQ(0, SlidingWindow_SetBlockFlags(w.get(), 1, SW_BLOCK_SENT | SW_BLOCK_ACKED));
  ASSERT_EQ(0, SlidingWindow_Advance(w.get(), nullptr));
  EXPECT_EQ(0u, SlidingWindow_GetBase(w.get()));
  ASSERT_EQ(0, SlidingWindow_SetBlockFlags(w.get(), 0, SW_BLOCK_SENT | SW_BLOCK_ACKED));
  ASSERT_EQ(0, SlidingWindow_Advance(w.get(), nullptr));
  // Once blocks 0 and 1 are both acknowledged, the base moves to 2 and the walk covers blocks
  // 2..71.
  EXPECT_EQ(2u, SlidingWindow_GetBase(w.get()));
  Visit next;
  ASSERT_EQ(1, SlidingWindow_ReadBlockIter(w.get(), true, record, &next));
  EXPECT_EQ(2u, next.seen.front().first);
  EXPECT_EQ(71u, next.seen.back().first);

  // A sender answering 0 stops the walk and that answer comes back.
  Visit stop;
  stop.stopAfter = 3;
  EXPECT_EQ(0, SlidingWindow_ReadBlockIter(w.get(), false, record, &stop));
  EXPECT_EQ(3u, stop.seen.size());

  // Marks blocks 2..99 sent and acknowledged, and marks 99 as the last block.
  for (uint32_t n = 2; n < 100; ++n) {
    ASSERT_EQ(0, SlidingWindow_SetBlockFlags(
                     w.get(), n, SW_BLOCK_ACKED | SW_BLOCK_SENT | (n == 99 ? SW_BLOCK_LAST : 0)));
  }
  uint8_t passed = 0;
  ASSERT_EQ(0, SlidingWindow_Advance(w.get(), &passed));  // at most one window per call
  // Starting from base 2, one call moves the base 70 blocks, to 72; block 99 has not been passed
  // yet, so passed stays 0.
  EXPECT_EQ(72u, SlidingWindow_GetBase(w.get()));
  EXPECT_EQ(0, passed);
  // The second call passes the remaining 28 blocks, including 99, and reports 1.
  ASSERT_EQ(0, SlidingWindow_Advance(w.get(), &passed));
  EXPECT_EQ(1, passed);
  EXPECT_TRUE(SlidingWindow_IsComplete(w.get()));
  uint64_t total = 0;
  ASSERT_EQ(0, SlidingWindow_GetTotalSize(w.get(), &total));
  // The total is the full payload: 100 blocks × 10 = 1000.
  EXPECT_EQ(1000u, total);
}

}  // namespace
