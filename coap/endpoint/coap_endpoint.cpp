// The endpoint's life cycle and its three entry points: receiving, sending and the tick.

#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coap/blocks/coap_window.h"
#include "coap/endpoint/coap.h"
#include "coap/endpoint/coap_cache.h"
#include "coap/endpoint/coap_peerlog.h"
#include "coap/security/coap_security.h"
#include "coap/support/coap_require.h"
#include "coap/wire/coap_codec.h"
#include "platform/udp_socket.h"

namespace {

// Marks one entry into the endpoint (Coap_Send, Coap_Recv, Coap_Tick). Handlers call Coap_Send
// from inside the others, so only the outermost call makes the status-1 calls that fell due
// meanwhile: by then no walk over the queue or a table is in progress. errno is kept across that
// work, since it is the caller's result.
class EntryScope {
 public:
  explicit EntryScope(struct Coap* coap) : coap_(coap) { ++coap_->depth; }
  ~EntryScope() {
    if (--coap_->depth == 0) {
      const int saved = errno;
      CoapOnce_RunDue(coap_);
      errno = saved;
    }
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  struct Coap* coap_;
};

// The transfer pool keeps a copy of the request or response of each block transfer: it is one of
// the holders that the register of waiting handlers counts.
void poolHold(const struct CoAPMessage* message, void* coap) {
  CoapOnce_Hold(static_cast<struct Coap*>(coap), message);
}
void poolRelease(const struct CoAPMessage* message, void* coap) {
  CoapOnce_Release(static_cast<struct Coap*>(coap), message);
}

// Frees what Coap() made before the layers started.
void freeRecord(struct Coap* coap) {
  SlidingWindowPool_Free(coap->transferPool);
  HashTable_Free(coap->once.live);
  sodium_memzero(coap->secret, sizeof coap->secret);
  std::free(coap);
}

// A receive layer fails on what a peer sent, as often as the peer sends it (a burst of blocks
// outside their window is one error each): one line per failing function a second.
void logLayerError(const CoapErr& err) {
  Coap_LogLimited(COAP_LOG_ERROR, err.where, "[%s] %s", err.where, err.text);
}

bool isCachedReply(const struct CoAPMessage* msg) {
  return (msg->type == COAP_TYPE_ACK || msg->type == COAP_TYPE_RST) &&
         msg->code != COAP_CODE_UNAUTHORIZED;
}

// Send layers, reply cache, the wire and the retransmission queue.
int sendThroughLayers(struct Coap* coap, int sock, struct CoAPMessage* msg) {
  CoapErr err;
  CoapErr_Init(&err, nullptr);
  const int rc = Coap_RunSendLayers(coap, sock, msg, 0, &err);
  if (rc == COAP_LAYER_ERROR) {
    logLayerError(err);
    errno = EBADF;
    return -1;
  }
  if (rc == COAP_LAYER_TAKEN) return 0;  // a layer sent (or will send) its own copies
  if (isCachedReply(msg)) (void)MsgCache_Add(coap, sock, msg);
  if (Coap_SendRaw(coap, sock, msg) < 0) return -1;
  if (msg->type == COAP_TYPE_CON) return RetransQueue_Add(coap, sock, msg);
  return 0;
}

// The same request sent again while its first copy is still queued (same id, token and peer, same
// handler and argument) is one request: it takes the queued copy's serial rather than a second
// registration, so its handler still gets one call.
bool adoptQueuedSerial(struct Coap* coap, struct CoAPMessage* copy) {
  const struct CoAPMessage* queued = RetransQueue_Find(coap, copy);
  if (queued == nullptr || queued->handler != CoapOnce_Call) return false;
  CoapResponseHandler handler = nullptr;
  void* arg = nullptr;
  if (!CoapOnce_Lookup(coap, queued, &handler, &arg)) return false;
  if (handler != copy->handler || arg != copy->handlerArg) return false;
  copy->handler = CoapOnce_Call;
  copy->handlerArg = queued->handlerArg;
  return true;
}

// The endpoint's send path (Coap::sendPath), installed by Coap(): Coap_Send's work once it has
// checked its arguments. The layers call Coap_Send, and this runs the layers, so it is reached only
// through the record.
int sendPath(struct Coap* coap, int sock, struct CoAPMessage* msg) {
  EntryScope scope(coap);

  // A request with the caller's own response handler: send a copy that carries the register's
  // serial instead, so that every copy the layers make leads back to one call.
  const bool fresh = msg->handler != nullptr && msg->handler != CoapOnce_Call;
  if (!fresh) return sendThroughLayers(coap, sock, msg);

  struct CoAPMessage* copy =
      CoAPMessage_Clone(msg, COAP_CLONE_PAYLOAD | COAP_CLONE_HANDLER | COAP_CLONE_LOSS_CALLBACK);
  if (copy == nullptr) return -1;
  const bool adopted = adoptQueuedSerial(coap, copy);
  if (!adopted && CoapOnce_Register(coap, copy, sock) < 0) {
    CoAPMessage_Free(copy);
    errno = ENOMEM;
    return -1;
  }
  CoapOnce_Hold(coap, copy);  // held by this call until the layers have had their turn
  const int rc = sendThroughLayers(coap, sock, copy);
  const int saved = errno;
  // A refused repeat leaves the queued request, and so its registration, as they were.
  if (rc < 0 && !adopted) CoapOnce_Cancel(coap, copy);
  // Released while still inside: a request that nothing kept (a NON, a reply that needs none) has
  // died without a reply and gets its status-1 call when the outermost call ends.
  CoapOnce_Release(coap, copy);
  CoAPMessage_Free(copy);
  errno = saved;
  return rc;
}

int receive(struct Coap* coap, int sock, platform::UdpWait wait) {
  COAP_REQUIRE(coap != nullptr, -1);
  uint8_t buffer[COAP_MAX_DATAGRAM];
  SockAddr from;
  platform::UdpReceived got{};
  if (platform::udpReceive(sock, buffer, sizeof buffer, &from, wait, &got) < 0) return -1;
  if (got.truncated) {
    errno = EMSGSIZE;
    return -1;
  }
  return Coap_RecvDatagram(coap, sock, buffer, got.length, &from);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------------------------

struct Coap* Coap(const uint8_t* secretKey, size_t keyLen, int flags) {
  CoAPMessage_SeedMessageId();
  COAP_REQUIRE(secretKey == nullptr || keyLen == COAP_SECRET_SIZE, nullptr);
  if (sodium_init() < 0) {
    errno = EIO;
    return nullptr;
  }
  auto* coap = static_cast<struct Coap*>(std::calloc(1, sizeof(struct Coap)));
  if (coap == nullptr) return nullptr;

  if (secretKey != nullptr) {
    std::memcpy(coap->secret, secretKey, COAP_SECRET_SIZE);
  } else {
    randombytes_buf(coap->secret, COAP_SECRET_SIZE);
  }
  if (crypto_scalarmult_curve25519_base(coap->publicKey, coap->secret) != 0) {
    sodium_memzero(coap->secret, sizeof coap->secret);
    std::free(coap);
    errno = EINVAL;
    return nullptr;
  }
  coap->sendPath = sendPath;
  Timespec_SetMax(&coap->knownDeadline);
  coap->once.live = HashTable_New(HASHTABLE_INT_KEYS);
  coap->once.nextSerial = 1;
  coap->transferPool = SlidingWindowPool_New();
  if (coap->once.live == nullptr || coap->transferPool == nullptr) {
    freeRecord(coap);
    errno = ENOMEM;
    return nullptr;
  }
  SlidingWindowPool_SetHooks(coap->transferPool, poolHold, poolRelease, coap);

  CoapErr err;
  CoapErr_Init(&err, nullptr);
  if (Coap_InitLayers(coap, &err) < 0) {
    logLayerError(err);
    freeRecord(coap);
    errno = err.code > 0 ? err.code : ENOMEM;
    return nullptr;
  }
  SecLayer_AllowClear(coap, (flags & COAP_ALLOW_CLEAR) != 0);
  if ((flags & COAP_SERVE_WELL_KNOWN_CORE) != 0 &&
      Coap_AddRes(coap, "/.well-known/core", COAP_METHOD_GET, WellKnownCore_Handler, nullptr) < 0) {
    const int saved = errno;
    Coap_Log(COAP_LOG_ERROR, "%s (Coap_AddRes): %s", "Coap", std::strerror(saved));
    Coap_DeinitLayers(coap);
    freeRecord(coap);
    errno = saved;
    return nullptr;
  }
  return coap;
}

void Coap_Free(struct Coap* coap) {
  if (coap == nullptr) return;
  ++coap->depth;  // no status-1 call in the middle of tearing down
  Coap_DeinitLayers(coap);
  RetransQueue_Free(coap);
  SlidingWindowPool_Free(coap->transferPool);
  coap->transferPool = nullptr;
  while (coap->resources != nullptr) {
    CoapResource* next = coap->resources->next;
    std::free(coap->resources);
    coap->resources = next;
  }
  // Requests still waiting die with the endpoint: each handler gets its one status-1 call.
  --coap->depth;
  CoapOnce_AbandonAll(coap);
  CoapOnce_RunDue(coap);
  freeRecord(coap);
}

// ---------------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------------

int Coap_Recv(struct Coap* coap, int sock) {
  return receive(coap, sock, platform::UdpWait::kSocketMode);
}

int Coap_TryRecv(struct Coap* coap, int sock) {
  return receive(coap, sock, platform::UdpWait::kNoWait);
}

int Coap_RecvDatagram(struct Coap* coap, int sock, const uint8_t* data, size_t length,
                      const SockAddr* from) {
  COAP_REQUIRE(coap != nullptr && from != nullptr, -1);
  EntryScope scope(coap);
  struct CoAPMessage* msg = CoAPMessage_Parse(data, length);
  if (msg == nullptr) return -1;
  // Replies go back to exactly the address the datagram came from.
  if (CoAPMessage_SetSockAddr(msg, from) < 0) {
    const int saved = errno;
    CoAPMessage_Free(msg);
    errno = saved;
    return -1;
  }
  CoapErr err;
  CoapErr_Init(&err, nullptr);
  if (Coap_RunRecvLayers(coap, sock, msg, 0, &err) == COAP_LAYER_ERROR) logLayerError(err);
  CoAPMessage_Free(msg);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Periodic work and statistics
// ---------------------------------------------------------------------------------------------

void Coap_Tick(struct Coap* coap) {
  if (coap == nullptr) return;
  EntryScope scope(coap);
  Timespec now;
  Timespec_NowMonotonic(&now);
  RetransQueue_TickAt(coap, &now);
  MsgCache_ExpireAt(coap, &now);
  SecLayer_Tick(coap, &now);
  SlidingWindowPool_Expire(coap->transferPool, &now);
}

// ---------------------------------------------------------------------------------------------
// Deadlines
// ---------------------------------------------------------------------------------------------

bool Coap_NextDeadline(struct Coap* coap, Timespec* out) {
  Timespec earliest;
  Timespec_SetMax(&earliest);
  if (coap == nullptr) {
    if (out != nullptr) *out = earliest;
    return false;
  }
  bool found = false;
  auto consider = [&](const Timespec& candidate) {
    if (!found || Timespec_Less(&candidate, &earliest)) earliest = candidate;
    found = true;
  };
  Timespec t;
  if (RetransQueue_NextDeadline(coap, &t)) consider(t);
  // Expiry deadlines count with their slack, so that expiries close together share one tick.
  if (MsgCache_NextDeadline(coap, &t)) consider(Coap_ExpiryDeadline(&t));
  if (SecLayer_NextDeadline(coap, &t)) consider(Coap_ExpiryDeadline(&t));
  if (SlidingWindowPool_NextDeadline(coap->transferPool, &t)) consider(Coap_ExpiryDeadline(&t));
  coap->knownDeadline = earliest;
  if (out != nullptr) *out = earliest;
  return found;
}

int Coap_WaitTimeoutMs(struct Coap* coap) {
  Timespec deadline;
  if (!Coap_NextDeadline(coap, &deadline)) return -1;
  Timespec now;
  Timespec_NowMonotonic(&now);
  Timespec left = deadline;
  Timespec_Sub(&left, &now);
  const int64_t ns = Timespec_ToNs(&left);
  if (ns <= 0) return 1;
  // Whole milliseconds, rounded up, plus one: the layers count a deadline as passed once the
  // truncated milliseconds until it are negative.
  const int64_t ms = (ns + 999999) / 1000000 + 1;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

int Coap_GetStats(struct Coap* coap, CoapStats* out) {
  COAP_REQUIRE(coap != nullptr && out != nullptr, -1);
  std::memset(out, 0, sizeof *out);
  MsgCacheStats cache{};
  if (MsgCache_GetStats(coap, &cache) == 0) {
    out->cacheEntries = cache.entries;
    out->cacheHits = cache.hits;
    out->cacheStored = cache.stored;
    out->cacheFull = cache.full;
  }
  SlidingWindowPoolStats pool{};
  if (SlidingWindowPool_GetStats(coap->transferPool, &pool) == 0) {
    out->transfers = pool.count;
    out->transfersCreated = pool.created;
    out->transfersExpired = pool.expired;
  }
  SecLayer_GetStats(coap, &out->sessions, &out->sessionsCreated);
  return 0;
}

int Coap_SetServerSocket(struct Coap* coap, int sock) {
  COAP_REQUIRE(coap != nullptr, -1);
  return SecLayer_SetServerSocket(coap, sock);
}
