// The reply cache and its "cac" receive layer.

#include "coap/endpoint/coap_cache.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coap/support/coap_require.h"

namespace {

// Milliseconds from `now` until `deadline` (negative once it has passed).
int64_t msBetween(const Timespec* now, const Timespec* deadline) {
  // Integer division truncates toward zero, so a deadline less than 1 ms past still gives 0. For
  // example, now 10 s + 900,000,000 ns and deadline 11 s + 100,000,000 ns give 1000 − 800 = 200
  // ms.
  return (deadline->seconds - now->seconds) * 1000 +
         (deadline->nanoseconds - now->nanoseconds) / 1000000;
}

void freeEntry(CacheEntry* entry) {
  if (entry == nullptr) return;
  CoAPMessage_Free(entry->reply);
  std::free(entry);
}

// Appending at the tail keeps the list in storing order. With one fixed lifetime, that is also
// deadline order.
void append(MsgCache* cache, CacheEntry* entry) {
  entry->next = nullptr;
  if (cache->tail != nullptr)
    cache->tail->next = entry;
  else
    cache->head = entry;
  cache->tail = entry;
}

// Unlinks the head, removes it from the table and frees it.
void dropHead(MsgCache* cache) {
  CacheEntry* entry = cache->head;
  cache->head = entry->next;
  // Clearing tail when the list empties lets append treat the next entry as the new head.
  if (cache->head == nullptr) cache->tail = nullptr;
  (void)HashTable_DeleteBytes(cache->table, entry->key.bytes, entry->key.length);
  freeEntry(entry);
}

}  // namespace

int MsgCache_Key(const struct CoAPMessage* msg, char out[MSGCACHE_KEY_SIZE]) {
  COAP_REQUIRE(msg != nullptr && out != nullptr, -1);
  SockAddr peer;
  if (CoAPMessage_GetSockAddr(msg, &peer) < 0) return -1;
  char address[INET6_ADDRSTRLEN];
  if (SockAddr_ToText(&peer, address, sizeof address) == nullptr) return -1;
  // Without a token the key ends right after the id's underscore, because this stays an empty
  // string.
  char token[2 * COAP_TOKEN_MAX + 1] = "";
  if (msg->tokenLength > 0 &&
      Util_HexEncode(msg->token, msg->tokenLength, token, sizeof token) == nullptr) {
    return -1;
  }
  const int n = std::snprintf(out, MSGCACHE_KEY_SIZE, "%s:%u_%d_%s", address,
                              static_cast<unsigned>(SockAddr_GetPort(&peer)),
                              static_cast<int>(msg->messageId), token);
  // snprintf returns the length it wanted, so a result at or above MSGCACHE_KEY_SIZE means the
  // text was cut short.
  if (n < 0 || static_cast<size_t>(n) >= MSGCACHE_KEY_SIZE) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

int MsgCache_BinaryKey(const struct CoAPMessage* msg, MsgCacheKey* out) {
  COAP_REQUIRE(msg != nullptr && out != nullptr, -1);
  const SockAddr& peer = msg->peer;
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
    errno = ENODATA;
    return -1;
  }
  uint8_t* p = out->bytes;
  // Clearing the family byte and all 16 address bytes leaves the 12 unused bytes of an IPv4
  // address at zero, so the same IPv4 peer always packs to the same bytes and compares equal in
  // the table.
  std::memset(p, 0, 17);
  *p++ = peer.ss_family == AF_INET ? 4 : 6;
  uint16_t port = 0;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    std::memcpy(p, &in->sin_addr, 4);
    port = in->sin_port;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    std::memcpy(p, &in6->sin6_addr, 16);
    port = in6->sin6_port;
  }
  p += 16;
  std::memcpy(p, &port, 2);  // already in network order
  p += 2;
  *p++ = static_cast<uint8_t>(msg->messageId >> 8);
  *p++ = static_cast<uint8_t>(msg->messageId);
  // A token length above COAP_TOKEN_MAX is packed as an empty token, so the copy below can never
  // run past bytes.
  const uint8_t tokenLength = msg->tokenLength <= COAP_TOKEN_MAX ? msg->tokenLength : 0;
  *p++ = tokenLength;
  std::memcpy(p, msg->token, tokenLength);
  p += tokenLength;
  // For example, an IPv4 peer with a 4-byte token gives 1 + 16 + 2 + 2 + 1 + 4 = 26 bytes, because
  // the address always takes 16 bytes.
  out->length = static_cast<uint8_t>(p - out->bytes);
  return 0;
}

int MsgCache_Init(struct Coap* coap) {
  COAP_REQUIRE(coap != nullptr && coap->cache == nullptr, -1);
  auto* cache = static_cast<MsgCache*>(std::calloc(1, sizeof(MsgCache)));
  if (cache == nullptr) return -1;
  cache->table = HashTable_New(HASHTABLE_BYTES_KEYS);
  if (cache->table == nullptr) {
    std::free(cache);
    errno = ENOMEM;
    return -1;
  }
  coap->cache = cache;
  return 0;
}

void MsgCache_Free(struct Coap* coap) {
  if (coap == nullptr || coap->cache == nullptr) return;
  while (coap->cache->head != nullptr) dropHead(coap->cache);
  HashTable_Free(coap->cache->table);
  std::free(coap->cache);
  coap->cache = nullptr;
}

