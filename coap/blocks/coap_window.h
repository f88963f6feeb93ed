// Sliding windows and the transfer pool of the block-transfer layers (coap/blocks/coap_block.h).
//
// A long payload travels as numbered blocks under selective repeat. Each side of one transfer
// keeps its blocks in a SlidingWindow:
//   - the sending side writes the whole payload at once (SlidingWindow_Write), hands the blocks
//     of the window to a sender callback (SlidingWindow_ReadBlockIter), marks blocks acknowledged
//     as acknowledgements come in, slides the base over acknowledged blocks
//     (SlidingWindow_Advance) and adapts the window size to round trips and losses;
//   - the receiving side stores blocks as they arrive (SlidingWindow_WriteBlock), slides the base
//     over blocks it holds, and joins them once the last one is in (SlidingWindow_Read).
// The endpoint's SlidingWindowPool keeps the transfers by key (a hash index), in the order of their
// last use, each dropped after SW_POOL_IDLE_SECONDS without use. It has separate room for the two
// kinds of transfer, so that one cannot crowd out the other:
//   - uploads, the bodies peers send us (Block1, receiving side): at most SW_POOL_MAX_UNFINISHED
//     unfinished ones, and at most SW_POOL_UPLOADS_PER_PEER from one peer address;
//   - our own transfers (the replies we send in blocks, our request bodies and the replies to our
//     requests): at most SW_POOL_MAX_UNFINISHED unfinished ones.
// Finished transfers (their window cleared) stay to answer late blocks, at most
// SW_POOL_MAX_FINISHED of them: beyond that the least recently used one goes. A reply that found
// no room is parked (at most SW_POOL_MAX_PARKED, the least recently used going first) until the
// requester's retransmission gives it another try.
//
// Nothing here touches a socket or sends anything. Like the rest of the CoAP layer these are plain
// functions over records; failure is -1 (or NULL) with errno, and a NULL window, pool or required
// pointer is always EINVAL with nothing changed (the getters and predicates, which cannot fail,
// answer 0 or false for NULL instead). The errno values: ENOTEMPTY, EALREADY, ERANGE, E2BIG,
// EEXIST, EBADF, ENOENT, ENODATA, ENOMEM, and from the pool ENOSPC (no room for another
// unfinished transfer); each operation says which.
//
// The code: the window's blocks in coap_window.cpp, the sending window's adaptation in
// coap_window_adapt.cpp, the pool in coap_window_pool.cpp.
//
// Limits against a hostile peer (the receiving side sizes nothing by what a peer announces
// without a bound):
//   - a receiving window is never wider than SW_MAX_WINDOW blocks, whatever size it is given;
//   - a window may be given a byte limit (SlidingWindow_SetMaxBytes): a block that would end past
//     it is refused, so one transfer never holds more than that;
//   - once the last block (more flag 0) is held, blocks numbered past it are refused, and only
//     blocks 0 to the last are joined or counted.
//
// Threads: none. Windows and pools are used only by the block layers inside the endpoint's calls,
// which the caller serialises (the CoAP mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "coap/support/coap_support.h"
#include "coap/wire/coap_message.h"

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------

constexpr uint64_t SW_MAX_WINDOW = 512;  // growth stops here; receive windows clamp here
constexpr uint64_t SW_SLOW_LIMIT = 50;   // slow acknowledgements before a shrink
constexpr uint64_t SW_SLOW_MS = 70;      // what counts as slow, in whole ms
constexpr uint64_t SW_SLOW_LIMIT_AFTER_LOSS = 3;
constexpr uint64_t SW_SLOW_MS_AFTER_LOSS = 30;
constexpr uint32_t SW_LATE_US = 30999;           // round trips above this count as late
constexpr uint32_t SW_POOL_MAX_UNFINISHED = 20;  // for uploads, and again for our own transfers
constexpr uint32_t SW_POOL_UPLOADS_PER_PEER = 4;
constexpr uint32_t SW_POOL_MAX_FINISHED = 64;
constexpr uint32_t SW_POOL_MAX_PARKED = 8;
constexpr int64_t SW_POOL_IDLE_SECONDS = 30;
constexpr size_t SW_PEER_SHARE_SIZE = 16;  // the address a peer's uploads are counted against

