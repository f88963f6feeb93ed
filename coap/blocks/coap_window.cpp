// The sliding window's blocks (coap/blocks/coap_window.h): creation, storing and bounds, sliding
// the base, joining, the walk that hands blocks to a sender, and the window's figures.
#include "coap/blocks/coap_window.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/blocks/coap_window_internal.h"
#include "coap/support/coap_require.h"

namespace coap_window_internal {

// Looks a block up by number in the window's hash table; a cleared window (blocks NULL) answers
// NULL, so every caller treats it as holding nothing.
SlidingWindowBlock* findBlock(const struct SlidingWindow* w, uint32_t number) {
  if (w->blocks == nullptr) return nullptr;
  void** slot = HashTable_FindInt(w->blocks, number);
  return slot == nullptr ? nullptr : static_cast<SlidingWindowBlock*>(*slot);
}

}  // namespace coap_window_internal

namespace {

using Window = struct SlidingWindow;
using coap_window_internal::findBlock;

// Sets errno and answers false, so that withinTransfer can refuse a block in a single return
// statement.
bool refuse(int err) {
  errno = err;
  return false;
}

void freeBlock(SlidingWindowBlock* b) {
  if (b == nullptr) return;
  std::free(b->data);
  std::free(b);
}

// Frees each block and nulls its slot before SlidingWindow_Clear frees the table itself; it always
// continues, so every block is visited.
HashTableVisit freeBlockVisitor(const char*, uint32_t, void** value, void*) {
  freeBlock(static_cast<SlidingWindowBlock*>(*value));
  *value = nullptr;
  return HASHTABLE_CONTINUE;
}

// Stores a copy of the bytes under number; the number must not be held yet.
int storeBlock(Window* w, uint32_t number, const uint8_t* data, size_t length, uint8_t flags) {
  // The block and its copy are made before the table slot, so a failed insert only has to free the
  // block; callers pass a length above 0 and check for duplicates first.
  auto* b = static_cast<SlidingWindowBlock*>(std::calloc(1, sizeof(SlidingWindowBlock)));
  if (b == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  b->data = static_cast<uint8_t*>(std::malloc(length));
  if (b->data == nullptr) {
    std::free(b);
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(b->data, data, length);
  b->length = length;
  b->flags = flags;
  void** slot = HashTable_InsertInt(w->blocks, number, nullptr);
  if (slot == nullptr) {
    freeBlock(b);
    errno = ENOMEM;
    return -1;
  }
  *slot = b;
  // highest is not valid while nothing is held, so the first block sets it whatever its number: a
  // first block 5 makes highest 5, and a later block 3 leaves it there.
  if (w->heldCount == 0 || number > w->highest) w->highest = number;
  ++w->heldCount;
  // withinTransfer has already refused a second, different last block, so lastNumber is only ever
  // set to one number.
  if (flags & SW_BLOCK_LAST) {
    w->hasLast = 1;
    w->lastNumber = number;
  }
  return 0;
}

// The mended bounds of a block about to be stored: nothing past the last block, one last block
// only, nothing past the byte limit.
bool withinTransfer(const Window* w, uint32_t number, size_t length, uint8_t flags) {
  // Example with blockSize 1024 and maxBytes 4096: block 3 starts at 3072 and 1024 bytes fit
  // exactly; block 4 starts at 4096, leaving 0 bytes, so any length is refused. Testing offset >
  // maxBytes first keeps the unsigned subtraction from wrapping.
  if (w->hasLast && number > w->lastNumber) return refuse(ERANGE);
  if (w->hasLast && (flags & SW_BLOCK_LAST) && number != w->lastNumber) return refuse(ERANGE);
  if (w->maxBytes != 0) {
    // number < 2^32 and blockSize is a block size, so the product stays far below 2^64.
    const uint64_t offset = static_cast<uint64_t>(number) * w->blockSize;
    if (offset > w->maxBytes || length > w->maxBytes - offset) return refuse(ERANGE);
  }
  return true;
}

// Blocks a walk can visit, in number order: [first, end).
struct Span {
  uint64_t first;
  uint64_t end;
};

// A block numbered past the last can be held when it came before the last one was known, so the
// end is cut to lastNumber + 1: highest 10 with last 5 gives [0, 6). With windowOnly, base 2 and
// winSize 3 give [2, 5); the sum is in 64 bits so it cannot wrap.
Span heldSpan(const Window* w, bool windowOnly) {
  Span s{0, 0};
  if (w->heldCount == 0) return s;
  s.end = static_cast<uint64_t>(w->highest) + 1;
  if (w->hasLast && w->lastNumber < w->highest) s.end = static_cast<uint64_t>(w->lastNumber) + 1;
  if (windowOnly) {
    s.first = w->base;
    const uint64_t windowEnd = static_cast<uint64_t>(w->base) + w->winSize;
    if (windowEnd < s.end) s.end = windowEnd;
  }
  return s;
}

}  // namespace

// Only a receiving window clamps its size, so a sending window keeps whatever size it is given.
// minRttUs starts at UINT32_MAX so that the first round trip becomes the minimum.
struct SlidingWindow* SlidingWindow(bool isTx, uint64_t blockSize, uint64_t winSize) {
  COAP_REQUIRE(winSize != 0, nullptr);
  auto* w = static_cast<Window*>(std::calloc(1, sizeof(Window)));
  if (w == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  w->blocks = HashTable_New(HASHTABLE_INT_KEYS);
  if (w->blocks == nullptr) {
    std::free(w);
    errno = ENOMEM;
    return nullptr;
  }
  w->isRx = isTx ? 0 : 1;
  w->blockSize = blockSize;
  w->winSize = (w->isRx && winSize > SW_MAX_WINDOW) ? SW_MAX_WINDOW : winSize;
  w->slowLimit = SW_SLOW_LIMIT;
  w->slowMs = SW_SLOW_MS;
  w->minRttUs = UINT32_MAX;
  w->startUs = static_cast<uint64_t>(Clock_NowUs());
  return w;
}

// Setting blocks to NULL is what marks the window cleared: Write and WriteBlock then refuse it,
// and findBlock finds nothing. complete, hasLast, lastNumber and the figures stay as they were.
int SlidingWindow_Clear(Window* window) {
  COAP_REQUIRE(window != nullptr, -1);
  if (window->blocks != nullptr) {
    HashTable_ForEach(window->blocks, freeBlockVisitor, nullptr);
    HashTable_Free(window->blocks);
    window->blocks = nullptr;
  }
  window->heldCount = 0;
  return 0;
}

void SlidingWindow_Free(Window* window) {
  if (window == nullptr) return;
  SlidingWindow_Clear(window);
  std::free(window);
}

// Example with blockSize 1024 and 2500 bytes: blocks 0 and 1 of 1024 bytes, and block 2 of 452
// bytes with SW_BLOCK_LAST. With 2048 bytes, block 1 is the last, since 1024 left is not more than
// blockSize. The byte limit is not checked here.
int SlidingWindow_Write(Window* window, const uint8_t* data, size_t length) {
  COAP_REQUIRE(window != nullptr && data != nullptr && length != 0, -1);
  if (window->blocks == nullptr || window->heldCount > 0) {
    errno = ENOTEMPTY;
    return -1;
  }
  if (window->blockSize == 0) {
    errno = EBADF;
    return -1;
  }
  size_t offset = 0;
  for (uint32_t number = 0; offset < length; ++number) {
    const size_t left = length - offset;
    const bool last = left <= window->blockSize;
    const size_t take = last ? left : static_cast<size_t>(window->blockSize);
    if (storeBlock(window, number, data + offset, take, last ? SW_BLOCK_LAST : 0) != 0) return -1;
    offset += take;
  }
  return 0;
}

int SlidingWindow_WriteBlock(Window* window, uint32_t number, const uint8_t* data, size_t length,
                             bool checkRange, const uint8_t* flags) {
  COAP_REQUIRE(window != nullptr && data != nullptr && length != 0 && window->blocks != nullptr,
               -1);
  if (window->blockSize == 0) {
    errno = EBADF;
    return -1;
  }
  if (length > window->blockSize) {
    errno = E2BIG;
    return -1;
  }
  // number - base is computed only once number >= base is known, so it cannot wrap. With base 10
  // and winSize 4, blocks 10 to 13 pass and block 14 gives 4 >= 4, ERANGE.
  if (checkRange && (number < window->base || number - window->base >= window->winSize)) {
    errno = ERANGE;
    return -1;
  }
  const uint8_t f = flags != nullptr ? *flags : 0;
  // The transfer bounds come before the duplicate test, so a repeated block numbered past the last
  // block answers ERANGE, not EEXIST.
  if (!withinTransfer(window, number, length, f)) return -1;
  if (findBlock(window, number) != nullptr) {
    errno = EEXIST;
    return -1;
  }
  return storeBlock(window, number, data, length, f);
}

int SlidingWindow_Advance(Window* window, uint8_t* lastPassed) {
  COAP_REQUIRE(window != nullptr, -1);
  uint8_t passedLast = 0;
  // The base never moves back over the last block, so a complete window stays complete.
  if (window->complete) {
    if (lastPassed != nullptr) *lastPassed = 0;
    return 0;
  }
  // The end is fixed from base as it was on entry. The UINT32_MAX bound keeps base from wrapping.
  // Example for a receiving window with base 0, winSize 4 and blocks 0, 1 and 3 held: base stops
  // at 2.
  const uint64_t end = static_cast<uint64_t>(window->base) + window->winSize;
  while (window->base < end && window->base < UINT32_MAX) {
    const SlidingWindowBlock* b = findBlock(window, window->base);
    if (b == nullptr) break;
    if (!window->isRx && !(b->flags & SW_BLOCK_ACKED)) break;
    ++window->base;
    if (b->flags & SW_BLOCK_LAST) {
      passedLast = 1;
      break;
    }
  }
  if (passedLast) {
    window->complete = 1;
    window->endUs = static_cast<uint64_t>(Clock_NowUs());
    uint64_t total = 0;
    uint32_t count = 0;
    // Since the walk stops just after the last block, the numbers below base are exactly 0 to the
    // last, which is what the totals count.
    for (uint64_t n = 0; n < window->base; ++n) {
      const SlidingWindowBlock* b = findBlock(window, static_cast<uint32_t>(n));
      if (b == nullptr) continue;
      total += b->length;
      ++count;
    }
    window->totalBytes = total;
    window->blockCount = count;
  }
  if (lastPassed != nullptr) *lastPassed = passedLast;
  return 0;
}

uint8_t* SlidingWindow_Read(Window* window, size_t* length) {
  COAP_REQUIRE(window != nullptr && length != nullptr, nullptr);
  if (!window->complete || window->blocks == nullptr || !window->hasLast) {
    errno = ENODATA;
    return nullptr;
  }
  // A complete window holds every block from 0 to the last: the base passed each of them.
  size_t total = 0;
  // The first pass proves every block from 0 to the last is held before anything is allocated, so
  // the copying pass needs no NULL check. n is 64-bit, so a lastNumber of UINT32_MAX still ends
  // the loop.
  for (uint64_t n = 0; n <= window->lastNumber; ++n) {
    const SlidingWindowBlock* b = findBlock(window, static_cast<uint32_t>(n));
    if (b == nullptr) {
      errno = ENODATA;
      return nullptr;
    }
    total += b->length;
  }
  auto* out = static_cast<uint8_t*>(std::malloc(total));
  if (out == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t at = 0;
  for (uint64_t n = 0; n <= window->lastNumber; ++n) {
    const SlidingWindowBlock* b = findBlock(window, static_cast<uint32_t>(n));
    std::memcpy(out + at, b->data, b->length);
    at += b->length;
  }
  *length = total;
  return out;
}

int SlidingWindow_ReadBlockIter(Window* window, bool windowOnly, SlidingWindowSender sender,
                                void* context) {
  COAP_REQUIRE(window != nullptr && sender != nullptr && window->blocks != nullptr, -1);
  const Span span = heldSpan(window, windowOnly);
  // An empty window gives an empty span and the answer 1. Numbers that are not held are skipped.
  // The sender gets pointers into the block record itself, so the send time and flags it writes
  // stay with the block.
  for (uint64_t n = span.first; n < span.end; ++n) {
    SlidingWindowBlock* b = findBlock(window, static_cast<uint32_t>(n));
    if (b == nullptr) continue;
    const int rc = sender(window, static_cast<uint32_t>(n), b->data, b->length, &b->sendTimeUs,
                          &b->flags, context);
    if (rc < 1) return rc;
  }
  return 1;
}

int SlidingWindow_GetBlockFlags(const Window* window, uint32_t number, uint8_t* flags) {
  COAP_REQUIRE(window != nullptr && flags != nullptr, -1);
  const SlidingWindowBlock* b = findBlock(window, number);
  if (b == nullptr) {
    errno = ENOENT;
    return -1;
  }
  *flags = b->flags;
  return 0;
}

int SlidingWindow_SetBlockFlags(Window* window, uint32_t number, uint8_t flags) {
  COAP_REQUIRE(window != nullptr, -1);
  SlidingWindowBlock* b = findBlock(window, number);
  if (b == nullptr) {
    errno = ENOENT;
    return -1;
  }
  b->flags = flags;
  return 0;
}

SlidingWindowBlock* SlidingWindow_GetBlock(const Window* window, uint32_t number) {
  COAP_REQUIRE(window != nullptr, nullptr);
  SlidingWindowBlock* b = findBlock(window, number);
  if (b == nullptr) errno = ENOENT;
  return b;
}

int SlidingWindow_SetBlockSize(Window* window, uint64_t size) {
  COAP_REQUIRE(window != nullptr && size != 0, -1);
  // The size is taken only once: a Block2 receiver sets it from the first block's szx, and later
  // blocks cannot change it.
  if (window->blockSize != 0) {
    errno = EALREADY;
    return -1;
  }
  window->blockSize = size;
  return 0;
}

int SlidingWindow_SetWinSize(Window* window, uint64_t size) {
  COAP_REQUIRE(window != nullptr && size != 0, -1);
  // Unlike the constructor, this can change the size of a running window; base stays, so only
  // where the window ends moves.
  window->winSize = (window->isRx && size > SW_MAX_WINDOW) ? SW_MAX_WINDOW : size;
  return 0;
}

int SlidingWindow_SetMaxBytes(Window* window, uint64_t maxBytes) {
  COAP_REQUIRE(window != nullptr, -1);
  window->maxBytes = maxBytes;
  return 0;
}

uint32_t SlidingWindow_GetBase(const Window* window) {
  return window == nullptr ? 0 : window->base;
}

uint64_t SlidingWindow_GetWinSize(const Window* window) {
  return window == nullptr ? 0 : window->winSize;
}

bool SlidingWindow_IsChangable(const Window* window) {
  return window != nullptr && window->changable;
}

bool SlidingWindow_IsComplete(const Window* window) {
  return window != nullptr && window->complete;
}

bool SlidingWindow_IsRx(const Window* window) { return window != nullptr && window->isRx; }

bool SlidingWindow_IsCleared(const Window* window) {
  return window != nullptr && window->blocks == nullptr;
}

int SlidingWindow_GetStats(const Window* window, SlidingWindowStats* out) {
  // The totals, blockCount and endUs are filled only when the window completes, so an incomplete
  // window is refused.
  COAP_REQUIRE(window != nullptr && out != nullptr && window->complete, -1);
  *out =
      SlidingWindowStats{window->startUs, window->endUs,    window->totalBytes, window->blockCount,
                         window->losses,  window->minRttUs, window->maxRttUs,   window->lateCount};
  return 0;
}

int SlidingWindow_GetTotalSize(const Window* window, uint64_t* out) {
  COAP_REQUIRE(window != nullptr && out != nullptr, -1);
  uint64_t total = 0;
  // highest is valid only while blocks are held. Unlike SlidingWindow_Read, the walk also counts
  // blocks held past the last block.
  if (window->heldCount > 0) {
    for (uint64_t n = 0; n <= window->highest; ++n) {
      const SlidingWindowBlock* b = findBlock(window, static_cast<uint32_t>(n));
      if (b != nullptr) total += b->length;
    }
  }
  *out = total;
  return 0;
}
