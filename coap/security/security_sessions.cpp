#include "coap/security/coap_security.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "coap/security/coap_hkdf.h"
#include "coap/endpoint/coap_peerlog.h"
#include "coap/wire/coap_uri.h"
#include "coap/support/coap_require.h"

namespace {

constexpr const char* kRecvTag = "SecLayer_OnReceive";
constexpr const char* kSendTag = "SecLayer_OnSend";

SecLayerState* stateOf(const struct Coap* coap) {
  return coap == nullptr ? nullptr : coap->security;
}

bool isRequestCode(int code) { return code >= COAP_CODE_GET && code <= COAP_CODE_DELETE; }

void setTag(CoapErr* err, const char* tag) {
  if (err != nullptr) std::snprintf(err->where, sizeof err->where, "%s", tag);
}

bool hasOption(const struct CoAPMessage* msg, uint32_t number) {
  errno = 0;
  return CoAPMessage_GetOption(msg, number, nullptr) != nullptr || errno == ENODATA;
}

// The first option of the number read as unsigned; false when absent or unreadable.
bool optionUint(const struct CoAPMessage* msg, uint32_t number, uint32_t* value) {
  return CoAPMessage_GetOptionUint(msg, number, value) == 0;
}

bool isMarked(const struct CoAPMessage* msg) {
  bool secure = false;
  return CoAPMessage_IsSecure(msg, &secure) == 0 && secure;
}

void renew(Timespec* deadline, int64_t seconds) {
  Timespec_NowMonotonic(deadline);
  Timespec_AddSeconds(deadline, seconds);
}

bool sameIdAndToken(const struct CoAPMessage* a, const struct CoAPMessage* b) {
  return a->messageId == b->messageId && a->tokenLength == b->tokenLength &&
         std::memcmp(a->token, b->token, a->tokenLength) == 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

// Milliseconds from now until deadline, as Timespec_MsUntil counts them, for a tick that read the
// clock once.
int64_t msUntil(const Timespec* deadline, const Timespec* now) {
  return (deadline->seconds - now->seconds) * 1000 +
         (deadline->nanoseconds - now->nanoseconds) / 1000000;
}

void freePending(struct Coap* coap, SecPending* p) {
  CoapOnce_Release(coap, p->message);
  CoAPMessage_Free(p->message);
  std::free(p);
}

void freeList(struct Coap* coap, SecPending* p) {
  while (p != nullptr) {
    SecPending* next = p->next;
    freePending(coap, p);
    p = next;
  }
}

void pushBack(SecPending** head, SecPending** tail, SecPending* p) {
  p->next = nullptr;
  if (*tail == nullptr) {
    *head = p;
  } else {
    (*tail)->next = p;
  }
  *tail = p;
}

// Unlinks p, whose predecessor is prev (NULL for the head).
void unlink(SecPending** head, SecPending** tail, SecPending* prev, SecPending* p) {
  if (prev == nullptr) {
    *head = p->next;
  } else {
    prev->next = p->next;
  }
  if (*tail == p) *tail = prev;
  p->next = nullptr;
}

void groupUnlink(SecSession* s) {
  SecAddressGroup* g = s->group;
  if (s->lruPrev != nullptr) {
    s->lruPrev->lruNext = s->lruNext;
  } else {
    g->lruHead = s->lruNext;
  }
  if (s->lruNext != nullptr) {
    s->lruNext->lruPrev = s->lruPrev;
  } else {
    g->lruTail = s->lruPrev;
  }
  s->lruPrev = s->lruNext = nullptr;
}

void groupAppend(SecSession* s) {
  SecAddressGroup* g = s->group;
  s->lruPrev = g->lruTail;
  s->lruNext = nullptr;
  if (g->lruTail != nullptr) {
    g->lruTail->lruNext = s;
  } else {
    g->lruHead = s;
  }
  g->lruTail = s;
}

// The peer's public key that the session's keys were derived from.
void holdPeerKey(SecSession* s, const uint8_t key[X25519_KEY_LEN]) {
  std::memcpy(s->peerPublic, key, X25519_KEY_LEN);
}

// Keys of the answering role that the peer never used are moot once new keys are made.
void dropRestart(SecSession* s) {
  Aead_Free(s->restartAead);
  s->restartAead = nullptr;
}

// A use of the session: it becomes the most recently used of its address.
void touch(SecSession* s, const Timespec* now) {
  s->lastUse = *now;
  if (s->group != nullptr && s->group->lruTail != s) {
    groupUnlink(s);
    groupAppend(s);
  }
}

void renewSession(SecSession* s, int64_t seconds) {
  Timespec now;
  Timespec_NowMonotonic(&now);
  s->deadline = now;
  Timespec_AddSeconds(&s->deadline, seconds);
  touch(s, &now);
}

SecSession* findSession(const struct Coap* coap, const SecPeerKey& key) {
  const SecLayerState* st = stateOf(coap);
  if (st == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  auto it = st->sessions.find(key);
  if (it == st->sessions.end()) {
    errno = ENOENT;
    return nullptr;
  }
  return it->second;
}

// Frees the session's messages, context and record, and takes it out of its address's share; the
// caller removes it from the table.
void freeSession(struct Coap* coap, SecSession* s) {
  freeList(coap, s->waiting);
  freeList(coap, s->sent);
  s->waiting = s->waitingTail = s->sent = s->sentTail = nullptr;
  if (s->group != nullptr) {
    SecLayerState* st = stateOf(coap);
    groupUnlink(s);
    if (--s->group->count == 0) st->groups.erase(s->group->key);
    s->group = nullptr;
  }
  Aead_Free(s->aead);
  Aead_Free(s->restartAead);
  std::free(s);
}

void deleteSession(struct Coap* coap, SecSession* s) {
  SecLayerState* st = stateOf(coap);
  st->sessions.erase(s->key);
  freeSession(coap, s);
}

// The address holding the most of the table (ties: the one whose least recently used session was
// used longest ago).
SecAddressGroup* largestGroup(SecLayerState* st) {
  SecAddressGroup* best = nullptr;
  for (auto& [address, group] : st->groups) {
    if (group.lruHead == nullptr) continue;
    if (best == nullptr || group.count > best->count ||
        (group.count == best->count &&
         Timespec_Less(&group.lruHead->lastUse, &best->lruHead->lastUse))) {
      best = &group;
    }
  }
  return best;
}

// Makes room for one more session that counts against `group` (NULL: a session this side
// starts). false when nothing may be replaced.
bool makeRoom(struct Coap* coap, SecAddressGroup* group) {
  SecLayerState* st = stateOf(coap);
  if (group != nullptr && group->count >= SEC_MAX_SESSIONS_PER_ADDRESS) {
    // At its share: the address's own least recently used session makes way.
    deleteSession(coap, group->lruHead);
    ++st->evicted;
    return true;
  }
  if (st->sessions.size() < SEC_MAX_SESSIONS) return true;
  SecAddressGroup* largest = largestGroup(st);
  if (largest == nullptr) return false;
  deleteSession(coap, largest->lruHead);
  ++st->evicted;
  return true;
}

// A new session under key in state 0, counted against the peer's address when a peer starts it
// (serverRole); NULL with the error record filled, and *full set when no session may make way.
SecSession* createSession(struct Coap* coap, const SecPeerKey& key, const SockAddr* peer,
                          bool serverRole, CoapErr* err, bool* full) {
  *full = false;
  SecLayerState* st = stateOf(coap);
  if (st == nullptr) {
    errno = EINVAL;
    CoapErr_Set(err, errno, "kh_put:");
    return nullptr;
  }
  SecAddressGroup* group = nullptr;
  SecAddressKey address{};
  const bool counted = serverRole && SecLayer_AddressKey(peer, &address);
  if (counted) {
    auto found = st->groups.find(address);
    if (found != st->groups.end()) group = &found->second;
  }
  if (!makeRoom(coap, group)) {
    *full = true;
    errno = ENOSPC;
    CoapErr_Set(err, errno, "kh_put:");
    return nullptr;
  }
  auto* s = static_cast<SecSession*>(std::calloc(1, sizeof(SecSession)));
  if (s == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "malloc:");
    return nullptr;
  }
  s->key = key;
  try {
    // makeRoom may have emptied and erased the group looked up above.
    if (counted) {
      group = &st->groups.try_emplace(address, SecAddressGroup{address, 0, nullptr, nullptr})
                   .first->second;
    }
    st->sessions.emplace(key, s);
  } catch (const std::bad_alloc&) {
    if (counted && group != nullptr && group->count == 0) st->groups.erase(address);
    std::free(s);
    errno = ENOMEM;
    CoapErr_Set(err, errno, "kh_put:");
    return nullptr;
  }
  s->serverRole = serverRole ? 1 : 0;
  if (group != nullptr) {
    s->group = group;
    ++group->count;
    groupAppend(s);
  }
  // A session left in state 0 after a failure goes at the next tick.
  Timespec_NowMonotonic(&s->deadline);
  s->lastUse = s->deadline;
  ++st->created;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Handshake and 4.01 replies
// ---------------------------------------------------------------------------------------------

// Sends a hello (type 1) for msg, or the hello reply (type 2) to the hello msg. -1 on failure.
int sendHandshake(struct Coap* coap, int sock, const struct CoAPMessage* msg, uint32_t type,
                  SecSession* session, CoapErr* err) {
  const bool hello = type == SEC_HELLO;
  struct CoAPMessage* out = hello
                                ? CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, 0)
                                : CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, msg->messageId, 0);
  if (out == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage:");
    return -1;
  }
  // The hello takes the waiting request's handler: if the handshake never completes, that is the
  // request that hears of it. The reply to it is consumed here (internal).
  if (hello) CoAPMessage_CopyHandler(out, msg);
  CoAPMessage_CopySockAddr(out, msg);
  CoAPMessage_CopyToken(out, msg);
  CoAPMessage_SetFlag(out, COAP_FLAG_INTERNAL);
  int rc = -1;
  if (hasOption(msg, COAP_OPTION_PROXY_SECURITY_ID) &&
      CoAPMessage_CopyOption(out, msg, COAP_OPTION_PROXY_SECURITY_ID) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_CopyOption:");
  } else if (CoAPMessage_AddOptionUint(out, COAP_OPTION_HANDSHAKE_TYPE, type) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_AddOptionUint:");
  } else if (CoAPMessage_SetPayload(out, coap->publicKey, X25519_KEY_LEN) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_SetPayload:");
  } else if (Coap_Send(coap, sock, out) != 0) {
    CoapErr_Set(err, errno, "Coap_Send:");
  } else {
    rc = 0;
    if (hello && session != nullptr) {
      session->helloSent = 1;
      session->helloMessageId = out->messageId;
      session->helloTokenLength = out->tokenLength;
      std::memcpy(session->helloToken, out->token, out->tokenLength);
    }
  }
  CoAPMessage_Free(out);
  return rc;
}

int sendUnauthorized(struct Coap* coap, int sock, const struct CoAPMessage* msg, uint32_t option,
                     CoapErr* err) {
  struct CoAPMessage* out = CoAPMessage(COAP_TYPE_ACK, COAP_CODE_UNAUTHORIZED, msg->messageId, 0);
  if (out == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage:");
    return -1;
  }
  CoAPMessage_CopySockAddr(out, msg);
  CoAPMessage_CopyToken(out, msg);
  int rc = -1;
  if (hasOption(msg, COAP_OPTION_PROXY_SECURITY_ID) &&
      CoAPMessage_CopyOption(out, msg, COAP_OPTION_PROXY_SECURITY_ID) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_CopyOption:");
  } else if (CoAPMessage_AddOptionUint(out, option, 1) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_AddOptionUint:");
  } else if (Coap_Send(coap, sock, out) != 0) {
    CoapErr_Set(err, errno, "Coap_Send:");
  } else {
    rc = 0;
  }
  CoAPMessage_Free(out);
  return rc;
}

// Starts (again) a handshake for msg: state 1, SEC_HELLO_SECONDS to complete it.
int startHandshake(struct Coap* coap, int sock, const struct CoAPMessage* msg, SecSession* s,
                   CoapErr* err) {
  if (sendHandshake(coap, sock, msg, SEC_HELLO, s, err) != 0) return -1;
  renew(&s->deadline, SEC_HELLO_SECONDS);
  s->state = SEC_STATE_HELLO_SENT;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Sealing and flushing
// ---------------------------------------------------------------------------------------------

// Seals the plain bytes under the message id into a new buffer; NULL with err filled.
uint8_t* sealBytes(AeadCtx* ctx, const uint8_t* in, size_t len, uint16_t id, size_t* outLen,
                   CoapErr* err) {
  size_t room = len + AEAD_TAG_LEN;
  auto* out = static_cast<uint8_t*>(std::malloc(room));
  if (out == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "malloc:");
    return nullptr;
  }
  if (Aead_Seal(ctx, in, len, id, nullptr, 0, out, &room) != 0) {
    CoapErr_Set(err, errno, "Aead_Seal");
    std::free(out);
    return nullptr;
  }
  *outLen = room;
  return out;
}

// Opens one sealed value into a new buffer (with a NUL after the plain bytes, for texts).
// SEC_OPEN_FORGED for a value too short or with a wrong tag.
int openBytes(AeadCtx* ctx, const uint8_t* in, size_t len, uint16_t id, uint8_t** out,
              size_t* outLen, CoapErr* err) {
  if (len <= AEAD_TAG_LEN) {
    CoapErr_Set(err, EBADMSG, "Aead_Open");
    return SEC_OPEN_FORGED;
  }
  size_t room = len - AEAD_TAG_LEN;
  auto* plain = static_cast<uint8_t*>(std::malloc(room + 1));
  if (plain == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "malloc:");
    return SEC_OPEN_FAILED;
  }
  const int rc = Aead_Open(ctx, in, len, id, nullptr, 0, plain, &room);
  if (rc != 0) {
    std::free(plain);
    CoapErr_Set(err, EBADMSG, "Aead_Open: %d", rc);
    return SEC_OPEN_FORGED;
  }
  plain[room] = 0;
  *out = plain;
  *outLen = room;
  return 0;
}

