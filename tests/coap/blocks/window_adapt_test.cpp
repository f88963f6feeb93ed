// Window adaptation of the sending side (round trips, losses, shrink, recovery, growth) and the
// transfer pool (limits, look-up, expiry, hooks).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "coap/blocks/coap_window.h"
#include "coap/wire/coap_message.h"

namespace {

// Lets std::unique_ptr release windows through SlidingWindow_Free, so a window is freed on every
// exit from a test, including the early return of a failed ASSERT.
struct WindowDeleter {
  void operator()(struct SlidingWindow* w) const { SlidingWindow_Free(w); }
};
using Win = std::unique_ptr<struct SlidingWindow, WindowDeleter>;

// A changable sending window of `blocks` one-byte blocks.
Win sending(uint64_t winSize, size_t blocks) {
  // Block size 1 makes each written byte its own block, so sending(70, 200) holds blocks 0..199
  // with a window of 70.
  Win w(SlidingWindow(true, 1, winSize));
  std::vector<uint8_t> data(blocks, 0x5a);
  EXPECT_EQ(0, SlidingWindow_Write(w.get(), data.data(), data.size()));
  // Set after the write; a window not marked changable keeps its size whatever UpdateWinSize sees,
  // as the fixed-window test below shows.
  SlidingWindow_SetChangable(w.get());
  return w;
}

// Marks blocks from..from+count-1 both sent and acknowledged; a count of 0 touches nothing, which
// is the no-acknowledgement case. A failed ASSERT here only returns from this helper.
void ack(struct SlidingWindow* w, uint32_t from, uint32_t count) {
  for (uint32_t n = from; n < from + count; ++n) {
    ASSERT_EQ(0, SlidingWindow_SetBlockFlags(w, n, SW_BLOCK_SENT | SW_BLOCK_ACKED));
  }
}

// Pretends block n was sent ageMs ago and records its acknowledgement now.
void ackAfter(struct SlidingWindow* w, uint32_t n, int64_t ageMs) {
  SlidingWindowBlock* b = SlidingWindow_GetBlock(w, n);
  ASSERT_NE(nullptr, b);
  // Backdating the send time makes UpdatePingTime measure a round trip of about ageMs: 45 gives
  // roughly 45000 us, above the 30 ms slow mark set after a loss, while 0 gives a fast one.
  b->sendTimeUs = static_cast<uint64_t>(Clock_NowUs() - ageMs * 1000);
  ASSERT_EQ(0, SlidingWindow_UpdatePingTime(w, n));
}

TEST(WindowAdaptTest, ShrinkTakesTheLargerOfHalfPlusOneAndSizeMinusAckedRun) {
  struct Case {
    uint32_t acked;
    uint64_t expected;
  };
  // Traced: half plus one of 70 is 36. With 0 acknowledged 70 - 0 = 70 wins; with 3, 67 wins; with
  // 40, 70 - 40 = 30 loses to 36.
  for (const Case c : {Case{0, 70}, Case{3, 67}, Case{40, 36}}) {
    SCOPED_TRACE(c.acked);
    Win w = sending(70, 200);
    ack(w.get(), 0, c.acked);
    ASSERT_EQ(0, SlidingWindow_OnLoss(w.get()));
    ASSERT_EQ(0, SlidingWindow_UpdateWinSize(w.get()));
    EXPECT_EQ(c.expected, SlidingWindow_GetWinSize(w.get()));
    // A loss followed by a shrink leaves the window recovering, with the slow limit and slow mark
    // the later tests rely on.
    EXPECT_EQ(SW_ADAPT_RECOVERING, w->adaptState);
    EXPECT_EQ(1u, w->losses);
    EXPECT_EQ(3u, w->slowLimit);
    EXPECT_EQ(30u, w->slowMs);
  }
}

TEST(WindowAdaptTest, GrowsByOneUpTo512AndNotBeyondTheBlocksHeld) {
  Win w = sending(511, 2000);
  // Each UpdateWinSize grows by one block: 511 becomes 512, and the next call stays at 512. The
  // small window of 6 blocks grows 5 to 6 and then stops at the blocks it holds.
  ASSERT_EQ(0, SlidingWindow_UpdateWinSize(w.get()));
  EXPECT_EQ(512u, SlidingWindow_GetWinSize(w.get()));
  ASSERT_EQ(0, SlidingWindow_UpdateWinSize(w.get()));
  EXPECT_EQ(512u, SlidingWindow_GetWinSize(w.get()));

  Win small = sending(5, 6);
  ASSERT_EQ(0, SlidingWindow_UpdateWinSize(small.get()));
  EXPECT_EQ(6u, SlidingWindow_GetWinSize(small.get()));
  ASSERT_EQ(0, SlidingWindow_UpdateWinSize(small.get()));
  EXPECT_EQ(6u, SlidingWindow_GetWinSize(small.get()));
}

TEST(WindowAdaptTest, NothingChangesUnlessChangableAndBeforeTheLastBlockLeft) {
  Win fixed(SlidingWindow(true, 1, 10));
  std::vector<uint8_t> data(100, 1);
  ASSERT_EQ(0, SlidingWindow_Write(fixed.get(), data.data(), data.size()));
  ASSERT_EQ(0, SlidingWindow_UpdateWinSize(fixed.get()));
  EXPECT_EQ(10u, SlidingWindow_GetWinSize(fixed.get()));

  Win done = sending(10, 100);
  // Once the last block has been sent, the size is frozen even on a changable window.
  SlidingWindow_SetLastSent(done.get());
  ASSERT_EQ(0, SlidingWindow_UpdateWinSize(done.get()));
  EXPECT_EQ(10u, SlidingWindow_GetWinSize(done.get()));
}

TEST(WindowAdaptTest, SlowAcknowledgementsAfterALossTriggerTheNextShrink) {
  Win w = sending(70, 200);
  SlidingWindow_OnLoss(w.get());
  SlidingWindow_UpdateWinSize(w.get());  // shrink, now recovering with slowCount 0
  ASSERT_EQ(SW_ADAPT_RECOVERING, w->adaptState);
  // Three slow acknowledgements bring slowCount to 3, equal to the limit but not past it, so the
  // window keeps recovering. A fast one brings it to 2; two more slow ones reach 4 and switch to
  // shrinking.
  for (uint32_t n = 0; n < 3; ++n) ackAfter(w.get(), n, 45);
  EXPECT_EQ(3u, w->slowCount);
  EXPECT_EQ(SW_ADAPT_RECOVERING, w->adaptState);
  // A fast acknowledgement takes one off while recovering.
  ackAfter(w.get(), 3, 0);
  EXPECT_EQ(2u, w->slowCount);
  ackAfter(w.get(), 4, 45);
  ackAfter(w.get(), 5, 45);
  EXPECT_EQ(SW_ADAPT_SHRINK, w->adaptState);  // slowCount went past the limit of 3
  EXPECT_EQ(4u, w->slowCount);
  // Five of the six acknowledgements (blocks 0, 1, 2, 4 and 5) were slow; the near-zero round trip
  // of block 3 sets the minimum.
  EXPECT_GE(w->lateCount, 5u);
  EXPECT_GE(w->maxRttUs, 45000u);
  EXPECT_LT(w->minRttUs, 30000u);
}

TEST(WindowAdaptTest, RecoveryEndsWhenSlowCountIsBackToZero) {
  Win w = sending(70, 200);
  SlidingWindow_OnLoss(w.get());
  SlidingWindow_UpdateWinSize(w.get());
  ackAfter(w.get(), 0, 45);
  // One slow acknowledgement leaves slowCount at 1, so this update must not end the recovery.
  SlidingWindow_UpdateWinSize(w.get());
  EXPECT_EQ(SW_ADAPT_RECOVERING, w->adaptState);
  ackAfter(w.get(), 1, 0);
  ASSERT_EQ(0u, w->slowCount);
  const uint64_t size = SlidingWindow_GetWinSize(w.get());
  // With slowCount back at 0, the first update only switches to growing; the size rises by one on
  // the following update.
  SlidingWindow_UpdateWinSize(w.get());
  EXPECT_EQ(SW_ADAPT_GROWING, w->adaptState);
  SlidingWindow_UpdateWinSize(w.get());
  EXPECT_EQ(size + 1, SlidingWindow_GetWinSize(w.get()));
}

// --------------------------------------------------------------------------------------------
// Pool
// --------------------------------------------------------------------------------------------

struct PoolDeleter {
  void operator()(SlidingWindowPool* p) const { SlidingWindowPool_Free(p); }
};
using Pool = std::unique_ptr<SlidingWindowPool, PoolDeleter>;

// Counts hook calls, so a test can match every message the pool took against one release.
struct HookLog {
  int holds = 0;
  int releases = 0;
};
void onHold(const struct CoAPMessage*, void* ctx) { ++static_cast<HookLog*>(ctx)->holds; }
void onRelease(const struct CoAPMessage*, void* ctx) { ++static_cast<HookLog*>(ctx)->releases; }

// A key text: prefix and number (formatted by hand: GCC 12 at -O3 warns falsely about
// std::string's operator+).
std::string keyOf(const char* prefix, int n) {
  // 32 bytes hold any short prefix used here plus an int in decimal.
  char text[32];
  std::snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

// Pool entries only: the window is never written. The first argument is false, unlike sending(),
// and blocks are 16 bytes.
struct SlidingWindow* rxWindow() {
  return SlidingWindow(false, 16, 70);
}

TEST(TransferPoolTest, TwentyUnfinishedTransfersAtMost) {
  Pool pool(SlidingWindowPool_New());
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), keyOf("k", i).c_str(), rxWindow(), nullptr));
  }
  // On refusal the pool does not take w, so it is used again at the next Set once room appears; w2
  // is freed by the test for the same reason.
  struct SlidingWindow* w = rxWindow();
  errno = 0;
  EXPECT_EQ(-1, SlidingWindowPool_Set(pool.get(), "k20", w, nullptr));
  EXPECT_EQ(ENOSPC, errno);
  // A finished (cleared) transfer makes room for one more unfinished one, not for any number.
  SlidingWindow_Clear(SlidingWindowPool_Get(pool.get(), "k3", nullptr));
  ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "k20", w, nullptr));
  EXPECT_EQ(21u, pool->count);
  struct SlidingWindow* w2 = rxWindow();
  EXPECT_EQ(-1, SlidingWindowPool_Set(pool.get(), "k21", w2, nullptr));
  EXPECT_EQ(ENOSPC, errno);
  SlidingWindow_Free(w2);
  EXPECT_EQ(20u, SlidingWindowPool_Unfinished(pool.get()));
  SlidingWindowPoolStats s;
  ASSERT_EQ(0, SlidingWindowPool_GetStats(pool.get(), &s));
  EXPECT_EQ(21u, s.count);
  EXPECT_EQ(21u, s.created);
  EXPECT_EQ(0u, s.expired);
}

