// The transfer pool of the block layers (coap/blocks/coap_window.h): transfers by key, the room
// each kind may take, finished transfers kept for late blocks, parked replies, and expiry.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "coap/blocks/coap_window.h"
#include "coap/support/coap_require.h"

namespace {

using Window = struct SlidingWindow;

// Keeps pool->transfers and pool->last in step when t is at either end; t's links are reset so it
// can be appended again.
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

// The tail is the most recently used end; an empty list gets t as both head and tail.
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
  // Already at the tail: unlinking and appending would change nothing.
  if (pool->last != t) {
    listUnlink(pool, t);
    listAppend(pool, t);
  }
}

// Sets ENOENT on a miss, so callers that just return -1 pass that on.
ArqTransfer* lookup(const SlidingWindowPool* pool, const char* key) {
  auto it = pool->index->find(std::string_view(key));
  if (it == pool->index->end()) {
    errno = ENOENT;
    return nullptr;
  }
  return it->second;
}

// Logs only completed windows, and only at log level 1 or above.
void logFinished(const ArqTransfer* t) {
  const Window* w = t->window;
  if (w == nullptr || !w->complete || Coap_GetLogLevel() < 1) return;
  char size[32], rate[32];
  // A missing or backwards end time gives a rate of 0 rather than a division by zero.
  const uint64_t us = w->endUs > w->startUs ? w->endUs - w->startUs : 0;
  const double perSecond = us == 0 ? 0.0 : static_cast<double>(w->totalBytes) * 1e6 / us;
  // With no blocks, the divisor is 1 and both percentages are 0.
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
  // The order matters: a finished upload is counted in finishedCount, not uploadsUnfinished, so
  // finished is checked before kind.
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
  // Costs a walk of the whole list, so hasRoom calls it only when a limit is already reached.
  for (ArqTransfer* t = pool->transfers; t != nullptr; t = t->next) {
    if (t->kind != ARQ_TRANSFER_PARKED && !t->finished && SlidingWindow_IsCleared(t->window)) {
      uncount(pool, t);
      t->finished = 1;
      ++pool->finishedCount;
    }
  }
}

// The release hook sees the message before it is freed, pairing with the hold call in addTransfer;
// parked records have no message and skip it.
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

// The index entry is erased before the record is freed because its key views t->key, which
// ArqTransfer_Free releases.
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
  // The walk goes from the least recently used end, so the first match is the oldest.
  for (ArqTransfer* t = pool->transfers; t != nullptr; t = t->next) {
    if (parked ? t->kind == ARQ_TRANSFER_PARKED : (t->kind != ARQ_TRANSFER_PARKED && t->finished))
      return t;
  }
  return nullptr;
}

// Counts only unfinished uploads whose SW_PEER_SHARE_SIZE bytes of share match exactly.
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
  // Each limit is checked once, then again after noteCleared has moved cleared windows out of the
  // counts; room is refused only if the limit still holds.
  const uint32_t* used =
      kind == ARQ_TRANSFER_UPLOAD ? &pool->uploadsUnfinished : &pool->ownUnfinished;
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
  // calloc leaves every field zero. The index's key is a view into keyCopy, so the copy must live
  // exactly as long as the record. A duplicate key makes emplace report false, and that is handled
  // as ENOMEM too; callers rule duplicates out first with keyTaken.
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
  // t is already the tail here, so renew only sets the deadline.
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

// The steps are ordered so that a failure leaves the pool unchanged: key, room, clone, insert. The
// clone is freed if insert fails, and the hold hook runs only once the record exists.
int addTransfer(SlidingWindowPool* pool, const char* key, Window* window,
                const struct CoAPMessage* message, int sock, uint8_t kind, const uint8_t* share) {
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
  // Own transfers keep the all-zero share from calloc and never match uploadsFrom, which only
  // looks at uploads.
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

// The pool starts empty with every count at zero and no hooks.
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

// Each record goes through ArqTransfer_Free, so the release hook runs for every held message; the
// counts are left alone because the pool itself is freed.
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

// ctx is passed to both hooks; a null hook is skipped.
int SlidingWindowPool_SetHooks(SlidingWindowPool* pool, ArqTransferHook hold,
                               ArqTransferHook release, void* ctx) {
  COAP_REQUIRE(pool != nullptr, -1);
  pool->hold = hold;
  pool->release = release;
  pool->hookContext = ctx;
  return 0;
}

// Recounts by walking the list rather than reading the stored counts, so windows cleared behind
// the pool's back are left out even before noteCleared has run.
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

// Calling it again on a finished transfer clears and renews it but does not count it twice. The
// window is cleared but kept, so late blocks still find the transfer. While finished transfers
// exceed SW_POOL_MAX_FINISHED, the least recently used ones are removed and counted as dropped.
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

// The reply's payload is cloned before any room is made; at the parked limit the oldest parked
// reply is removed and counted as dropped.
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

// The caller takes ownership of the returned reply: response is cleared before removal so
// ArqTransfer_Free does not free it. sock may be null.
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

// Parked records are hidden from this lookup; a hit counts as a use and pushes the deadline on by
// SW_POOL_IDLE_SECONDS.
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

// The message stays owned by the pool and goes with the transfer's removal; as a use, it also
// renews the deadline.
Window* SlidingWindowPool_Get(SlidingWindowPool* pool, const char* key,
                              struct CoAPMessage** message) {
  ArqTransfer* t = SlidingWindowPool_Find(pool, key);
  if (t == nullptr) return nullptr;
  if (message != nullptr) *message = t->message;
  return t->window;
}

// The code is kept on the record, so it is still readable after SlidingWindowPool_Finish until the
// record is removed or expires.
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

// Removes a record of any kind, parked included, and runs its release hook; a miss returns -1 with
// ENOENT.
int SlidingWindowPool_Del(SlidingWindowPool* pool, const char* key) {
  COAP_REQUIRE(pool != nullptr && key != nullptr, -1);
  ArqTransfer* t = lookup(pool, key);
  if (t == nullptr) return -1;
  removeTransfer(pool, t);
  return 0;
}

// A null now means the current monotonic time.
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
    // next is read first because removeTransfer frees t.
    ArqTransfer* next = t->next;
    const Timespec& d = t->deadline;
    // A deadline at 10.2 s with now at 10.9 s gives 0 + (-700000000 / 1000000) = -700 ms, so the
    // record expires; a deadline equal to now gives 0 and expires too.
    const int64_t ms =
        (d.seconds - now->seconds) * 1000 + (d.nanoseconds - now->nanoseconds) / 1000000;
    if (ms <= 0) {
      ++pool->expired;
      removeTransfer(pool, t);
    }
    t = next;
  }
}

// The minimum is found over the whole list rather than taken from its head; an empty pool gives
// false and leaves out untouched.
bool SlidingWindowPool_NextDeadline(const SlidingWindowPool* pool, Timespec* out) {
  if (pool == nullptr || out == nullptr || pool->transfers == nullptr) return false;
  *out = pool->transfers->deadline;
  for (const ArqTransfer* t = pool->transfers->next; t != nullptr; t = t->next) {
    if (Timespec_Less(&t->deadline, out)) *out = t->deadline;
  }
  return true;
}

// count is how many records are held now, parked and finished included; created and expired only
// ever increase.
int SlidingWindowPool_GetStats(const SlidingWindowPool* pool, SlidingWindowPoolStats* out) {
  COAP_REQUIRE(pool != nullptr && out != nullptr, -1);
  *out = SlidingWindowPoolStats{pool->count, pool->created, pool->expired};
  return 0;
}