// Flag bits of a block.
constexpr uint8_t SW_BLOCK_SENT = 1u << 0;
constexpr uint8_t SW_BLOCK_ACKED = 1u << 1;
constexpr uint8_t SW_BLOCK_LAST = 1u << 2;  // its more flag is 0

// Adaptation states of a sending window.
enum SlidingWindowAdapt : uint32_t {
  SW_ADAPT_GROWING = 0,     // grow by one block per SlidingWindow_UpdateWinSize up to 512
  SW_ADAPT_SHRINK = 1,      // shrink at the next SlidingWindow_UpdateWinSize
  SW_ADAPT_RECOVERING = 2,  // wait until slowCount is back to 0
};

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// One block: an owned copy of its bytes.
struct SlidingWindowBlock {
  uint8_t* data;
  size_t length;
  uint64_t sendTimeUs;  // Clock_NowUs when last sent, 0 until then
  uint8_t flags;        // SW_BLOCK_* bits
};

// The fields are public for tests and statistics; code changes them only through the functions.
struct SlidingWindow {
  uint64_t blockSize;   // 0 until SlidingWindow_SetBlockSize (receiving side of Block2)
  uint64_t winSize;     // in blocks, never 0
  uint32_t base;        // the first block not yet passed over
  HashTable* blocks;    // block number -> SlidingWindowBlock*; NULL once cleared
  uint8_t isRx;         // 1 receiving side, 0 sending side
  uint8_t complete;     // the base has passed the last block
  uint8_t changable;    // adaptation allowed
  uint32_t adaptState;  // SlidingWindowAdapt
  uint8_t lastSent;     // the last block has been sent: adaptation stops
  uint64_t slowCount;   // slow acknowledgements counted
  uint64_t slowLimit;   // SW_SLOW_LIMIT, SW_SLOW_LIMIT_AFTER_LOSS after the first loss
  uint64_t slowMs;      // SW_SLOW_MS, SW_SLOW_MS_AFTER_LOSS after the first loss
  uint64_t startUs;     // Clock_NowUs at creation
  uint64_t endUs;       // Clock_NowUs at completion
  uint64_t totalBytes;  // bytes of blocks 0..last, set at completion
  uint32_t blockCount;  // blocks 0..last, set at completion
  uint64_t losses;      // retransmitted blocks
  uint32_t minRttUs;    // UINT32_MAX until the first round trip
  uint32_t maxRttUs;
  uint32_t lateCount;  // round trips above SW_LATE_US
  // Bookkeeping of the bounds.
  uint64_t maxBytes;    // 0: no byte limit; else no block may end past this offset
  uint32_t heldCount;   // blocks held
  uint32_t highest;     // highest block number held (valid while heldCount > 0)
  uint32_t lastNumber;  // number of the last block (valid while hasLast)
  uint8_t hasLast;      // a block with SW_BLOCK_LAST is held
};

// The figures of a complete window (SlidingWindow_GetStats). The round-trip figures are those of
// the sending side; a receiving window leaves them at their initial values.
struct SlidingWindowStats {
  uint64_t startUs;
  uint64_t endUs;
  uint64_t totalBytes;
  uint32_t blockCount;
  uint64_t losses;
  uint32_t minRttUs;
  uint32_t maxRttUs;
  uint32_t lateCount;
};

// Called by SlidingWindow_ReadBlockIter for each block visited. The sender may change the send
// time and the flags through the pointers. A result below 1 stops the walk and is returned.
using SlidingWindowSender = int (*)(struct SlidingWindow* window, uint32_t number,
                                    const uint8_t* data, size_t length, uint64_t* sendTimeUs,
                                    uint8_t* flags, void* context);

// ---------------------------------------------------------------------------------------------
// Window operations
// ---------------------------------------------------------------------------------------------

// A new empty window. isTx selects the side (receiving when false). winSize 0: EINVAL; a
// receiving window's size is clamped to SW_MAX_WINDOW. blockSize 0 leaves the size to be set
// later. ENOMEM. Freed with SlidingWindow_Free (or by the pool that takes it).
struct SlidingWindow* SlidingWindow(bool isTx, uint64_t blockSize, uint64_t winSize);
// Frees blocks and window; NULL ignored.
void SlidingWindow_Free(struct SlidingWindow* window);
// Frees every block (the window then counts as cleared, i.e. finished); the flags and the figures
// stay. -1 with EINVAL for NULL.
int SlidingWindow_Clear(struct SlidingWindow* window);