// Seals the pending message into a new clone and sends it. -1 with err filled.
int sealAndSend(struct Coap* coap, SecSession* s, SecPending* p, CoapErr* err) {
  struct CoAPMessage* clone =
      CoAPMessage_Clone(p->message, COAP_CLONE_HANDLER | COAP_CLONE_LOSS_CALLBACK);
  if (clone == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage_Clone:");
    return -1;
  }
  int rc = 0;
  if (s->hasProxySecurityId && CoAPMessage_SetProxySecurityId(clone, s->proxySecurityId) != 0) {
    CoapErr_Set(err, errno, "CoAPMessage_SetProxySecurityId:");
    rc = -1;
  }
  if (rc == 0) rc = SecLayer_SealPayload(s->aead, p->message, clone, err);
  if (rc == 0) rc = SecLayer_SealUri(s->aead, p->message, clone, err);
  if (rc == 0) rc = SecLayer_SealCookies(s->aead, p->message, clone, err);
  if (rc == 0) {
    CoAPMessage_SetFlag(clone, COAP_FLAG_SEALED);
    // A copy sealed under the keys of an earlier handshake would be retransmitted as it is:
    // the new one takes its place in the queue.
    if (p->everSent) RetransQueue_Remove(coap, clone);
    if (Coap_Send(coap, p->sock, clone) != 0) {
      CoapErr_Set(err, errno, "Coap_Send:");
      rc = -1;
    }
  }
  CoAPMessage_Free(clone);
  return rc == 0 ? 0 : -1;
}