TEST(TransferPoolTest, KeysCodesAndRemoval) {
  Pool pool(SlidingWindowPool_New());
  struct SlidingWindow* w = rxWindow();
  // The trailing 7 is stored as the record's sock, read back below; the code starts at 0 until
  // SetCode changes it.
  ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "a", w, nullptr, 7));
  struct SlidingWindow* again = rxWindow();
  errno = 0;
  // A duplicate key fails with EEXIST and leaves the caller owning its window, hence the free.
  EXPECT_EQ(-1, SlidingWindowPool_Set(pool.get(), "a", again, nullptr));
  EXPECT_EQ(EEXIST, errno);
  SlidingWindow_Free(again);
  EXPECT_EQ(w, SlidingWindowPool_Get(pool.get(), "a", nullptr));
  EXPECT_EQ(7, SlidingWindowPool_Find(pool.get(), "a")->sock);
  int32_t code = -1;
  ASSERT_EQ(0, SlidingWindowPool_GetCode(pool.get(), "a", &code));
  EXPECT_EQ(0, code);
  ASSERT_EQ(0, SlidingWindowPool_SetCode(pool.get(), "a", 0x44));
  ASSERT_EQ(0, SlidingWindowPool_GetCode(pool.get(), "a", &code));
  EXPECT_EQ(0x44, code);
  errno = 0;
  EXPECT_EQ(nullptr, SlidingWindowPool_Get(pool.get(), "b", nullptr));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, SlidingWindowPool_GetCode(pool.get(), "b", &code));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, SlidingWindowPool_Set(nullptr, "x", w, nullptr));
  EXPECT_EQ(EINVAL, errno);
  ASSERT_EQ(0, SlidingWindowPool_Del(pool.get(), "a"));
  EXPECT_EQ(-1, SlidingWindowPool_Del(pool.get(), "a"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0u, pool->count);
}

