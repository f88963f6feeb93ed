#include "coap/blocks/coap_window.h"
#include "coap/support/coap_require.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using Window = struct SlidingWindow;

bool refuse(int err) {
  errno = err;
  return false;
}

SlidingWindowBlock* findBlock(const Window* w, uint32_t number) {
  if (w->blocks == nullptr) return nullptr;
  void** slot = HashTable_FindInt(w->blocks, number);
  return slot == nullptr ? nullptr : static_cast<SlidingWindowBlock*>(*slot);
}

void freeBlock(SlidingWindowBlock* b) {
  if (b == nullptr) return;
  std::free(b->data);
  std::free(b);
}

HashTableVisit freeBlockVisitor(const char*, uint32_t, void** value, void*) {
  freeBlock(static_cast<SlidingWindowBlock*>(*value));
  *value = nullptr;
  return HASHTABLE_CONTINUE;
}

// Stores a copy of the bytes under number; the number must not be held yet.
int storeBlock(Window* w, uint32_t number, const uint8_t* data, size_t length, uint8_t flags) {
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
  if (w->heldCount == 0 || number > w->highest) w->highest = number;
  ++w->heldCount;
  if (flags & SW_BLOCK_LAST) {
    w->hasLast = 1;
    w->lastNumber = number;
  }
  return 0;
}

// The mended bounds of a block about to be stored: nothing past the last block, one last block
// only, nothing past the byte limit.
bool withinTransfer(const Window* w, uint32_t number, size_t length, uint8_t flags) {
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
  if (checkRange && (number < window->base || number - window->base >= window->winSize)) {
    errno = ERANGE;
    return -1;
  }
  const uint8_t f = flags != nullptr ? *flags : 0;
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
  if (window->blockSize != 0) {
    errno = EALREADY;
    return -1;
  }
  window->blockSize = size;
  return 0;
}

int SlidingWindow_SetWinSize(Window* window, uint64_t size) {
  COAP_REQUIRE(window != nullptr && size != 0, -1);
  window->winSize = (window->isRx && size > SW_MAX_WINDOW) ? SW_MAX_WINDOW : size;
  return 0;
}

int SlidingWindow_SetMaxBytes(Window* window, uint64_t maxBytes) {
  COAP_REQUIRE(window != nullptr, -1);
  window->maxBytes = maxBytes;
  return 0;
}

int SlidingWindow_SetChangable(Window* window) {
  COAP_REQUIRE(window != nullptr, -1);
  window->changable = 1;
  return 0;
}

int SlidingWindow_SetLastSent(Window* window) {
  COAP_REQUIRE(window != nullptr, -1);
  window->lastSent = 1;
  return 0;
}

int SlidingWindow_OnLoss(Window* window) {
  COAP_REQUIRE(window != nullptr, -1);
  ++window->losses;
  window->adaptState = SW_ADAPT_SHRINK;
  window->slowLimit = SW_SLOW_LIMIT_AFTER_LOSS;
  window->slowMs = SW_SLOW_MS_AFTER_LOSS;
  return 0;
}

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
  if (rtt / 1000 > window->slowMs) {
    ++window->slowCount;
    if (window->slowCount > window->slowLimit) window->adaptState = SW_ADAPT_SHRINK;
  } else if (window->adaptState == SW_ADAPT_RECOVERING && window->slowCount != 0) {
    --window->slowCount;
  }
  if (rtt > SW_LATE_US) ++window->lateCount;
  if (rtt > window->maxRttUs) window->maxRttUs = rtt;
  if (rtt < window->minRttUs) window->minRttUs = rtt;
  return 0;
}