// Cuts data into blocks 0, 1, ... of blockSize bytes (the last one shorter); the last block gets
// SW_BLOCK_LAST. EINVAL for NULL data or length 0; ENOTEMPTY when the window holds blocks (or was
// cleared); EBADF when blockSize is 0; ENOMEM (the blocks made so far stay).
int SlidingWindow_Write(struct SlidingWindow* window, const uint8_t* data, size_t length);
// Stores a copy of one block with the given flags (flags NULL: none). Checks, in this order:
// EINVAL for NULL data, length 0 or a cleared window; EBADF when blockSize is 0; E2BIG when
// length exceeds blockSize; with checkRange, ERANGE for a number outside base..base + winSize - 1;
// ERANGE for a number past the known last block, for a second, different last block, or for a
// block that would end past the byte limit; EEXIST when the number is already held; ENOMEM.
int SlidingWindow_WriteBlock(struct SlidingWindow* window, uint32_t number, const uint8_t* data,
                             size_t length, bool checkRange, const uint8_t* flags);
// Slides the base: the walk ends at base + winSize as it was when the call began; from base on,
// while the block at base is held (and, on the sending side, acknowledged), base + 1. Passing the
// last block completes the window (endUs, totalBytes and blockCount recorded) and stops the walk;
// a complete window stays complete.
// *lastPassed (may be NULL) = whether the last block was passed in this call.
int SlidingWindow_Advance(struct SlidingWindow* window, uint8_t* lastPassed);
// Blocks 0..last joined in number order into a new malloc'ed buffer (the caller frees it);
// *length its size. ENODATA when the window is not complete or was cleared; ENOMEM.
uint8_t* SlidingWindow_Read(struct SlidingWindow* window, size_t* length);
// Calls sender for each held block in number order: from base to base + winSize - 1 when
// windowOnly, else from block 0. Answers 1 when the walk ended, the sender's result when it was
// below 1, -1 with EINVAL (NULL arguments or a cleared window).
int SlidingWindow_ReadBlockIter(struct SlidingWindow* window, bool windowOnly,
                                SlidingWindowSender sender, void* context);

// Flags of one block; ENOENT when the block is not held.
int SlidingWindow_GetBlockFlags(const struct SlidingWindow* window, uint32_t number,
                                uint8_t* flags);
int SlidingWindow_SetBlockFlags(struct SlidingWindow* window, uint32_t number, uint8_t flags);
// The block record (owned by the window, valid until the block is freed); NULL with ENOENT.
SlidingWindowBlock* SlidingWindow_GetBlock(const struct SlidingWindow* window, uint32_t number);

// Sets the block size once: EALREADY when it is already set; EINVAL for 0.
int SlidingWindow_SetBlockSize(struct SlidingWindow* window, uint64_t size);
// Sets the window size (a receiving window clamps it to SW_MAX_WINDOW). EINVAL for 0.
int SlidingWindow_SetWinSize(struct SlidingWindow* window, uint64_t size);
// Byte limit of the transfer (0 = none).
int SlidingWindow_SetMaxBytes(struct SlidingWindow* window, uint64_t maxBytes);
int SlidingWindow_SetChangable(struct SlidingWindow* window);
int SlidingWindow_SetLastSent(struct SlidingWindow* window);
// A block had to be sent again: losses + 1, a shrink is due, and from now on 3 acknowledgements
// slower than 30 ms make the next one due.
int SlidingWindow_OnLoss(struct SlidingWindow* window);
// Records the round trip of a block that was just acknowledged: now - its send time. ENOENT when
// the block is not held, EINVAL when it has no send time.
int SlidingWindow_UpdatePingTime(struct SlidingWindow* window, uint32_t number);
// One adaptation step of a sending window that is changable and whose last block has not been
// sent (otherwise nothing): shrink (to the larger of winSize / 2 + 1 and winSize minus the
// acknowledged blocks at the base), recover, or grow by one up to SW_MAX_WINDOW. EINVAL for a
// receiving window.
int SlidingWindow_UpdateWinSize(struct SlidingWindow* window);