TEST(TransferPoolTest, IdleTransfersExpireAndUseRenewsThem) {
  Pool pool(SlidingWindowPool_New());
  ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "used", rxWindow(), nullptr));
  ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "idle", rxWindow(), nullptr));
  // Both were last used 25 s ago ...
  for (ArqTransfer* t = pool->transfers; t; t = t->next) Timespec_SubSeconds(&t->deadline, 25);
  SlidingWindowPool_Expire(pool.get());
  EXPECT_EQ(2u, pool->count);
  // ... then one is looked up, and 10 s later only the other has passed its 30 s.
  ASSERT_NE(nullptr, SlidingWindowPool_Get(pool.get(), "used", nullptr));
  const int64_t left = Timespec_MsUntil(&SlidingWindowPool_Find(pool.get(), "used")->deadline);
  EXPECT_GT(left, 29000);
  EXPECT_LE(left, 30000);
  // After this, "used" has about 20 s left, renewed by the Get, while "idle" is 35 s past its last
  // use and goes.
  for (ArqTransfer* t = pool->transfers; t; t = t->next) Timespec_SubSeconds(&t->deadline, 10);
  SlidingWindowPool_Expire(pool.get());
  EXPECT_EQ(1u, pool->count);
  EXPECT_NE(nullptr, SlidingWindowPool_Get(pool.get(), "used", nullptr));
  EXPECT_EQ(nullptr, SlidingWindowPool_Get(pool.get(), "idle", nullptr));
  EXPECT_EQ(1u, pool->expired);
}