int MsgCache_Add(struct Coap* coap, int, const struct CoAPMessage* reply) {
  COAP_REQUIRE(coap != nullptr && coap->cache != nullptr && reply != nullptr, -1);
  MsgCache* cache = coap->cache;
  // The table size also counts entries that are past their deadline but not yet removed by a tick.
  if (HashTable_Size(cache->table) >= MSGCACHE_MAX_ENTRIES) {
    ++cache->full;
    errno = ENOSPC;
    return -1;
  }
  MsgCacheKey key;
  if (MsgCache_BinaryKey(reply, &key) < 0) return -1;
  // A reply already kept under the key stays, with its deadline: the peer keeps getting the
  // answer it got first.
  if (HashTable_FindBytes(cache->table, key.bytes, key.length) != nullptr) {
    errno = EEXIST;
    return -1;
  }
  auto* entry = static_cast<CacheEntry*>(std::calloc(1, sizeof(CacheEntry)));
  if (entry == nullptr) return -1;
  CoAPMessagePtr clone(CoAPMessage_Clone(reply, COAP_CLONE_PAYLOAD));
  if (clone == nullptr) {
    // errno is saved before std::free, which may change it, so the caller sees the clone's
    // failure.
    const int saved = errno;
    std::free(entry);
    errno = saved;
    return -1;
  }
  // The slot is inserted before the entry is filled in. If the insert fails, nothing has yet been
  // linked or counted, and only the entry needs freeing.
  void** slot = HashTable_InsertBytes(cache->table, key.bytes, key.length, nullptr);
  if (slot == nullptr) {
    std::free(entry);
    errno = ENOMEM;
    return -1;
  }
  // From here the entry owns the clone, and dropHead frees it through freeEntry.
  entry->reply = clone.release();
  entry->key = key;
  Timespec_NowMonotonic(&entry->deadline);
  Timespec_AddMs(&entry->deadline, MSGCACHE_LIFETIME_MS);
  *slot = entry;
  append(cache, entry);
  ++cache->stored;
  // Every new deadline is passed to the endpoint, so its tick can be scheduled for the expiry.
  Coap_NoteExpiry(coap, &entry->deadline);
  return 0;
}

struct CoAPMessage* MsgCache_Find(struct Coap* coap, int, const struct CoAPMessage* msg) {
  COAP_REQUIRE(coap != nullptr && coap->cache != nullptr && msg != nullptr, nullptr);
  MsgCacheKey key;
  if (MsgCache_BinaryKey(msg, &key) < 0) return nullptr;
  void** slot = HashTable_FindBytes(coap->cache->table, key.bytes, key.length);
  if (slot == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  // An entry past its deadline still counts as a hit until a tick removes it.
  ++coap->cache->hits;
  return static_cast<CacheEntry*>(*slot)->reply;
}

void MsgCache_Expire(struct Coap* coap) {
  Timespec now;
  Timespec_NowMonotonic(&now);
  MsgCache_ExpireAt(coap, &now);
}

void MsgCache_ExpireAt(struct Coap* coap, const Timespec* now) {
  if (coap == nullptr || coap->cache == nullptr || now == nullptr) return;
  MsgCache* cache = coap->cache;
  while (cache->head != nullptr && msBetween(now, &cache->head->deadline) < 0) dropHead(cache);
}

bool MsgCache_NextDeadline(const struct Coap* coap, Timespec* out) {
  if (coap == nullptr || coap->cache == nullptr || coap->cache->head == nullptr || out == nullptr)
    return false;
  *out = coap->cache->head->deadline;
  return true;
}

int MsgCache_GetStats(const struct Coap* coap, MsgCacheStats* out) {
  COAP_REQUIRE(coap != nullptr && out != nullptr, -1);
  *out = MsgCacheStats{};
  const MsgCache* cache = coap->cache;
  // out was zeroed first, so an endpoint without a cache reports all zeros and success.
  if (cache == nullptr) return 0;
  out->entries = HashTable_Size(cache->table);
  out->hits = cache->hits;
  out->stored = cache->stored;
  out->full = cache->full;
  return 0;
}

int CacheLayer_Init(struct Coap* coap, CoapErr* err) {
  if (MsgCache_Init(coap) < 0) {
    CoapErr_Init(err, "CacheLayer_Init");
    CoapErr_Set(err, errno, "MsgCache_Init:");
    return -1;
  }
  return 0;
}

void CacheLayer_Deinit(struct Coap* coap) { MsgCache_Free(coap); }

int CacheLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int, CoapErr* err) {
  CoapErr_Init(err, "CacheLayer_OnReceive");
  // ACK and RST are themselves replies, so they are never answered from the cache.
  if (msg->type == COAP_TYPE_ACK || msg->type == COAP_TYPE_RST) return COAP_LAYER_PASS;
  struct CoAPMessage* reply = MsgCache_Find(coap, sock, msg);
  // On a miss the message goes on to the next layer and gets its first processing there.
  if (reply == nullptr) return COAP_LAYER_PASS;
  // Exactly the datagram sent the first time, sealed or not: no layer runs again.
  if (Coap_SendRaw(coap, sock, reply) < 0) {
    CoapErr_Set(err, errno, "Coap_Send:");
    return COAP_LAYER_ERROR;
  }
  return COAP_LAYER_TAKEN;
}