uint32_t SlidingWindow_GetBase(const struct SlidingWindow* window);     // 0 for NULL
uint64_t SlidingWindow_GetWinSize(const struct SlidingWindow* window);  // 0 for NULL
bool SlidingWindow_IsChangable(const struct SlidingWindow* window);
bool SlidingWindow_IsComplete(const struct SlidingWindow* window);
bool SlidingWindow_IsRx(const struct SlidingWindow* window);
bool SlidingWindow_IsCleared(const struct SlidingWindow* window);
// The figures of a complete window; EINVAL when it is not complete.
int SlidingWindow_GetStats(const struct SlidingWindow* window, SlidingWindowStats* out);
// Sum of the lengths of the blocks held.
int SlidingWindow_GetTotalSize(const struct SlidingWindow* window, uint64_t* out);

// ---------------------------------------------------------------------------------------------
// Transfer pool
// ---------------------------------------------------------------------------------------------

// Called when the pool takes (hold) or frees (release) its copy of a transfer's message, so that
// the endpoint can account for the request's response handler (every copy of a request is
// accounted, and a request whose last copy goes unanswered gets its one failure call). ctx is the
// pool's hookContext.
using ArqTransferHook = void (*)(const struct CoAPMessage* message, void* ctx);

// What a transfer is, for the room it takes.
enum ArqTransferKind : uint8_t {
  ARQ_TRANSFER_OWN = 0,     // a reply we send, a request body we send, a reply to our request
  ARQ_TRANSFER_UPLOAD = 1,  // a body a peer sends us
  ARQ_TRANSFER_PARKED = 2,  // a reply waiting for room (no window)
};

// One transfer.
struct ArqTransfer {
  char* key;                     // own copy of the transfer key (coap/blocks/coap_block.h)
  struct SlidingWindow* window;  // owned; NULL for a parked reply
  struct CoAPMessage* message;   // clone (response handler and argument only) of the request or
                                 // response the transfer belongs to; may be NULL
  int32_t finalCode;             // response code noted by the Block1 sender, 0 until set
  struct CoAPMessage* response;  // owned, NULL until set: the final response the Block1 sender
                                 // noted (acknowledgements may arrive in any order, and the reply
                                 // must reach the request whichever block completes the window);
                                 // the response an upload's receiver answered (sent again when the
                                 // block that completed the body comes again); a parked reply
  Timespec deadline;             // monotonic; SW_POOL_IDLE_SECONDS after creation or the last use
  int sock;                      // the socket the transfer runs on (-1 when unknown)
  ArqTransfer* prev;             // the pool's list, least recently used first
  ArqTransfer* next;
  uint8_t kind;                       // ArqTransferKind
  uint8_t finished;                   // counted as finished (its window was cleared)
  uint8_t share[SW_PEER_SHARE_SIZE];  // uploads: the peer address it counts against
};

// The pool's index: key text (the transfer's own copy) -> transfer.
using ArqTransferIndex = std::unordered_map<std::string_view, ArqTransfer*>;

struct SlidingWindowPool {
  ArqTransfer* transfers;   // least recently used first (so in the order of their deadlines)
  ArqTransfer* last;        // most recently used
  uint32_t count;           // transfers now in the pool
  uint32_t created;         // transfers added since creation
  uint32_t expired;         // transfers removed by expiry
  ArqTransferHook hold;     // may be NULL
  ArqTransferHook release;  // may be NULL
  void* hookContext;
  ArqTransferIndex* index;  // every transfer and parked reply by key; bounded by the pool's room
  uint32_t ownUnfinished;   // counts by kind, kept as transfers come, finish and go
  uint32_t uploadsUnfinished;
  uint32_t finishedCount;
  uint32_t parkedCount;
  uint32_t dropped;  // finished transfers and parked replies dropped for room
};

struct SlidingWindowPoolStats {
  uint32_t count;
  uint32_t created;
  uint32_t expired;
};