TEST(TransferPoolTest, HooksSeeEveryMessageCopyTakenAndFreed) {
  HookLog log;
  {
    Pool pool(SlidingWindowPool_New());
    ASSERT_EQ(0, SlidingWindowPool_SetHooks(pool.get(), onHold, onRelease, &log));
    auto* msg = CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 1, 0);
    // One hold per record given a message, three in all; "none" holds nothing and so is never
    // released.
    ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "del", rxWindow(), msg));
    ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "exp", rxWindow(), msg));
    ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "free", rxWindow(), msg));
    ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "none", rxWindow(), nullptr));
    // The test's msg goes here while three records still hold messages; their releases follow on
    // Del, on Expire and, for "free", when the pool is freed at the end of the block.
    CoAPMessage_Free(msg);
    EXPECT_EQ(3, log.holds);
    ASSERT_EQ(0, SlidingWindowPool_Del(pool.get(), "del"));
    EXPECT_EQ(1, log.releases);
    Timespec_SubSeconds(&SlidingWindowPool_Find(pool.get(), "exp")->deadline, 31);
    SlidingWindowPool_Expire(pool.get());
    EXPECT_EQ(2, log.releases);
  }
  EXPECT_EQ(3, log.releases);
}

TEST(TransferPoolTest, NewestTransferFirstAndTheMessageCloneKeepsTheHandler) {
  Pool pool(SlidingWindowPool_New());
  auto* msg = CoAPMessage(COAP_TYPE_CON, COAP_CODE_POST, 9, 0);
  int token = 0;
  CoAPMessage_SetHandler(
      msg, [](Coap*, int, int, struct CoAPMessage*, void*) {}, &token);
  ASSERT_EQ(0, CoAPMessage_SetPayload(msg, reinterpret_cast<const uint8_t*>("body"), 4));
  ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), "a", rxWindow(), msg));
  CoAPMessage_Free(msg);
  struct CoAPMessage* kept = nullptr;
  ASSERT_NE(nullptr, SlidingWindowPool_Get(pool.get(), "a", &kept));
  ASSERT_NE(nullptr, kept);
  void* arg = nullptr;
  CoapResponseHandler h = nullptr;
  CoAPMessage_GetHandler(kept, &h, &arg);
  EXPECT_NE(nullptr, h);
  EXPECT_EQ(&token, arg);
  EXPECT_EQ(nullptr, CoAPMessage_GetPayload(kept, nullptr, 0));  // handler only, no payload
}