// Seals and sends every waiting message in order. Our CONs are kept afterwards, in the order they
// went out, so that a Session-Not-Found reply can have one sealed again; anything else has no use
// for a copy once it is on its way. The first failure leaves that message and the ones behind it
// waiting.
int flush(struct Coap* coap, SecSession* s, CoapErr* err) {
  Timespec now;
  Timespec_NowMonotonic(&now);
  Timespec keepUntil = now;
  Timespec_AddSeconds(&keepUntil, SEC_SENT_KEEP_SECONDS);
  while (s->waiting != nullptr) {
    SecPending* p = s->waiting;
    if (sealAndSend(coap, s, p, err) != 0) return -1;
    unlink(&s->waiting, &s->waitingTail, nullptr, p);
    if (p->message->type == COAP_TYPE_CON) {
      p->deadline = keepUntil;
      p->sent = 1;
      p->everSent = 1;
      pushBack(&s->sent, &s->sentTail, p);
    } else {
      freePending(coap, p);
    }
  }
  s->deadline = now;
  Timespec_AddSeconds(&s->deadline, SEC_SESSION_SECONDS);
  touch(s, &now);
  return 0;
}

SecPending* appendPending(struct Coap* coap, SecSession* s, int sock, const struct CoAPMessage* msg,
                          CoapErr* err) {
  auto* p = static_cast<SecPending*>(std::calloc(1, sizeof(SecPending)));
  if (p == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "calloc:");
    return nullptr;
  }
  p->message =
      CoAPMessage_Clone(msg, COAP_CLONE_PAYLOAD | COAP_CLONE_HANDLER | COAP_CLONE_LOSS_CALLBACK);
  if (p->message == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage_Clone:");
    std::free(p);
    return nullptr;
  }
  p->sock = sock;
  CoapOnce_Hold(coap, p->message);
  pushBack(&s->waiting, &s->waitingTail, p);
  return p;
}

// Drops p if it still waits (a message whose Coap_Send is reported failed must never go later).
void dropWaiting(struct Coap* coap, SecSession* s, SecPending* gone) {
  SecPending* prev = nullptr;
  for (SecPending* p = s->waiting; p != nullptr; prev = p, p = p->next) {
    if (p == gone) {
      unlink(&s->waiting, &s->waitingTail, prev, p);
      freePending(coap, p);
      return;
    }
  }
}