// An empty pool, or NULL (ENOMEM).
SlidingWindowPool* SlidingWindowPool_New();
// Frees every transfer (calling the release hook for each message) and the pool; NULL ignored.
void SlidingWindowPool_Free(SlidingWindowPool* pool);
// Sets the hooks called for every message clone the pool takes and frees.
int SlidingWindowPool_SetHooks(SlidingWindowPool* pool, ArqTransferHook hold,
                               ArqTransferHook release, void* ctx);

// Adds one of our own transfers: the pool takes the window (on success only) and a clone of the
// message (response handler and argument only; message may be NULL). Deadline now + 30 s.
// EEXIST when a transfer (or parked reply) under the key exists (its deadline is renewed; the
// caller keeps its window); ENOSPC when SW_POOL_MAX_UNFINISHED of our own transfers are unfinished
// already (nothing is removed to make room); ENOMEM; EINVAL for a NULL pool, key or window.
int SlidingWindowPool_Set(SlidingWindowPool* pool, const char* key, struct SlidingWindow* window,
                          const struct CoAPMessage* message, int sock = -1);
// The same for an upload from the peer address `share` (SW_PEER_SHARE_SIZE bytes): ENOSPC also
// when that address has SW_POOL_UPLOADS_PER_PEER unfinished uploads. Our own transfers' room is
// never taken.
int SlidingWindowPool_SetUpload(SlidingWindowPool* pool, const char* key,
                                struct SlidingWindow* window, const struct CoAPMessage* message,
                                int sock, const uint8_t share[SW_PEER_SHARE_SIZE]);
// Clears the transfer's window (its blocks go; SlidingWindow_Clear) and counts it as finished;
// when that makes more than SW_POOL_MAX_FINISHED finished transfers, the least recently used of
// them goes. t must be a transfer of the pool; it stays valid (it was just used).
int SlidingWindowPool_Finish(SlidingWindowPool* pool, ArqTransfer* t);
// Keeps a copy (with payload) of a reply that found no room, under key, for a retry. EEXIST when a
// transfer under the key exists; ENOMEM. Beyond SW_POOL_MAX_PARKED, the least recently used
// parked reply goes.
int SlidingWindowPool_Park(SlidingWindowPool* pool, const char* key,
                           const struct CoAPMessage* reply, int sock);
// Takes the parked reply under key out of the pool: the caller owns it (and *sock, when not NULL,
// receives its socket). NULL with ENOENT when none is parked there.
struct CoAPMessage* SlidingWindowPool_Unpark(SlidingWindowPool* pool, const char* key, int* sock);
// The window of the transfer under the key (and its message in *message when not NULL), its
// deadline renewed; NULL with ENOENT when absent (or only a parked reply is there).
struct SlidingWindow* SlidingWindowPool_Get(SlidingWindowPool* pool, const char* key,
                                            struct CoAPMessage** message);
// The transfer record itself (for its socket and message), deadline renewed; NULL with ENOENT
// (also for a parked reply).
ArqTransfer* SlidingWindowPool_Find(SlidingWindowPool* pool, const char* key);
// Store or read the final code; both renew the deadline; ENOENT when absent.
int SlidingWindowPool_SetCode(SlidingWindowPool* pool, const char* key, int32_t code);
int SlidingWindowPool_GetCode(SlidingWindowPool* pool, const char* key, int32_t* code);
// Removes and frees the transfer (or parked reply) under the key; ENOENT when none.
int SlidingWindowPool_Del(SlidingWindowPool* pool, const char* key);
// Removes and frees every transfer whose deadline has passed, counting each as expired. now is the
// tick's monotonic time (NULL: read here once). The walk is bounded by the pool's room. A NULL
// pool is ignored.
void SlidingWindowPool_Expire(SlidingWindowPool* pool, const Timespec* now = nullptr);
// The earliest deadline of the pool's transfers (the next one to expire): true and *out set, or
// false when the pool is empty (or pool or out is NULL).
bool SlidingWindowPool_NextDeadline(const SlidingWindowPool* pool, Timespec* out);
int SlidingWindowPool_GetStats(const SlidingWindowPool* pool, SlidingWindowPoolStats* out);
// Transfers whose window is not cleared (parked replies not counted).
uint32_t SlidingWindowPool_Unfinished(const SlidingWindowPool* pool);
// Parked replies now held.
uint32_t SlidingWindowPool_Parked(const SlidingWindowPool* pool);