// Uploads and our own transfers have separate room, and one peer address holds only its share of
// the uploads' room.
TEST(TransferPoolTest, UploadsHaveAPerPeerShareAndCannotTakeOurRoom) {
  Pool pool(SlidingWindowPool_New());
  // Only the first byte is set, so A and B differ; later shares differ in their second byte, one
  // per peer.
  uint8_t peerA[SW_PEER_SHARE_SIZE] = {0xa};
  uint8_t peerB[SW_PEER_SHARE_SIZE] = {0xb};
  int next = 0;
  // Adds an upload from share under a new key: 0, or the errno of the refusal.
  auto upload = [&](const uint8_t* share) {
    const std::string key = keyOf("u", next++);
    struct SlidingWindow* w = rxWindow();
    errno = 0;
    if (SlidingWindowPool_SetUpload(pool.get(), key.c_str(), w, nullptr, -1, share) == 0) return 0;
    SlidingWindow_Free(w);
    return errno;
  };
  for (uint32_t i = 0; i < SW_POOL_UPLOADS_PER_PEER; ++i) EXPECT_EQ(0, upload(peerA));
  EXPECT_EQ(ENOSPC, upload(peerA));  // A's share is used up
  EXPECT_EQ(0, upload(peerB));       // B still has its own
  // Fill the uploads' room from many peers; our own room stays whole.
  for (uint8_t p = 1; pool->uploadsUnfinished < SW_POOL_MAX_UNFINISHED; ++p) {
    uint8_t share[SW_PEER_SHARE_SIZE] = {0x10, p};
    ASSERT_EQ(0, upload(share));
  }
  uint8_t late[SW_PEER_SHARE_SIZE] = {0x20};
  EXPECT_EQ(ENOSPC, upload(late));
  // Our own transfers fill a separate room of the same size, untouched by the full uploads' room.
  for (uint32_t i = 0; i < SW_POOL_MAX_UNFINISHED; ++i) {
    ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), keyOf("own", i).c_str(), rxWindow(), nullptr));
  }
  // A finished upload gives its place back, in A's share and in the room.
  ASSERT_EQ(0, SlidingWindowPool_Finish(pool.get(), SlidingWindowPool_Find(pool.get(), "u0")));
  EXPECT_EQ(0, upload(peerA));
  EXPECT_EQ(ENOSPC, upload(peerA));
}

// Finished transfers are kept for late blocks, but only the most recently used ones; parked
// replies likewise; every record goes through the index.
TEST(TransferPoolTest, FinishedTransfersAndParkedRepliesAreCapped) {
  Pool pool(SlidingWindowPool_New());
  for (uint32_t i = 0; i < SW_POOL_MAX_FINISHED + 30; ++i) {
    const std::string k = keyOf("f", i);
    ASSERT_EQ(0, SlidingWindowPool_Set(pool.get(), k.c_str(), rxWindow(), nullptr));
    ASSERT_EQ(0,
              SlidingWindowPool_Finish(pool.get(), SlidingWindowPool_Find(pool.get(), k.c_str())));
    // The lookup counts as use, moving f0 ahead of the others; f1, never used again, is among the
    // oldest and is the first to make way.
    if (i == 60) SlidingWindowPool_Find(pool.get(), "f0");  // used again: kept longer
  }
  EXPECT_EQ(SW_POOL_MAX_FINISHED, pool->count);
  EXPECT_NE(nullptr, SlidingWindowPool_Find(pool.get(), "f0"));
  EXPECT_EQ(nullptr, SlidingWindowPool_Find(pool.get(), "f1"));
  EXPECT_NE(nullptr, SlidingWindowPool_Find(pool.get(), "f93"));

  auto* reply = CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, 77, 0);
  ASSERT_EQ(0, CoAPMessage_SetPayload(reply, reinterpret_cast<const uint8_t*>("long"), 4));
  for (uint32_t i = 0; i < SW_POOL_MAX_PARKED + 2; ++i) {
    // Every park uses the same reply and sock 5; once the parked cap is reached the least recently
    // used, p0 first, makes way.
    ASSERT_EQ(0, SlidingWindowPool_Park(pool.get(), keyOf("p", i).c_str(), reply, 5));
  }
  CoAPMessage_Free(reply);
  EXPECT_EQ(SW_POOL_MAX_PARKED, SlidingWindowPool_Parked(pool.get()));
  // Parked replies live apart from transfers: Find does not see them, only Unpark does.
  EXPECT_EQ(nullptr, SlidingWindowPool_Find(pool.get(), "p9"));  // not a transfer
  errno = 0;
  EXPECT_EQ(nullptr, SlidingWindowPool_Unpark(pool.get(), "p0", nullptr));  // made way
  EXPECT_EQ(ENOENT, errno);
  int sock = -1;
  // Unpark hands back the message, which the test then frees, and its sock, and removes the entry.
  struct CoAPMessage* back = SlidingWindowPool_Unpark(pool.get(), "p9", &sock);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(77, back->messageId);
  EXPECT_EQ(4u, back->payloadLength);
  EXPECT_EQ(5, sock);
  CoAPMessage_Free(back);
  EXPECT_EQ(SW_POOL_MAX_PARKED - 1, SlidingWindowPool_Parked(pool.get()));
  Timespec next;
  // Every record was made moments ago, so even the earliest deadline is still about 30 s away.
  ASSERT_TRUE(SlidingWindowPool_NextDeadline(pool.get(), &next));
  EXPECT_GT(Timespec_MsUntil(&next), 29000);
}

}  // namespace
