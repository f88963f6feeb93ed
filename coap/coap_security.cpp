#include "coap/coap_security.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coap/coap_hkdf.h"
#include "coap/coap_uri.h"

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

bool expired(const Timespec* deadline) { return Timespec_MsUntil(deadline) <= 0; }

bool sameIdAndToken(const struct CoAPMessage* a, const struct CoAPMessage* b) {
  return a->messageId == b->messageId && a->tokenLength == b->tokenLength &&
         std::memcmp(a->token, b->token, a->tokenLength) == 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------------------------

void freePending(struct Coap* coap, SecPending* p) {
  CoapOnce_Release(coap, p->message);
  CoAPMessage_Free(p->message);
  std::free(p);
}

void freeSession(struct Coap* coap, SecSession* s) {
  while (s->pending != nullptr) {
    SecPending* p = s->pending;
    s->pending = p->next;
    freePending(coap, p);
  }
  s->pendingTail = nullptr;
  s->unsentFrom = nullptr;
  Aead_Free(s->aead);
  std::free(s);
}

SecSession* findSession(const struct Coap* coap, const char* key) {
  const SecLayerState* st = stateOf(coap);
  if (st == nullptr || st->sessions == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  void** slot = HashTable_FindText(st->sessions, key);
  return slot == nullptr ? nullptr : static_cast<SecSession*>(*slot);
}

void deleteSession(struct Coap* coap, const char* key) {
  SecLayerState* st = stateOf(coap);
  SecSession* s = findSession(coap, key);
  if (s == nullptr) return;
  HashTable_DeleteText(st->sessions, key);
  freeSession(coap, s);
}

struct EvictionSearch {
  char key[SEC_KEY_TEXT_SIZE];
  Timespec deadline;
  bool found;
};

// The oldest idle session that a peer started and that holds nothing for us: its deadline, which
// every use pushes SEC_SESSION_SECONDS ahead, is the earliest.
HashTableVisit findEvictable(const char* key, uint32_t, void** value, void* arg) {
  auto* search = static_cast<EvictionSearch*>(arg);
  const auto* s = static_cast<const SecSession*>(*value);
  if (!s->serverRole || s->pending != nullptr) return HASHTABLE_CONTINUE;
  if (!search->found || Timespec_Less(&s->deadline, &search->deadline)) {
    std::snprintf(search->key, sizeof search->key, "%s", key);
    search->deadline = s->deadline;
    search->found = true;
  }
  return HASHTABLE_CONTINUE;
}

// Makes room for one more session when the table is full; false when nothing may be evicted.
bool makeRoom(struct Coap* coap) {
  SecLayerState* st = stateOf(coap);
  if (HashTable_Size(st->sessions) < SEC_MAX_SESSIONS) return true;
  EvictionSearch search{};
  HashTable_ForEach(st->sessions, findEvictable, &search);
  if (!search.found) return false;
  deleteSession(coap, search.key);
  return true;
}

// A new session under key in state 0; NULL with the error record filled, and *full set when the
// table is full of sessions that may not be evicted.
SecSession* createSession(struct Coap* coap, const char* key, CoapErr* err, bool* full) {
  *full = false;
  SecLayerState* st = stateOf(coap);
  if (st == nullptr || st->sessions == nullptr) {
    errno = EINVAL;
    CoapErr_Set(err, errno, "kh_put:");
    return nullptr;
  }
  if (!makeRoom(coap)) {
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
  bool existed = false;
  void** slot = HashTable_InsertText(st->sessions, key, &existed);
  if (slot == nullptr) {
    std::free(s);
    CoapErr_Set(err, errno, "kh_put:");
    return nullptr;
  }
  // A session left in state 0 after a failure goes at the next tick.
  Timespec_NowMonotonic(&s->deadline);
  *slot = s;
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

// A busy session holds every message of the last SEC_SENT_KEEP_SECONDS; the walk starts at the
// first entry that may still wait, so a send costs the same however many were sent before it.
int flush(struct Coap* coap, SecSession* s, CoapErr* err) {
  for (SecPending* p = s->unsentFrom; p != nullptr; p = p->next) {
    if (p->sent) continue;
    if (sealAndSend(coap, s, p, err) != 0) {
      s->unsentFrom = p;
      return -1;
    }
    renew(&p->deadline, SEC_SENT_KEEP_SECONDS);
    p->sent = 1;
    p->everSent = 1;
  }
  s->unsentFrom = nullptr;
  renew(&s->deadline, SEC_SESSION_SECONDS);
  return 0;
}

// Unlinks p, whose predecessor is prev (NULL for the head), keeping the list's hints right.
void unlinkPending(SecSession* s, SecPending* prev, SecPending* p) {
  if (prev == nullptr) {
    s->pending = p->next;
  } else {
    prev->next = p->next;
  }
  if (s->pendingTail == p) s->pendingTail = prev;
  if (s->unsentFrom == p) s->unsentFrom = p->next;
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
  if (s->pendingTail == nullptr) {
    s->pending = p;
  } else {
    s->pendingTail->next = p;
  }
  s->pendingTail = p;
  if (s->unsentFrom == nullptr) s->unsentFrom = p;
  return p;
}

void removePending(struct Coap* coap, SecSession* s, SecPending* gone) {
  SecPending* prev = nullptr;
  for (SecPending* p = s->pending; p != nullptr; prev = p, p = p->next) {
    if (p == gone) {
      unlinkPending(s, prev, p);
      freePending(coap, p);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------------------------

int onHelloReply(struct Coap* coap, struct CoAPMessage* msg, CoapErr* err) {
  if (msg->payloadLength != X25519_KEY_LEN) return COAP_LAYER_TAKEN;
  char key[SEC_KEY_TEXT_SIZE];
  if (KeyGen(msg, key, nullptr) != 0) {
    CoapErr_Set(err, errno, "KeyGen:");
    return COAP_LAYER_ERROR;
  }
  SecSession* s = findSession(coap, key);
  // Only the reply to the hello this side is waiting for sets up keys.
  if (s == nullptr || s->state != SEC_STATE_HELLO_SENT || !s->helloSent ||
      msg->messageId != s->helloMessageId || msg->tokenLength != s->helloTokenLength ||
      std::memcmp(msg->token, s->helloToken, msg->tokenLength) != 0) {
    return COAP_LAYER_TAKEN;
  }
  AeadCtx* ctx = SecLayer_DeriveKeys(coap->secret, msg->payload, true, err);
  if (ctx == nullptr) return COAP_LAYER_ERROR;
  Aead_Free(s->aead);
  s->aead = ctx;
  s->state = SEC_STATE_ESTABLISHED;
  s->helloSent = 0;
  renew(&s->deadline, SEC_SESSION_SECONDS);
  if (flush(coap, s, err) != 0) return COAP_LAYER_ERROR;
  // On to "res", which ends the hello's retransmission without calling a handler (internal).
  return COAP_LAYER_PASS;
}

int onHello(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  if (msg->payloadLength != X25519_KEY_LEN) return COAP_LAYER_TAKEN;
  char key[SEC_KEY_TEXT_SIZE];
  SecKeyInfo info{};
  if (KeyGen(msg, key, &info) != 0) {
    CoapErr_Set(err, errno, "KeyGen:");
    return COAP_LAYER_ERROR;
  }
  deleteSession(coap, key);
  // Derive before taking a place in the table, so that a bad key costs no session.
  AeadCtx* ctx = SecLayer_DeriveKeys(coap->secret, msg->payload, false, err);
  if (ctx == nullptr) return COAP_LAYER_ERROR;
  bool full = false;
  SecSession* s = createSession(coap, key, err, &full);
  if (s == nullptr) {
    Aead_Free(ctx);
    // A full table of busy sessions: the hello is dropped without a word (a flood of hellos
    // must not be answered with error lines either).
    return full ? COAP_LAYER_TAKEN : COAP_LAYER_ERROR;
  }
  s->aead = ctx;
  s->state = SEC_STATE_ESTABLISHED;
  s->serverRole = 1;
  s->proxySecurityId = info.proxySecurityId;
  s->hasProxySecurityId = info.hasProxySecurityId;
  renew(&s->deadline, SEC_SESSION_SECONDS);
  if (sendHandshake(coap, sock, msg, SEC_HELLO_REPLY, nullptr, err) != 0) return COAP_LAYER_ERROR;
  return COAP_LAYER_TAKEN;
}

// Client side, on 4.01 Session-Not-Found: the peer lost our session; shake hands again and have
// the refused message sealed anew.
int rehandshake(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  char key[SEC_KEY_TEXT_SIZE];
  if (KeyGen(msg, key, nullptr) != 0) {
    CoapErr_Set(err, errno, "KeyGen:");
    return COAP_LAYER_ERROR;
  }
  SecSession* s = findSession(coap, key);
  if (s == nullptr) return COAP_LAYER_TAKEN;
  SecPending* p = s->pending;
  while (p != nullptr && !sameIdAndToken(p->message, msg)) p = p->next;
  if (p == nullptr) return COAP_LAYER_TAKEN;
  p->sent = 0;
  s->unsentFrom = s->pending;  // p is somewhere from the head on
  // The copy sealed under the lost keys would only draw Session-Expired from the peer once it
  // has the new ones; the message waits here until the flush after the new handshake.
  RetransQueue_Remove(coap, msg);
  if (s->state != SEC_STATE_ESTABLISHED) return COAP_LAYER_TAKEN;
  Aead_Free(s->aead);
  s->aead = nullptr;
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
      char key[SEC_KEY_TEXT_SIZE];
      if (KeyGen(msg, key, nullptr) != 0) {
        CoapErr_Set(err, errno, "KeyGen:");
        return COAP_LAYER_ERROR;
      }
      deleteSession(coap, key);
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

int onSealed(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  char key[SEC_KEY_TEXT_SIZE];
  if (KeyGen(msg, key, nullptr) != 0) {
    CoapErr_Set(err, errno, "KeyGen:");
    return COAP_LAYER_ERROR;
  }
  SecSession* s = findSession(coap, key);
  if (s == nullptr) {
    if (!isRequestCode(msg->code)) return COAP_LAYER_TAKEN;
    if (sendUnauthorized(coap, sock, msg, COAP_OPTION_SESSION_NOT_FOUND, err) != 0) {
      return COAP_LAYER_ERROR;
    }
    return COAP_LAYER_TAKEN;
  }
  if (s->state != SEC_STATE_ESTABLISHED) return COAP_LAYER_TAKEN;
  int rc = SecLayer_OpenPayload(s->aead, msg, err);
  if (rc == 0) rc = SecLayer_OpenUri(s->aead, msg, err);
  if (rc == 0) rc = SecLayer_OpenCookies(s->aead, msg, err);
  if (rc == 0) {
    renew(&s->deadline, SEC_SESSION_SECONDS);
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

HashTableVisit deleteVisitor(const char*, uint32_t, void** value, void* arg) {
  freeSession(static_cast<struct Coap*>(arg), static_cast<SecSession*>(*value));
  *value = nullptr;
  return HASHTABLE_DELETE;
}

HashTableVisit tickVisitor(const char*, uint32_t, void** value, void* arg) {
  auto* coap = static_cast<struct Coap*>(arg);
  auto* s = static_cast<SecSession*>(*value);
  if (expired(&s->deadline)) {
    freeSession(coap, s);
    *value = nullptr;
    return HASHTABLE_DELETE;
  }
  SecPending* prev = nullptr;
  SecPending* p = s->pending;
  while (p != nullptr) {
    SecPending* next = p->next;
    if (p->sent && expired(&p->deadline)) {
      unlinkPending(s, prev, p);
      freePending(coap, p);
    } else {
      prev = p;
    }
    p = next;
  }
  return HASHTABLE_CONTINUE;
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

int KeyGen(const struct CoAPMessage* msg, char out[SEC_KEY_TEXT_SIZE], SecKeyInfo* info) {
  if (msg == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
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
  auto* st = static_cast<SecLayerState*>(std::calloc(1, sizeof(SecLayerState)));
  if (st != nullptr) st->sessions = HashTable_New(HASHTABLE_TEXT_KEYS);
  if (st == nullptr || st->sessions == nullptr) {
    std::free(st);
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
  HashTable_ForEach(st->sessions, deleteVisitor, coap);
  HashTable_Free(st->sessions);
  std::free(st);
  coap->security = nullptr;
}

void SecLayer_Tick(struct Coap* coap) {
  SecLayerState* st = stateOf(coap);
  if (st == nullptr) return;
  HashTable_ForEach(st->sessions, tickVisitor, coap);
}

namespace {

struct EarliestDeadline {
  bool any;
  Timespec at;
};

void considerDeadline(EarliestDeadline* e, const Timespec& t) {
  if (!e->any || Timespec_Less(&t, &e->at)) e->at = t;
  e->any = true;
}

HashTableVisit deadlineVisitor(const char*, uint32_t, void** value, void* arg) {
  auto* earliest = static_cast<EarliestDeadline*>(arg);
  const auto* s = static_cast<const SecSession*>(*value);
  considerDeadline(earliest, s->deadline);
  // Messages are sent in the order they wait, each kept the same time: the first sent one is
  // the first to go.
  for (const SecPending* p = s->pending; p != nullptr && p != s->unsentFrom; p = p->next) {
    if (p->sent) {
      considerDeadline(earliest, p->deadline);
      break;
    }
  }
  return HASHTABLE_CONTINUE;
}

}  // namespace

bool SecLayer_NextDeadline(const struct Coap* coap, Timespec* out) {
  const SecLayerState* st = stateOf(coap);
  if (st == nullptr || out == nullptr) return false;
  EarliestDeadline earliest{};
  HashTable_ForEach(st->sessions, deadlineVisitor, &earliest);
  if (earliest.any) *out = earliest.at;
  return earliest.any;
}

int SecLayer_AllowClear(struct Coap* coap, bool on) {
  SecLayerState* st = stateOf(coap);
  if (st == nullptr) {
    errno = EINVAL;
    return -1;
  }
  st->allowClear = on ? 1 : 0;
  return 0;
}

int SecLayer_GetStats(const struct Coap* coap, uint32_t* sessions, uint32_t* created) {
  if (coap == nullptr || sessions == nullptr || created == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const SecLayerState* st = stateOf(coap);
  *sessions = st == nullptr ? 0 : HashTable_Size(st->sessions);
  *created = st == nullptr ? 0 : st->created;
  return 0;
}

int SecLayer_DropSession(struct Coap* coap, struct CoAPMessage* msg, CoapErr* err) {
  char key[SEC_KEY_TEXT_SIZE];
  if (KeyGen(msg, key, nullptr) != 0) {
    CoapErr_Set(err, errno, "KeyGen:");
    return COAP_LAYER_ERROR;
  }
  deleteSession(coap, key);
  return 0;
}

SecSession* SecLayer_FindSession(const struct Coap* coap, const struct CoAPMessage* msg) {
  char key[SEC_KEY_TEXT_SIZE];
  if (KeyGen(msg, key, nullptr) != 0) return nullptr;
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
  char key[SEC_KEY_TEXT_SIZE];
  if (KeyGen(msg, key, nullptr) != 0) {
    CoapErr_Set(err, errno, "KeyGen:");
    return COAP_LAYER_ERROR;
  }
  SecSession* s = findSession(coap, key);
  bool full = false;
  if (s == nullptr && (s = createSession(coap, key, err, &full)) == nullptr) {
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
    if (!p->sent) removePending(coap, s, p);
    return COAP_LAYER_ERROR;
  }
  return COAP_LAYER_TAKEN;
}
