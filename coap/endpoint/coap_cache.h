// The reply cache ("cac" layer): answers a repeated confirmable or non-confirmable message with the
// very reply that was sent the first time, instead of processing it again.
//
// Every ACK and RST that the endpoint sends (except 4.01) is kept for 20 s under a key made of the
// peer's address and port, the message id and the token (packed as bytes, never formatted). The
// "cac" receive layer runs first in the chain, before the security layer: a repeated request is
// answered with the stored datagram unchanged (sealed or not) and goes no further. This is the
// endpoint's only duplicate detection: a request whose reply was not cached (its handler sent
// nothing, a 4.01, a full cache) is processed again when it is repeated.
//
// The cache belongs to its endpoint (`Coap::cache`), made by the layer's init and freed by its
// deinit; it is used only inside Coap_Send, Coap_Recv and Coap_Tick, under the caller's
// serialisation (the CoAP mutex). Failures are -1 / NULL with errno, like the rest of the layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coap/endpoint/coap.h"

// Room for a key: "%s:%u_%d_%s" of address text, port, message id and token in hex.
constexpr size_t MSGCACHE_KEY_SIZE = 95;
// At most this many replies are held; a further one is sent but not kept.
constexpr uint32_t MSGCACHE_MAX_ENTRIES = 64;
// How long a reply is kept (it goes at the first tick after this).
constexpr int64_t MSGCACHE_LIFETIME_MS = 20000;

// The packed key the table is searched with: the same fields as the key text, without
// formatting them. family (1 byte), the address (16 bytes; an IPv4 address in the first four),
// the port and the message id (2 bytes each, network order), the token's length and the token.
constexpr size_t MSGCACHE_BINARY_KEY_MAX = 1 + 16 + 2 + 2 + 1 + COAP_TOKEN_MAX;
struct MsgCacheKey {
  uint8_t bytes[MSGCACHE_BINARY_KEY_MAX];
  uint8_t length;
};

// One kept reply.
struct CacheEntry {
  struct CoAPMessage* reply;  // a clone with payload, owned by the entry
  Timespec deadline;          // monotonic
  MsgCacheKey key;            // to remove it from the table when it expires
  CacheEntry* next;           // the next one stored (a later deadline)
};

// Every reply is kept for the same time, so the order of storing is the order of expiry: expiry
// takes entries from the head of the list until the first one still alive, and the next
// deadline is the head's.
struct MsgCache {
  HashTable* table;  // MsgCacheKey bytes -> CacheEntry*
  CacheEntry* head;  // oldest first
  CacheEntry* tail;
  uint32_t hits;    // look-ups that found a reply
  uint32_t stored;  // replies stored
  uint32_t full;    // replies not stored because 64 were held
};

struct MsgCacheStats {
  uint32_t entries;
  uint32_t hits;
  uint32_t stored;
  uint32_t full;
};

// The key of a message into out (MSGCACHE_KEY_SIZE bytes): the peer's address as inet_ntop
// writes it for its family, the port, the message id in decimal and the token in lower-case hex
// (empty without a token). For a reply the peer is its destination, for a received message its
// source, so a piggybacked reply and its request share a key. -1 with ENODATA when the message has
// no peer, EINVAL for NULL arguments.
// This text form is for logs and diagnostics; the table itself is keyed with MsgCache_BinaryKey,
// which tells the same messages apart (an IPv4-mapped peer and its IPv4 form differ in both).
int MsgCache_Key(const struct CoAPMessage* msg, char out[MSGCACHE_KEY_SIZE]);
// The packed key of a message (see MsgCacheKey). -1 with ENODATA without a peer, EINVAL for NULL.
int MsgCache_BinaryKey(const struct CoAPMessage* msg, MsgCacheKey* out);

// Makes the endpoint's empty cache (replacing nothing: coap->cache must be NULL). -1 with ENOMEM.
int MsgCache_Init(struct Coap* coap);
// Frees every entry, its reply and its key, then the table; the counters go with it. NULL cache:
// nothing.
void MsgCache_Free(struct Coap* coap);

// Keeps a clone of the reply for 20 s. -1 with EINVAL (NULL reply, no cache), ENOSPC (64 held;
// `full` counts it), EEXIST (a reply with this key is held: the first one stays, with its
// deadline), ENODATA (no peer), or the allocator's errno. sock is the socket the reply goes out on
// (replies are kept per peer, not per socket).
int MsgCache_Add(struct Coap* coap, int sock, const struct CoAPMessage* reply);
// The reply kept under the message's key (still owned by the cache), counting a hit; an entry
// past its deadline that no tick has removed yet still counts. NULL with ENOENT when none, EINVAL
// for NULL arguments.
struct CoAPMessage* MsgCache_Find(struct Coap* coap, int sock, const struct CoAPMessage* msg);
// Drops every entry whose deadline has passed (run by Coap_Tick).
void MsgCache_Expire(struct Coap* coap);
// The same, measured against `now` (a monotonic time) instead of the clock.
void MsgCache_ExpireAt(struct Coap* coap, const Timespec* now);
// The deadline of the oldest entry in *out; false (out untouched) when the cache is empty.
bool MsgCache_NextDeadline(const struct Coap* coap, Timespec* out);
// Live entries and the three counters. -1 with EINVAL for NULL arguments; a missing cache gives
// zeros.
int MsgCache_GetStats(const struct Coap* coap, MsgCacheStats* out);

// Layer functions of the "cac" row.
int CacheLayer_Init(struct Coap* coap, CoapErr* err);
void CacheLayer_Deinit(struct Coap* coap);
// ACK and RST pass on. A CON or NON with a kept reply: the reply is sent again unchanged with
// Coap_SendRaw on the receiving socket and the message goes no further (a failed send is an
// error "Coap_Send:"). Anything else passes on. Where-tag "CacheLayer_OnReceive".
int CacheLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                         CoapErr* err);