int SlidingWindow_UpdateWinSize(Window* window) {
  COAP_REQUIRE(window != nullptr && !window->isRx, -1);
  if (!window->changable || window->lastSent) return 0;
  switch (window->adaptState) {
    case SW_ADAPT_SHRINK: {
      uint64_t acked = 0;
      for (uint64_t n = window->base; n < static_cast<uint64_t>(window->base) + window->winSize;
           ++n) {
        const SlidingWindowBlock* b = findBlock(window, static_cast<uint32_t>(n));
        if (b == nullptr || !(b->flags & SW_BLOCK_ACKED)) break;
        ++acked;
      }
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
      if (window->winSize < SW_MAX_WINDOW && window->winSize < window->heldCount &&
          window->heldCount > window->base) {
        ++window->winSize;
      }
      break;
  }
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
  COAP_REQUIRE(window != nullptr && out != nullptr && window->complete, -1);
  *out =
      SlidingWindowStats{window->startUs, window->endUs,    window->totalBytes, window->blockCount,
                         window->losses,  window->minRttUs, window->maxRttUs,   window->lateCount};
  return 0;
}

int SlidingWindow_GetTotalSize(const Window* window, uint64_t* out) {
  COAP_REQUIRE(window != nullptr && out != nullptr, -1);
  uint64_t total = 0;
  if (window->heldCount > 0) {
    for (uint64_t n = 0; n <= window->highest; ++n) {
      const SlidingWindowBlock* b = findBlock(window, static_cast<uint32_t>(n));
      if (b != nullptr) total += b->length;
    }
  }
  *out = total;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------------------------

namespace {

void listUnlink(SlidingWindowPool* pool, ArqTransfer* t) {
  if (t->prev != nullptr) {
    t->prev->next = t->next;
  } else {
    pool->transfers = t->next;
  }
  if (t->next != nullptr) {
    t->next->prev = t->prev;
  } else {
    pool->last = t->prev;
  }
  t->prev = t->next = nullptr;
}

void listAppend(SlidingWindowPool* pool, ArqTransfer* t) {
  t->prev = pool->last;
  t->next = nullptr;
  if (pool->last != nullptr) {
    pool->last->next = t;
  } else {
    pool->transfers = t;
  }
  pool->last = t;
}

// A use: 30 s more, and the transfer becomes the most recently used, so that the list stays in
// the order of the deadlines and expiry only ever looks at its head.
void renew(SlidingWindowPool* pool, ArqTransfer* t) {
  Timespec_NowMonotonic(&t->deadline);
  Timespec_AddSeconds(&t->deadline, SW_POOL_IDLE_SECONDS);
  if (pool->last != t) {
    listUnlink(pool, t);
    listAppend(pool, t);
  }
}

ArqTransfer* lookup(const SlidingWindowPool* pool, const char* key) {
  auto it = pool->index->find(std::string_view(key));
  if (it == pool->index->end()) {
    errno = ENOENT;
    return nullptr;
  }
  return it->second;
}

void logFinished(const ArqTransfer* t) {
  const Window* w = t->window;
  if (w == nullptr || !w->complete || Coap_GetLogLevel() < 1) return;
  char size[32], rate[32];
  const uint64_t us = w->endUs > w->startUs ? w->endUs - w->startUs : 0;
  const double perSecond = us == 0 ? 0.0 : static_cast<double>(w->totalBytes) * 1e6 / us;
  const double blocks = w->blockCount == 0 ? 1.0 : static_cast<double>(w->blockCount);
  const double late = w->blockCount == 0 ? 0.0 : 100.0 * w->lateCount / blocks;
  const double lost = w->blockCount == 0 ? 0.0 : 100.0 * static_cast<double>(w->losses) / blocks;
  Coap_LogDebug(1,
                "ARQ %s transfer %s %s at %s, win-size: %zu, ping min/max: %.3f/%.3f ms, "
                "loss: %.1f/%.1f%%",
                w->isRx ? "rx" : "tx", t->key, Util_SizeToText(w->totalBytes, size, sizeof size),
                Util_RateToText(perSecond, rate, sizeof rate), static_cast<size_t>(w->winSize),
                w->minRttUs / 1000.0, w->maxRttUs / 1000.0, late, lost);
}

// Takes t out of the counts of its kind.
void uncount(SlidingWindowPool* pool, const ArqTransfer* t) {
  if (t->kind == ARQ_TRANSFER_PARKED) {
    --pool->parkedCount;
  } else if (t->finished) {
    --pool->finishedCount;
  } else if (t->kind == ARQ_TRANSFER_UPLOAD) {
    --pool->uploadsUnfinished;
  } else {
    --pool->ownUnfinished;
  }
}

// Windows cleared behind the pool's back (SlidingWindow_Clear on a window the pool holds) are
// counted as finished here, before the counts decide about room.
void noteCleared(SlidingWindowPool* pool) {
  for (ArqTransfer* t = pool->transfers; t != nullptr; t = t->next) {
    if (t->kind != ARQ_TRANSFER_PARKED && !t->finished && SlidingWindow_IsCleared(t->window)) {
      uncount(pool, t);
      t->finished = 1;
      ++pool->finishedCount;
    }
  }
}

void ArqTransfer_Free(SlidingWindowPool* pool, ArqTransfer* t) {
  logFinished(t);
  if (t->message != nullptr && pool->release != nullptr)
    pool->release(t->message, pool->hookContext);
  std::free(t->key);
  CoAPMessage_Free(t->message);
  CoAPMessage_Free(t->response);
  SlidingWindow_Free(t->window);
  std::free(t);
}

void removeTransfer(SlidingWindowPool* pool, ArqTransfer* t) {
  listUnlink(pool, t);
  pool->index->erase(std::string_view(t->key));
  uncount(pool, t);
  --pool->count;
  ArqTransfer_Free(pool, t);
}

// The least recently used transfer that is finished (or parked, with kind PARKED); NULL if none.
// Unfinished transfers are bounded by the pool's room, so the walk past them is short.
ArqTransfer* oldestOf(SlidingWindowPool* pool, bool parked) {
  for (ArqTransfer* t = pool->transfers; t != nullptr; t = t->next) {
    if (parked ? t->kind == ARQ_TRANSFER_PARKED : (t->kind != ARQ_TRANSFER_PARKED && t->finished))
      return t;
  }
  return nullptr;
}

uint32_t uploadsFrom(const SlidingWindowPool* pool, const uint8_t* share) {
  uint32_t n = 0;
  for (const ArqTransfer* t = pool->transfers; t != nullptr; t = t->next) {
    if (t->kind == ARQ_TRANSFER_UPLOAD && !t->finished &&
        std::memcmp(t->share, share, SW_PEER_SHARE_SIZE) == 0) {
      ++n;
    }
  }
  return n;
}

// Whether the pool has room for one more unfinished transfer of kind (from share, for uploads).
bool hasRoom(SlidingWindowPool* pool, uint8_t kind, const uint8_t* share) {
  const uint32_t* used = kind == ARQ_TRANSFER_UPLOAD ? &pool->uploadsUnfinished : &pool->ownUnfinished;
  if (*used >= SW_POOL_MAX_UNFINISHED) noteCleared(pool);
  if (*used >= SW_POOL_MAX_UNFINISHED) return false;
  if (kind == ARQ_TRANSFER_UPLOAD && uploadsFrom(pool, share) >= SW_POOL_UPLOADS_PER_PEER) {
    noteCleared(pool);
    return uploadsFrom(pool, share) < SW_POOL_UPLOADS_PER_PEER;
  }
  return true;
}

// A new record under key at the tail; NULL with ENOMEM (nothing changed).
ArqTransfer* insert(SlidingWindowPool* pool, const char* key) {
  auto* t = static_cast<ArqTransfer*>(std::calloc(1, sizeof(ArqTransfer)));
  char* keyCopy = t == nullptr ? nullptr : strdup(key);
  bool indexed = false;
  if (keyCopy != nullptr) {
    try {
      indexed = pool->index->emplace(std::string_view(keyCopy), t).second;
    } catch (const std::bad_alloc&) {
      indexed = false;
    }
  }
  if (!indexed) {
    std::free(keyCopy);
    std::free(t);
    errno = ENOMEM;
    return nullptr;
  }
  t->key = keyCopy;
  t->sock = -1;
  listAppend(pool, t);
  renew(pool, t);
  ++pool->count;
  ++pool->created;
  return t;
}

// A key already in use: its transfer counts as used (a repeated first block or announcement
// keeps it alive) and the caller gets EEXIST.
bool keyTaken(SlidingWindowPool* pool, const char* key) {
  ArqTransfer* existing = lookup(pool, key);
  if (existing == nullptr) return false;
  renew(pool, existing);
  errno = EEXIST;
  return true;
}

int addTransfer(SlidingWindowPool* pool, const char* key, Window* window,
                const struct CoAPMessage* message, int sock, uint8_t kind,
                const uint8_t* share) {
  COAP_REQUIRE(pool != nullptr && key != nullptr && window != nullptr, -1);
  if (keyTaken(pool, key)) return -1;
  // Finished transfers stay for late blocks but hold no blocks; only unfinished ones count.
  if (!hasRoom(pool, kind, share)) {
    errno = ENOSPC;
    return -1;
  }
  struct CoAPMessage* clone = nullptr;
  if (message != nullptr && (clone = CoAPMessage_Clone(message, COAP_CLONE_HANDLER)) == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  ArqTransfer* t = insert(pool, key);
  if (t == nullptr) {
    CoAPMessage_Free(clone);
    return -1;
  }
  t->window = window;
  t->message = clone;
  t->sock = sock;
  t->kind = kind;
  if (share != nullptr) std::memcpy(t->share, share, SW_PEER_SHARE_SIZE);
  if (kind == ARQ_TRANSFER_UPLOAD) {
    ++pool->uploadsUnfinished;
  } else {
    ++pool->ownUnfinished;
  }
  if (clone != nullptr && pool->hold != nullptr) pool->hold(clone, pool->hookContext);
  return 0;
}

}  // namespace

SlidingWindowPool* SlidingWindowPool_New() {
  auto* pool = static_cast<SlidingWindowPool*>(std::calloc(1, sizeof(SlidingWindowPool)));
  if (pool == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  pool->index = new (std::nothrow) ArqTransferIndex();
  if (pool->index == nullptr) {
    std::free(pool);
    errno = ENOMEM;
    return nullptr;
  }
  return pool;
}

void SlidingWindowPool_Free(SlidingWindowPool* pool) {
  if (pool == nullptr) return;
  while (pool->transfers != nullptr) {
    ArqTransfer* t = pool->transfers;
    pool->transfers = t->next;
    ArqTransfer_Free(pool, t);
  }
  delete pool->index;
  std::free(pool);
}

int SlidingWindowPool_SetHooks(SlidingWindowPool* pool, ArqTransferHook hold,
                               ArqTransferHook release, void* ctx) {
  COAP_REQUIRE(pool != nullptr, -1);
  pool->hold = hold;
  pool->release = release;
  pool->hookContext = ctx;
  return 0;
}

uint32_t SlidingWindowPool_Unfinished(const SlidingWindowPool* pool) {
  uint32_t n = 0;
  if (pool == nullptr) return 0;
  for (const ArqTransfer* t = pool->transfers; t != nullptr; t = t->next) {
    if (t->kind != ARQ_TRANSFER_PARKED && !SlidingWindow_IsCleared(t->window)) ++n;
  }
  return n;
}

uint32_t SlidingWindowPool_Parked(const SlidingWindowPool* pool) {
  return pool == nullptr ? 0 : pool->parkedCount;
}

int SlidingWindowPool_Set(SlidingWindowPool* pool, const char* key, Window* window,
                          const struct CoAPMessage* message, int sock) {
  return addTransfer(pool, key, window, message, sock, ARQ_TRANSFER_OWN, nullptr);
}

int SlidingWindowPool_SetUpload(SlidingWindowPool* pool, const char* key, Window* window,
                                const struct CoAPMessage* message, int sock,
                                const uint8_t share[SW_PEER_SHARE_SIZE]) {
  COAP_REQUIRE(share != nullptr, -1);
  return addTransfer(pool, key, window, message, sock, ARQ_TRANSFER_UPLOAD, share);
}

int SlidingWindowPool_Finish(SlidingWindowPool* pool, ArqTransfer* t) {
  COAP_REQUIRE(pool != nullptr && t != nullptr && t->kind != ARQ_TRANSFER_PARKED, -1);
  SlidingWindow_Clear(t->window);
  if (!t->finished) {
    uncount(pool, t);
    t->finished = 1;
    ++pool->finishedCount;
  }
  renew(pool, t);  // t is now the most recently used, so never the one that makes way
  while (pool->finishedCount > SW_POOL_MAX_FINISHED) {
    ArqTransfer* oldest = oldestOf(pool, false);
    if (oldest == nullptr || oldest == t) break;
    removeTransfer(pool, oldest);
    ++pool->dropped;
  }
  return 0;
}

int SlidingWindowPool_Park(SlidingWindowPool* pool, const char* key,
                           const struct CoAPMessage* reply, int sock) {
  COAP_REQUIRE(pool != nullptr && key != nullptr && reply != nullptr, -1);
  if (keyTaken(pool, key)) return -1;
  struct CoAPMessage* copy = CoAPMessage_Clone(reply, COAP_CLONE_PAYLOAD);
  if (copy == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (pool->parkedCount >= SW_POOL_MAX_PARKED) {
    if (ArqTransfer* oldest = oldestOf(pool, true)) {
      removeTransfer(pool, oldest);
      ++pool->dropped;
    }
  }
  ArqTransfer* t = insert(pool, key);
  if (t == nullptr) {
    CoAPMessage_Free(copy);
    return -1;
  }
  t->kind = ARQ_TRANSFER_PARKED;
  t->response = copy;
  t->sock = sock;
  ++pool->parkedCount;
  return 0;
}

struct CoAPMessage* SlidingWindowPool_Unpark(SlidingWindowPool* pool, const char* key, int* sock) {
  COAP_REQUIRE(pool != nullptr && key != nullptr, nullptr);
  ArqTransfer* t = lookup(pool, key);
  if (t == nullptr || t->kind != ARQ_TRANSFER_PARKED) {
    errno = ENOENT;
    return nullptr;
  }
  struct CoAPMessage* reply = t->response;
  t->response = nullptr;
  if (sock != nullptr) *sock = t->sock;
  removeTransfer(pool, t);
  return reply;
}

ArqTransfer* SlidingWindowPool_Find(SlidingWindowPool* pool, const char* key) {
  COAP_REQUIRE(pool != nullptr && key != nullptr, nullptr);
  ArqTransfer* t = lookup(pool, key);
  if (t == nullptr || t->kind == ARQ_TRANSFER_PARKED) {
    errno = ENOENT;
    return nullptr;
  }
  renew(pool, t);
  return t;
}

Window* SlidingWindowPool_Get(SlidingWindowPool* pool, const char* key,
                              struct CoAPMessage** message) {
  ArqTransfer* t = SlidingWindowPool_Find(pool, key);
  if (t == nullptr) return nullptr;
  if (message != nullptr) *message = t->message;
  return t->window;
}

int SlidingWindowPool_SetCode(SlidingWindowPool* pool, const char* key, int32_t code) {
  ArqTransfer* t = SlidingWindowPool_Find(pool, key);
  if (t == nullptr) return -1;
  t->finalCode = code;
  return 0;
}

int SlidingWindowPool_GetCode(SlidingWindowPool* pool, const char* key, int32_t* code) {
  COAP_REQUIRE(code != nullptr, -1);
  ArqTransfer* t = SlidingWindowPool_Find(pool, key);
  if (t == nullptr) return -1;
  *code = t->finalCode;
  return 0;
}

int SlidingWindowPool_Del(SlidingWindowPool* pool, const char* key) {
  COAP_REQUIRE(pool != nullptr && key != nullptr, -1);
  ArqTransfer* t = lookup(pool, key);
  if (t == nullptr) return -1;
  removeTransfer(pool, t);
  return 0;
}

void SlidingWindowPool_Expire(SlidingWindowPool* pool, const Timespec* now) {
  if (pool == nullptr) return;
  Timespec clock;
  if (now == nullptr) {
    Timespec_NowMonotonic(&clock);
    now = &clock;
  }
  // The list is in the order of the deadlines as uses set them, and the pool's room bounds its
  // length, so the whole walk stays short; walking it all also honours a deadline set otherwise.
  ArqTransfer* t = pool->transfers;
  while (t != nullptr) {
    ArqTransfer* next = t->next;
    const Timespec& d = t->deadline;
    const int64_t ms =
        (d.seconds - now->seconds) * 1000 + (d.nanoseconds - now->nanoseconds) / 1000000;
    if (ms <= 0) {
      ++pool->expired;
      removeTransfer(pool, t);
    }
    t = next;
  }
}

bool SlidingWindowPool_NextDeadline(const SlidingWindowPool* pool, Timespec* out) {
  if (pool == nullptr || out == nullptr || pool->transfers == nullptr) return false;
  *out = pool->transfers->deadline;
  for (const ArqTransfer* t = pool->transfers->next; t != nullptr; t = t->next) {
    if (Timespec_Less(&t->deadline, out)) *out = t->deadline;
  }
  return true;
}

int SlidingWindowPool_GetStats(const SlidingWindowPool* pool, SlidingWindowPoolStats* out) {
  COAP_REQUIRE(pool != nullptr && out != nullptr, -1);
  *out = SlidingWindowPoolStats{pool->count, pool->created, pool->expired};
  return 0;
}