// The kept or waiting copy with the message id and token of msg, taken out of its list; NULL when
// there is none.
SecPending* takeCopy(SecSession* s, const struct CoAPMessage* msg) {
  SecPending* prev = nullptr;
  for (SecPending* p = s->sent; p != nullptr; prev = p, p = p->next) {
    if (sameIdAndToken(p->message, msg)) {
      unlink(&s->sent, &s->sentTail, prev, p);
      return p;
    }
  }
  prev = nullptr;
  for (SecPending* p = s->waiting; p != nullptr; prev = p, p = p->next) {
    if (sameIdAndToken(p->message, msg)) {
      unlink(&s->waiting, &s->waitingTail, prev, p);
      return p;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------------

constexpr const char* kBadHello = "SecLayer_OnReceive: hello";
constexpr const char* kBadHelloReply = "SecLayer_OnReceive: hello reply";
constexpr const char* kRefusedHello = "SecLayer_OnReceive: hello for a live session";

// The peer key of msg, or COAP_LAYER_ERROR with err filled.
bool peerKey(const struct CoAPMessage* msg, SecPeerKey* key, SecKeyInfo* info, CoapErr* err) {
  if (SecLayer_PeerKey(msg, key, info) == 0) return true;
  CoapErr_Set(err, errno, "KeyGen:");
  return false;
}

int onHelloReply(struct Coap* coap, struct CoAPMessage* msg, CoapErr* err) {
  if (msg->payloadLength != X25519_KEY_LEN) return COAP_LAYER_TAKEN;
  SecPeerKey key;
  if (!peerKey(msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
  SecSession* s = findSession(coap, key);
  // Only the reply to the hello this side is waiting for sets up keys.
  if (s == nullptr || s->state != SEC_STATE_HELLO_SENT || !s->helloSent ||
      msg->messageId != s->helloMessageId || msg->tokenLength != s->helloTokenLength ||
      std::memcmp(msg->token, s->helloToken, msg->tokenLength) != 0) {
    return COAP_LAYER_TAKEN;
  }
  AeadCtx* ctx = SecLayer_DeriveKeys(coap->secret, msg->payload, true, err);
  if (ctx == nullptr) {
    // The peer's key is unusable: the session keeps waiting (the hello is still retransmitted
    // and may draw a usable reply) and the reply is only reported, at a bounded rate.
    Coap_LogPeer(kBadHelloReply, "unusable key (%s)", err != nullptr ? err->text : "");
    if (err != nullptr) err->code = -1;
    return COAP_LAYER_TAKEN;
  }
  Aead_Free(s->aead);
  s->aead = ctx;
  s->state = SEC_STATE_ESTABLISHED;
  s->helloSent = 0;
  holdPeerKey(s, msg->payload);
  renewSession(s, SEC_SESSION_SECONDS);
  if (flush(coap, s, err) != 0) return COAP_LAYER_ERROR;
  // On to "res", which ends the hello's retransmission without calling a handler (internal).
  return COAP_LAYER_PASS;
}

// Why a hello may not replace the session s that its sender's address holds; NULL when it may.
// UDP source addresses are easily forged, so the address alone cannot say who speaks: only the
// key a session was made with can. Its own peer, whose static key does not change, may always
// start over (after a restart it has lost the session); anyone else waits until the session ends
// by its expiry or by a 4.01 from its peer. While our own hello waits for its reply, the peer's
// key will come with that reply, so no hello takes the session meanwhile.
const char* helloRefusal(const SecSession* s, const uint8_t key[X25519_KEY_LEN]) {
  if (s->state == SEC_STATE_HELLO_SENT) return "our own hello waits for its reply";
  if (s->state == SEC_STATE_ESTABLISHED && std::memcmp(s->peerPublic, key, X25519_KEY_LEN) != 0) {
    return "another key than the session's";
  }
  return nullptr;
}

bool startedHere(const SecSession* s) {
  return s->serverRole == 0 && s->state == SEC_STATE_ESTABLISHED;
}

// A hello under the key of a session this side started: the peer lost its session (a restarted
// node that has a request for the device) or someone repeats the peer's public key, which anyone
// learns by saying hello to the peer. Both roles derive the same keys and differ only in which
// one seals which direction, so turning the session round at once would let anyone who knows the
// key make the peer refuse all we seal. The session goes on as it is; the hello is answered, and
// the keys of the other role wait until the peer seals a message under them.
int offerRestart(struct Coap* coap, int sock, struct CoAPMessage* msg, SecSession* s,
                 CoapErr* err) {
  if (s->restartAead == nullptr) {
    s->restartAead = SecLayer_DeriveKeys(coap->secret, msg->payload, false, err);
    if (s->restartAead == nullptr) return COAP_LAYER_ERROR;
  }
  if (sendHandshake(coap, sock, msg, SEC_HELLO_REPLY, nullptr, err) != 0) return COAP_LAYER_ERROR;
  return COAP_LAYER_TAKEN;
}

void logRefusedHello(const struct CoAPMessage* msg, const char* why) {
  char host[INET6_ADDRSTRLEN];
  unsigned port = 0;
  if (PeerKeyText(msg, host, sizeof host, &port) != 0) std::snprintf(host, sizeof host, "?");
  Coap_LogPeer(kRefusedHello, "from %s:%u: %s; dropped", host, port, why);
}

int onHello(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  if (msg->payloadLength != X25519_KEY_LEN) return COAP_LAYER_TAKEN;
  SecPeerKey key;
  SecKeyInfo info{};
  if (!peerKey(msg, &key, &info, err)) return COAP_LAYER_ERROR;
  SecSession* old = findSession(coap, key);
  if (old != nullptr) {
    if (const char* why = helloRefusal(old, msg->payload)) {
      logRefusedHello(msg, why);
      return COAP_LAYER_TAKEN;
    }
    if (startedHere(old)) return offerRestart(coap, sock, msg, old, err);
  }
  // Derive before anything else: a hello with a key that cannot be used must change nothing, in
  // particular not cost the peer at that address its working session.
  AeadCtx* ctx = SecLayer_DeriveKeys(coap->secret, msg->payload, false, err);
  if (ctx == nullptr) {
    Coap_LogPeer(kBadHello, "unusable key (%s)", err != nullptr ? err->text : "");
    if (err != nullptr) err->code = -1;
    return COAP_LAYER_TAKEN;
  }
  if (old != nullptr) deleteSession(coap, old);
  bool full = false;
  SecSession* s = createSession(coap, key, &msg->peer, true, err, &full);
  if (s == nullptr) {
    Aead_Free(ctx);
    // No session may make way (only sessions this side started are left): the hello is dropped
    // without a word (a flood of hellos must not be answered with error lines either).
    return full ? COAP_LAYER_TAKEN : COAP_LAYER_ERROR;
  }
  s->aead = ctx;
  s->state = SEC_STATE_ESTABLISHED;
  holdPeerKey(s, msg->payload);
  s->proxySecurityId = info.proxySecurityId;
  s->hasProxySecurityId = info.hasProxySecurityId;
  renewSession(s, SEC_SESSION_SECONDS);
  if (sendHandshake(coap, sock, msg, SEC_HELLO_REPLY, nullptr, err) != 0) return COAP_LAYER_ERROR;
  return COAP_LAYER_TAKEN;
}

// Client side, on 4.01 Session-Not-Found: the peer lost our session; shake hands again and have
// the refused message sealed anew.
int rehandshake(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  SecPeerKey key;
  if (!peerKey(msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
  SecSession* s = findSession(coap, key);
  if (s == nullptr) return COAP_LAYER_TAKEN;
  SecPending* p = takeCopy(s, msg);
  if (p == nullptr) return COAP_LAYER_TAKEN;
  // First in line for the flush after the new handshake.
  p->sent = 0;
  p->next = s->waiting;
  s->waiting = p;
  if (s->waitingTail == nullptr) s->waitingTail = p;
  // The copy sealed under the lost keys would only draw Session-Expired from the peer once it
  // has the new ones; the message waits here until the flush after the new handshake.
  RetransQueue_Remove(coap, msg);
  if (s->state != SEC_STATE_ESTABLISHED) return COAP_LAYER_TAKEN;
  Aead_Free(s->aead);
  s->aead = nullptr;
  dropRestart(s);
  // The peer has ended the session: whichever key answers the new hello makes the next one.
  s->state = SEC_STATE_NEW;
  if (startHandshake(coap, sock, p->message, s, err) != 0) return COAP_LAYER_ERROR;
  return COAP_LAYER_TAKEN;
}

// Whether a clear 4.01 answers a request of ours that still waits for its reply.
bool answersWaitingRequest(struct Coap* coap, const struct CoAPMessage* msg) {
  return RetransQueue_Find(coap, msg) != nullptr;
}

int onClear(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  const int code = msg->code;
  if (msg->type == COAP_TYPE_ACK && code == COAP_CODE_UNAUTHORIZED) {
    const bool expiredSession = hasOption(msg, COAP_OPTION_SESSION_EXPIRED);
    const bool noSession = hasOption(msg, COAP_OPTION_SESSION_NOT_FOUND);
    if ((!expiredSession && !noSession) || !answersWaitingRequest(coap, msg)) {
      return COAP_LAYER_TAKEN;
    }
    if (expiredSession) {
      SecPeerKey key;
      if (!peerKey(msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
      if (SecSession* s = findSession(coap, key)) deleteSession(coap, s);
      return COAP_LAYER_PASS;  // the 4.01 reaches the waiting request's handler
    }
    return rehandshake(coap, sock, msg, err);
  }
  if (stateOf(coap)->allowClear) return COAP_LAYER_PASS;
  if (isRequestCode(code)) {
    if (sendUnauthorized(coap, sock, msg, COAP_OPTION_SESSION_NOT_FOUND, err) != 0) {
      return COAP_LAYER_ERROR;
    }
    return COAP_LAYER_TAKEN;
  }
  // Pings, resets, block acknowledgements and announcements carry nothing to protect.
  if ((code == COAP_CODE_EMPTY || code == COAP_CODE_CONTINUE) && msg->payloadLength == 0) {
    return COAP_LAYER_PASS;
  }
  return COAP_LAYER_TAKEN;
}

int openAll(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err) {
  int rc = SecLayer_OpenPayload(ctx, msg, err);
  if (rc == 0) rc = SecLayer_OpenUri(ctx, msg, err);
  if (rc == 0) rc = SecLayer_OpenCookies(ctx, msg, err);
  return rc;
}

// The message did not open under the session's keys, and its peer said hello under its own key
// since: a message that opens under the keys of the other role shows that the peer really started
// over, and the session takes that role. (Under a wrong key the first sealed part already fails,
// so the message is still as it arrived.)
int openAfterRestart(SecSession* s, struct CoAPMessage* msg, CoapErr* err) {
  const int rc = openAll(s->restartAead, msg, err);
  if (rc != 0) return rc;
  Aead_Free(s->aead);
  s->aead = s->restartAead;
  s->restartAead = nullptr;
  return 0;
}

int onSealed(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  SecPeerKey key;
  if (!peerKey(msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
  SecSession* s = findSession(coap, key);
  if (s == nullptr) {
    if (!isRequestCode(msg->code)) return COAP_LAYER_TAKEN;
    if (sendUnauthorized(coap, sock, msg, COAP_OPTION_SESSION_NOT_FOUND, err) != 0) {
      return COAP_LAYER_ERROR;
    }
    return COAP_LAYER_TAKEN;
  }
  if (s->state != SEC_STATE_ESTABLISHED) return COAP_LAYER_TAKEN;
  int rc = openAll(s->aead, msg, err);
  if (rc == SEC_OPEN_FORGED && s->restartAead != nullptr) rc = openAfterRestart(s, msg, err);
  if (rc == 0) {
    renewSession(s, SEC_SESSION_SECONDS);
    return COAP_LAYER_PASS;
  }
  if (rc == SEC_OPEN_FAILED) {
    CoapErr_Set(err, errno, "Decrypt:");
    return COAP_LAYER_ERROR;
  }
  if (sendUnauthorized(coap, sock, msg, COAP_OPTION_SESSION_EXPIRED, err) != 0) {
    return COAP_LAYER_ERROR;
  }
  return COAP_LAYER_TAKEN;
}

// Tick work of one session: false when it has expired (the caller deletes it). Kept messages go
// from the head of the send-ordered list, so a busy session costs only what has expired.
bool tickSession(struct Coap* coap, SecSession* s, const Timespec* now) {
  if (msUntil(&s->deadline, now) <= 0) return false;
  while (s->sent != nullptr && msUntil(&s->sent->deadline, now) <= 0) {
    SecPending* p = s->sent;
    unlink(&s->sent, &s->sentTail, nullptr, p);
    freePending(coap, p);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------------------------

int PeerKeyText(const struct CoAPMessage* msg, char* host, size_t hostSize, unsigned* port) {
  SockAddr peer;
  if (msg == nullptr || host == nullptr || port == nullptr ||
      CoAPMessage_GetSockAddr(msg, &peer) != 0) {
    return -1;
  }
  // One peer, one key: an IPv4 peer seen through a dual-stack socket (::ffff:a.b.c.d) and the
  // same peer addressed as IPv4 are the same.
  SockAddr_ToIPv4(&peer, &peer);
  if (SockAddr_ToText(&peer, host, static_cast<int>(hostSize)) == nullptr) return -1;
  *port = SockAddr_GetPort(&peer);
  return 0;
}

bool SecLayer_AddressKey(const SockAddr* peer, SecAddressKey* out) {
  if (peer == nullptr || out == nullptr) return false;
  *out = SecAddressKey{};
  SockAddr v4;
  if (SockAddr_ToIPv4(peer, &v4)) {
    // One IPv4 address, however it was seen: its IPv4-mapped form.
    out->bytes[10] = 0xff;
    out->bytes[11] = 0xff;
    std::memcpy(out->bytes + 12, &reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr, 4);
    return true;
  }
  if (peer->ss_family != AF_INET6) return false;
  // A host is given at least a /64: counting single IPv6 addresses would give one host billions.
  std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 8);
  return true;
}

int SecLayer_PeerKey(const struct CoAPMessage* msg, SecPeerKey* out, SecKeyInfo* info) {
  COAP_REQUIRE(msg != nullptr && out != nullptr, -1);
  *out = SecPeerKey{};
  const SockAddr* peer = &msg->peer;
  SockAddr v4;
  if (SockAddr_ToIPv4(peer, &v4)) {
    out->address[10] = 0xff;
    out->address[11] = 0xff;
    std::memcpy(out->address + 12, &reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr, 4);
  } else if (peer->ss_family == AF_INET6) {
    std::memcpy(out->address, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 16);
  } else {
    errno = EINVAL;
    return -1;
  }
  out->port = SockAddr_GetPort(peer);
  uint32_t id = 0;
  if (optionUint(msg, COAP_OPTION_PROXY_SECURITY_ID, &id)) {
    out->proxySecurityId = id;
    out->hasProxySecurityId = 1;
  }
  if (info != nullptr) {
    info->proxySecurityId = out->proxySecurityId;
    info->hasProxySecurityId = out->hasProxySecurityId;
  }
  return 0;
}

size_t SecKeyHash::operator()(const SecPeerKey& k) const {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&k), sizeof k,
                   seed);
  return static_cast<size_t>(h);
}

size_t SecKeyHash::operator()(const SecAddressKey& k) const {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<uint8_t*>(&h), k.bytes, sizeof k.bytes, seed);
  return static_cast<size_t>(h);
}

bool SecKeyEqual::operator()(const SecPeerKey& a, const SecPeerKey& b) const {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool SecKeyEqual::operator()(const SecAddressKey& a, const SecAddressKey& b) const {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

int KeyGen(const struct CoAPMessage* msg, char out[SEC_KEY_TEXT_SIZE], SecKeyInfo* info) {
  COAP_REQUIRE(msg != nullptr && out != nullptr, -1);
  char host[INET6_ADDRSTRLEN];
  unsigned port = 0;
  if (PeerKeyText(msg, host, sizeof host, &port) != 0) return -1;
  uint32_t id = 0;
  const bool hasId = optionUint(msg, COAP_OPTION_PROXY_SECURITY_ID, &id);
  if (hasId) {
    std::snprintf(out, SEC_KEY_TEXT_SIZE, "%s:%u_%u", host, port, id);
  } else {
    std::snprintf(out, SEC_KEY_TEXT_SIZE, "%s:%u", host, port);
  }
  if (info != nullptr) {
    info->proxySecurityId = hasId ? id : 0;
    info->hasProxySecurityId = hasId ? 1 : 0;
  }
  return 0;
}

AeadCtx* SecLayer_DeriveKeys(const uint8_t secret[32], const uint8_t peerPublic[32], bool client,
                             CoapErr* err) {
  uint8_t shared[X25519_KEY_LEN];
  if (SharedKeyGen(secret, peerPublic, shared) != 0) {
    CoapErr_Set(err, errno, "SharedKeyGen");
    return nullptr;
  }
  uint8_t okm[SEC_OKM_LEN];
  if (Hkdf(shared, sizeof shared, okm) != 0) {
    CoapErr_Set(err, errno, "Hkdf");
    return nullptr;
  }
  const uint8_t* k1 = okm;
  const uint8_t* k2 = okm + 16;
  const uint8_t* iv1 = okm + 32;
  const uint8_t* iv2 = okm + 36;
  // Client to server travels under k2/iv2, server to client under k1/iv1.
  AeadCtx* ctx =
      client ? aead(k1, 16, k2, 16, iv1, 4, iv2, 4) : aead(k2, 16, k1, 16, iv2, 4, iv1, 4);
  if (ctx == nullptr) CoapErr_Set(err, errno, "aead:");
  return ctx;
}

int SecLayer_SealPayload(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                         CoapErr* err) {
  if (plain->payloadLength == 0) return 0;
  size_t n = 0;
  uint8_t* bytes = sealBytes(ctx, plain->payload, plain->payloadLength, sealed->messageId, &n, err);
  if (bytes == nullptr) return SEC_OPEN_FAILED;
  const int rc = CoAPMessage_SetPayload(sealed, bytes, n);
  if (rc != 0) CoapErr_Set(err, errno, "CoAPMessage_SetPayload:");
  std::free(bytes);
  return rc == 0 ? 0 : SEC_OPEN_FAILED;
}

int SecLayer_SealUri(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                     CoapErr* err) {
  char* uri = CoAPMessage_GetUri(plain);
  if (uri == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage_GetUri:");
    return SEC_OPEN_FAILED;
  }
  size_t n = 0;
  uint8_t* bytes = sealBytes(ctx, reinterpret_cast<const uint8_t*>(uri), std::strlen(uri),
                             sealed->messageId, &n, err);
  std::free(uri);
  if (bytes == nullptr) return SEC_OPEN_FAILED;
  CoAPMessage_RemoveOption(sealed, COAP_OPTION_URI_PATH);
  CoAPMessage_RemoveOption(sealed, COAP_OPTION_URI_QUERY);
  const int rc = CoAPMessage_AddOptionOpaque(sealed, COAP_OPTION_COAPS_URI, bytes, n);
  if (rc != 0) CoapErr_Set(err, errno, "CoAPMessage_AddOptionOpaque:");
  std::free(bytes);
  return rc == 0 ? 0 : SEC_OPEN_FAILED;
}

int SecLayer_SealCookies(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                         CoapErr* err) {
  CoAPOptionList cookies{};
  if (CoAPMessage_GetOptions(plain, COAP_OPTION_COOKIE, &cookies) != 0) {
    if (errno == ENOENT) return 0;
    CoapErr_Set(err, errno, "CoAPMessage_GetOptions:");
    return SEC_OPEN_FAILED;
  }
  CoAPMessage_RemoveOption(sealed, COAP_OPTION_COOKIE);
  int rc = 0;
  for (CoAPOptionRecord* o = cookies.head; o != nullptr && rc == 0; o = o->next) {
    size_t n = 0;
    // An empty Cookie cannot be sealed (the AEAD refuses empty input): the message fails.
    uint8_t* bytes = sealBytes(ctx, o->value, o->length, sealed->messageId, &n, err);
    if (bytes == nullptr) {
      rc = SEC_OPEN_FAILED;
      break;
    }
    if (CoAPMessage_AddOptionOpaque(sealed, COAP_OPTION_COOKIE, bytes, n) != 0) {
      CoapErr_Set(err, errno, "CoAPMessage_AddOptionOpaque:");
      rc = SEC_OPEN_FAILED;
    }
    std::free(bytes);
  }
  CoAPOptionList_Free(&cookies);
  return rc;
}

int SecLayer_OpenPayload(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err) {
  if (msg->payloadLength == 0) return 0;
  uint8_t* plain = nullptr;
  size_t n = 0;
  const int rc = openBytes(ctx, msg->payload, msg->payloadLength, msg->messageId, &plain, &n, err);
  if (rc != 0) return rc;
  const int set = CoAPMessage_SetPayload(msg, plain, n);
  if (set != 0) CoapErr_Set(err, errno, "CoAPMessage_SetPayload:");
  std::free(plain);
  return set == 0 ? 0 : SEC_OPEN_FAILED;
}

int SecLayer_OpenUri(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err) {
  size_t len = 0;
  errno = 0;
  const uint8_t* sealed = CoAPMessage_GetOption(msg, COAP_OPTION_COAPS_URI, &len);
  if (sealed == nullptr) {
    if (errno == ENOENT) return 0;
    len = 0;  // present but empty: too short to be sealed
  }
  uint8_t* text = nullptr;
  size_t n = 0;
  const int rc = openBytes(ctx, sealed, len, msg->messageId, &text, &n, err);
  if (rc != 0) return rc;
  // Only path and query are taken from the text. The authority is replaced, so that a host the
  // URI grammar does not read back (an IPv6 address written without brackets by a peer) does not
  // keep path and query from arriving.
  const char* s = reinterpret_cast<const char*>(text);
  const char* rest = std::strstr(s, "://");
  rest = rest == nullptr ? s : rest + 3;
  rest += std::strcspn(rest, "/?#");
  const size_t restLen = std::strlen(rest);
  auto* uri = static_cast<char*>(std::malloc(restLen + sizeof "coap://h"));
  int result = 0;
  if (uri == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "malloc:");
    result = SEC_OPEN_FAILED;
  } else {
    std::memcpy(uri, "coap://h", 8);
    std::memcpy(uri + 8, rest, restLen + 1);
    if (CoAPMessage_SetUri(msg, uri, COAP_URI_PATH | COAP_URI_QUERY) != 0) {
      CoapErr_Set(err, errno, "CoAPMessage_SetUri:");
      result = SEC_OPEN_FAILED;
    } else {
      CoAPMessage_RemoveOption(msg, COAP_OPTION_COAPS_URI);
    }
  }
  std::free(uri);
  std::free(text);
  return result;
}

int SecLayer_OpenCookies(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err) {
  CoAPOptionList sealed{};
  if (CoAPMessage_GetOptions(msg, COAP_OPTION_COOKIE, &sealed) != 0) {
    if (errno == ENOENT) return 0;
    CoapErr_Set(err, errno, "CoAPMessage_GetOptions:");
    return SEC_OPEN_FAILED;
  }
  // Every Cookie is opened before any is replaced: a forged one leaves the message untouched.
  CoAPOptionList opened{};
  int rc = 0;
  for (CoAPOptionRecord* o = sealed.head; o != nullptr && rc == 0; o = o->next) {
    uint8_t* plain = nullptr;
    size_t n = 0;
    rc = openBytes(ctx, o->value, o->length, msg->messageId, &plain, &n, err);
    if (rc != 0) break;
    CoAPOptionRecord* record = CoAPOption_New(COAP_OPTION_COOKIE, plain, n);
    std::free(plain);
    if (record == nullptr) {
      CoapErr_Set(err, errno, "malloc:");
      rc = SEC_OPEN_FAILED;
      break;
    }
    record->prev = opened.tail;
    record->next = nullptr;
    if (opened.tail != nullptr) {
      opened.tail->next = record;
    } else {
      opened.head = record;
    }
    opened.tail = record;
  }
  if (rc == 0) {
    CoAPMessage_RemoveOption(msg, COAP_OPTION_COOKIE);
    for (CoAPOptionRecord* o = opened.head; o != nullptr && rc == 0; o = o->next) {
      if (CoAPMessage_AddOptionOpaque(msg, COAP_OPTION_COOKIE, o->value, o->length) != 0) {
        CoapErr_Set(err, errno, "CoAPMessage_AddOptionOpaque:");
        rc = SEC_OPEN_FAILED;
      }
    }
  }
  CoAPOptionList_Free(&opened);
  CoAPOptionList_Free(&sealed);
  return rc;
}

int SecLayer_Init(struct Coap* coap, CoapErr* err) {
  if (coap == nullptr) return -1;
  SecLayer_Deinit(coap);
  SecKeyHash hash{};
  randombytes_buf(hash.seed, sizeof hash.seed);
  auto* st = new (std::nothrow) SecLayerState(hash);
  if (st == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "kh_init:");
    return -1;
  }
  coap->security = st;
  return 0;
}

void SecLayer_Deinit(struct Coap* coap) {
  SecLayerState* st = stateOf(coap);
  if (st == nullptr) return;
  for (auto& entry : st->sessions) freeSession(coap, entry.second);
  st->sessions.clear();
  delete st;
  coap->security = nullptr;
}

void SecLayer_Tick(struct Coap* coap, const Timespec* now) {
  SecLayerState* st = stateOf(coap);
  if (st == nullptr) return;
  Timespec clock;
  if (now == nullptr) {
    Timespec_NowMonotonic(&clock);
    now = &clock;
  }
  for (auto it = st->sessions.begin(); it != st->sessions.end();) {
    SecSession* s = it->second;
    if (tickSession(coap, s, now)) {
      ++it;
    } else {
      it = st->sessions.erase(it);
      freeSession(coap, s);
    }
  }
}

bool SecLayer_NextDeadline(const struct Coap* coap, Timespec* out) {
  const SecLayerState* st = stateOf(coap);
  if (st == nullptr || out == nullptr) return false;
  bool any = false;
  auto consider = [&](const Timespec& t) {
    if (!any || Timespec_Less(&t, out)) *out = t;
    any = true;
  };
  for (const auto& entry : st->sessions) {
    const SecSession* s = entry.second;
    consider(s->deadline);
    if (s->sent != nullptr) consider(s->sent->deadline);
  }
  return any;
}

int SecLayer_AllowClear(struct Coap* coap, bool on) {
  SecLayerState* st = stateOf(coap);
  COAP_REQUIRE(st != nullptr, -1);
  st->allowClear = on ? 1 : 0;
  return 0;
}

int SecLayer_GetStats(const struct Coap* coap, uint32_t* sessions, uint32_t* created) {
  COAP_REQUIRE(coap != nullptr && sessions != nullptr && created != nullptr, -1);
  const SecLayerState* st = stateOf(coap);
  *sessions = st == nullptr ? 0 : static_cast<uint32_t>(st->sessions.size());
  *created = st == nullptr ? 0 : st->created;
  return 0;
}

int SecLayer_DropSession(struct Coap* coap, struct CoAPMessage* msg, CoapErr* err) {
  SecPeerKey key;
  if (!peerKey(msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
  if (SecSession* s = findSession(coap, key)) deleteSession(coap, s);
  return 0;
}

SecSession* SecLayer_FindSession(const struct Coap* coap, const struct CoAPMessage* msg) {
  SecPeerKey key;
  if (SecLayer_PeerKey(msg, &key, nullptr) != 0) return nullptr;
  return findSession(coap, key);
}

int SecLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int, CoapErr* err) {
  if (coap == nullptr || msg == nullptr) return COAP_LAYER_ERROR;
  setTag(err, kRecvTag);
  uint32_t handshake = 0;
  if (optionUint(msg, COAP_OPTION_HANDSHAKE_TYPE, &handshake)) {
    if (msg->type == COAP_TYPE_ACK && handshake == SEC_HELLO_REPLY) {
      return onHelloReply(coap, msg, err);
    }
    if (msg->type == COAP_TYPE_CON && handshake == SEC_HELLO) return onHello(coap, sock, msg, err);
  }
  if (!isMarked(msg)) return onClear(coap, sock, msg, err);
  return onSealed(coap, sock, msg, err);
}

int SecLayer_OnSend(struct Coap* coap, int sock, struct CoAPMessage* msg, int, CoapErr* err) {
  if (coap == nullptr || msg == nullptr) return COAP_LAYER_ERROR;
  if (CoAPMessage_TestFlag(msg, COAP_FLAG_SEALED) || !isMarked(msg)) return COAP_LAYER_PASS;
  setTag(err, kSendTag);
  SecPeerKey key;
  if (!peerKey(msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
  SecSession* s = findSession(coap, key);
  bool full = false;
  if (s == nullptr && (s = createSession(coap, key, &msg->peer, false, err, &full)) == nullptr) {
    return COAP_LAYER_ERROR;
  }
  SecPending* p = appendPending(coap, s, sock, msg, err);
  if (p == nullptr) return COAP_LAYER_ERROR;
  int rc = 0;
  switch (s->state) {
    case SEC_STATE_NEW:
      rc = startHandshake(coap, sock, msg, s, err);
      break;
    case SEC_STATE_HELLO_SENT:
      break;
    default:
      rc = flush(coap, s, err);
      break;
  }
  if (rc != 0) {
    // Coap_Send reports the failure to its caller, so nothing of this message may go out later.
    dropWaiting(coap, s, p);
    return COAP_LAYER_ERROR;
  }
  return COAP_LAYER_TAKEN;
}
