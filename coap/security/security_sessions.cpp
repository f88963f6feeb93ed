// The security layer's session table: sessions created, found and deleted by peer key, the share
// of the table each peer address may hold (least recently used first) and who makes way when it is
// full, the periodic expiry, and the table's public functions (init, deinit, tick, statistics).
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "coap/security/coap_security.h"
#include "coap/security/security_internal.h"
#include "coap/support/coap_require.h"

using sec::deleteSession;
using sec::findSession;
using sec::freePending;
using sec::peerKey;
using sec::stateOf;
using sec::unlink;

namespace {

// Milliseconds from now until deadline, as Timespec_MsUntil counts them, for a tick that read the
// clock once.
int64_t msUntil(const Timespec* deadline, const Timespec* now) {
  return (deadline->seconds - now->seconds) * 1000 +
         (deadline->nanoseconds - now->nanoseconds) / 1000000;
}

void freeList(struct Coap* coap, SecPending* p) {
  while (p != nullptr) {
    SecPending* next = p->next;
    freePending(coap, p);
    p = next;
  }
}

// The two lists a session may be on (its address's, through lruPrev/lruNext; the layer's, through
// listPrev/listNext) are doubly linked lists of one shape, told apart by their link fields.
template <SecSession* SecSession::*Prev, SecSession* SecSession::*Next>
void linkAppend(SecSession** head, SecSession** tail, SecSession* s) {
  s->*Prev = *tail;
  s->*Next = nullptr;
  if (*tail != nullptr) {
    (*tail)->*Next = s;
  } else {
    *head = s;
  }
  *tail = s;
}

template <SecSession* SecSession::*Prev, SecSession* SecSession::*Next>
void linkUnlink(SecSession** head, SecSession** tail, SecSession* s) {
  if (s->*Prev != nullptr) {
    (s->*Prev)->*Next = s->*Next;
  } else {
    *head = s->*Next;
  }
  if (s->*Next != nullptr) {
    (s->*Next)->*Prev = s->*Prev;
  } else {
    *tail = s->*Prev;
  }
  s->*Prev = s->*Next = nullptr;
}

void groupUnlink(SecSession* s) {
  linkUnlink<&SecSession::lruPrev, &SecSession::lruNext>(&s->group->lruHead, &s->group->lruTail, s);
}

void groupAppend(SecSession* s) {
  linkAppend<&SecSession::lruPrev, &SecSession::lruNext>(&s->group->lruHead, &s->group->lruTail, s);
}

void listAppend(SecSessionList* list, SecSession* s) {
  linkAppend<&SecSession::listPrev, &SecSession::listNext>(&list->head, &list->tail, s);
}

void listUnlink(SecSessionList* list, SecSession* s) {
  linkUnlink<&SecSession::listPrev, &SecSession::listNext>(&list->head, &list->tail, s);
}

// The list s is on, or NULL (a proven session).
SecSessionList* listOf(SecLayerState* st, const SecSession* s) {
  if (!s->serverRole) return &st->clients;
  return s->proven ? nullptr : &st->unproven;
}

}  // namespace

