// The sending window's adaptation (coap/blocks/coap_window.h): losses and round trips counted,
// and the window size shrunk, recovered or grown from them.
#include <cerrno>

#include "coap/blocks/coap_window.h"
#include "coap/blocks/coap_window_internal.h"
#include "coap/support/coap_require.h"

namespace {

using Window = struct SlidingWindow;
using coap_window_internal::findBlock;

}  // namespace

// Until this is called, SlidingWindow_UpdateWinSize returns 0 and leaves the window size as it is;
// nothing in this file clears the flag again.
int SlidingWindow_SetChangable(Window* window) {
  COAP_REQUIRE(window != nullptr, -1);
  window->changable = 1;
  return 0;
}

// Once set, SlidingWindow_UpdateWinSize leaves the size as it is from then on, whatever state the
// adaptation is in.
int SlidingWindow_SetLastSent(Window* window) {
  COAP_REQUIRE(window != nullptr, -1);
  window->lastSent = 1;
  return 0;
}

// Makes the next SlidingWindow_UpdateWinSize shrink the window, and from now on judges round trips
// against the after-loss slow threshold and limit.
int SlidingWindow_OnLoss(Window* window) {
  COAP_REQUIRE(window != nullptr, -1);
  ++window->losses;
  window->adaptState = SW_ADAPT_SHRINK;
  window->slowLimit = SW_SLOW_LIMIT_AFTER_LOSS;
  window->slowMs = SW_SLOW_MS_AFTER_LOSS;
  return 0;
}

// Fails with ENOENT when the block is not held; the round trip runs from the block's recorded send
// time to now.
int SlidingWindow_UpdatePingTime(Window* window, uint32_t number) {
  COAP_REQUIRE(window != nullptr, -1);
  const SlidingWindowBlock* b = findBlock(window, number);
  if (b == nullptr) {
    errno = ENOENT;
    return -1;
  }
  COAP_REQUIRE(b->sendTimeUs != 0, -1);
  // Round trips are measured in 32 bits: a block acknowledged more than 71 minutes after it was
  // sent wraps, which the retransmission limits make impossible.
  const uint32_t rtt = static_cast<uint32_t>(static_cast<uint64_t>(Clock_NowUs()) - b->sendTimeUs);
  // The round trip is in microseconds and slowMs in milliseconds: 250000 µs is 250 ms, which
  // counts as slow when slowMs is 200. More slow trips than slowLimit force a shrink. While
  // recovering, each fast trip takes one off slowCount, and SlidingWindow_UpdateWinSize starts
  // growing only when it reaches zero.
  if (rtt / 1000 > window->slowMs) {
    ++window->slowCount;
    if (window->slowCount > window->slowLimit) window->adaptState = SW_ADAPT_SHRINK;
  } else if (window->adaptState == SW_ADAPT_RECOVERING && window->slowCount != 0) {
    --window->slowCount;
  }
  // Late counts against a fixed bound, whatever the adaptation state; the pool's log reports it as
  // a share of the blocks.
  if (rtt > SW_LATE_US) ++window->lateCount;
  if (rtt > window->maxRttUs) window->maxRttUs = rtt;
  if (rtt < window->minRttUs) window->minRttUs = rtt;
  return 0;
}

// Only sending windows adapt. Shrink moves to recovering, recovering moves to growing once no slow
// trips remain, and growing adds at most one block per call.
int SlidingWindow_UpdateWinSize(Window* window) {
  COAP_REQUIRE(window != nullptr && !window->isRx, -1);
  if (!window->changable || window->lastSent) return 0;
  switch (window->adaptState) {
    case SW_ADAPT_SHRINK: {
      uint64_t acked = 0;
      // Counted in 64 bits so that base + winSize cannot wrap near the top of the 32-bit block
      // numbers; the count stops at the first block that is missing or unacknowledged.
      for (uint64_t n = window->base; n < static_cast<uint64_t>(window->base) + window->winSize;
           ++n) {
        const SlidingWindowBlock* b = findBlock(window, static_cast<uint32_t>(n));
        if (b == nullptr || !(b->flags & SW_BLOCK_ACKED)) break;
        ++acked;
      }
      // The new size is the larger of half plus one and the unacknowledged rest. With winSize 10
      // and 3 acked: half 6, less 7, so 7. With 8 acked: less 2, so 6.
      const uint64_t half = window->winSize / 2 + 1;
      const uint64_t less = window->winSize - acked;
      window->winSize = half > less ? half : less;
      window->adaptState = SW_ADAPT_RECOVERING;
      break;
    }
    case SW_ADAPT_RECOVERING:
      if (window->slowCount == 0) window->adaptState = SW_ADAPT_GROWING;
      break;
    default:
      // Growth is capped by SW_MAX_WINDOW and by the number of blocks held.
      if (window->winSize < SW_MAX_WINDOW && window->winSize < window->heldCount &&
          window->heldCount > window->base) {
        ++window->winSize;
      }
      break;
  }
  return 0;
}