namespace sec {

void markProven(struct Coap* coap, SecSession* s) {
  if (!s->serverRole || s->proven) return;
  listUnlink(&stateOf(coap)->unproven, s);
  s->proven = 1;
}

void freePending(struct Coap* coap, SecPending* p) {
  CoapOnce_Release(coap, p->message);
  CoAPMessage_Free(p->message);
  std::free(p);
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

void setKeys(struct Coap* coap, SecSession* s, AeadCtx* ctx) {
  SecLayerState* st = stateOf(coap);
  if (ctx != s->aead) Aead_Free(s->aead);
  s->aead = ctx;
  if (++st->keysMade == 0) st->keysMade = 1;  // 0 stays "no keys yet"
  s->keySerial = st->keysMade;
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

}  // namespace sec

namespace {

// Frees the session's messages and keys, leaving the record itself and its place in the table.
void releaseContents(struct Coap* coap, SecSession* s) {
  freeList(coap, s->waiting);
  freeList(coap, s->sent);
  s->waiting = s->waitingTail = s->sent = s->sentTail = nullptr;
  Aead_Free(s->aead);
  s->aead = nullptr;
  Aead_Free(s->restartAead);
  s->restartAead = nullptr;
}

// Frees the session's messages, context and record, and takes it out of its address's share; the
// caller removes it from the table.
void freeSession(struct Coap* coap, SecSession* s) {
  releaseContents(coap, s);
  SecLayerState* st = stateOf(coap);
  if (SecSessionList* list = listOf(st, s)) listUnlink(list, s);
  if (s->group != nullptr) {
    groupUnlink(s);
    if (--s->group->count == 0) st->groups.erase(s->group->key);
    s->group = nullptr;
  }
  std::free(s);
}

// The least recently used session of the address whose peer has not proved its key; NULL when
// every session there is proven.
SecSession* oldestUnproven(const SecAddressGroup* group) {
  for (SecSession* s = group->lruHead; s != nullptr; s = s->lruNext) {
    if (!s->proven) return s;
  }
  return nullptr;
}

// Makes room for one more session that counts against `group` (NULL: a session this side
// starts). Only a session whose peer has not proved its key makes way, the oldest first: at the
// address's share, that address's least recently used one; when the table is full, the oldest in
// the whole table. false when none may.
bool makeRoom(struct Coap* coap, SecAddressGroup* group) {
  SecLayerState* st = stateOf(coap);
  if (group != nullptr && group->count >= SEC_MAX_SESSIONS_PER_ADDRESS) {
    SecSession* victim = oldestUnproven(group);
    if (victim == nullptr) return false;
    deleteSession(coap, victim);
    ++st->evicted;
    return true;
  }
  if (st->sessions.size() < SEC_MAX_SESSIONS) return true;
  if (st->unproven.head == nullptr) return false;
  deleteSession(coap, st->unproven.head);
  ++st->evicted;
  return true;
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

namespace sec {

void deleteSession(struct Coap* coap, SecSession* s) {
  SecLayerState* st = stateOf(coap);
  st->sessions.erase(s->key);
  freeSession(coap, s);
}

void endSession(struct Coap* coap, SecSession* s) {
  if (s->serverRole || !isClientSocket(coap, s->key.socket)) {
    deleteSession(coap, s);
    return;
  }
  // Kept as the mark that this client socket talks to the peer as a client, until its deadline:
  // its messages and keys go as with a deleted session, and its next message says hello.
  releaseContents(coap, s);
  s->helloSent = 0;
  s->state = SEC_STATE_NEW;
}

bool isClientSocket(const struct Coap* coap, int sock) {
  const SecLayerState* st = stateOf(coap);
  return st != nullptr && st->serverSocket >= 0 && sock != st->serverSocket;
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
  listAppend(serverRole ? &st->unproven : &st->clients, s);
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

}  // namespace sec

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

int SecLayer_SetServerSocket(struct Coap* coap, int sock) {
  SecLayerState* st = stateOf(coap);
  COAP_REQUIRE(st != nullptr, -1);
  st->serverSocket = sock < 0 ? -1 : sock;
  return 0;
}

int SecLayer_GetStats(const struct Coap* coap, uint32_t* sessions, uint32_t* created) {
  COAP_REQUIRE(coap != nullptr && sessions != nullptr && created != nullptr, -1);
  const SecLayerState* st = stateOf(coap);
  *sessions = st == nullptr ? 0 : static_cast<uint32_t>(st->sessions.size());
  *created = st == nullptr ? 0 : st->created;
  return 0;
}

int SecLayer_DropSession(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  SecPeerKey key;
  if (!peerKey(sock, msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
  if (SecSession* s = findSession(coap, key)) deleteSession(coap, s);
  return 0;
}

SecSession* SecLayer_FindSession(const struct Coap* coap, int sock, const struct CoAPMessage* msg) {
  SecPeerKey key;
  if (SecLayer_PeerKey(msg, sock, &key, nullptr) != 0) return nullptr;
  return findSession(coap, key);
}
