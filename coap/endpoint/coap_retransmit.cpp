// The retransmission queue and the "res" layer that ends it with a reply.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/endpoint/coap.h"
#include "coap/support/coap_require.h"

namespace {

bool sameToken(const struct CoAPMessage* a, const struct CoAPMessage* b) {
  return a->tokenLength == b->tokenLength && std::memcmp(a->token, b->token, a->tokenLength) == 0;
}

bool hasPeer(const struct CoAPMessage* msg) {
  return msg->peer.ss_family == AF_INET || msg->peer.ss_family == AF_INET6;
}

// A reply belongs to a queued request only when it comes from the request's peer: another host
// that learns an id and token (or guesses them) cannot answer in its place. Members of a multicast
// group answer from their own unicast addresses, so a request to an (IPv4) group takes a reply
// from any IPv4 peer.
bool matches(const RetransEntry* entry, const struct CoAPMessage* msg) {
  const struct CoAPMessage* queued = entry->message;
  if (queued->messageId != msg->messageId || !sameToken(queued, msg)) return false;
  if (!hasPeer(msg)) return true;
  if (CoAPMessage_IsMulticast(queued)) {
    return msg->peer.ss_family == AF_INET || SockAddr_IsIPv4Mapped(&msg->peer);
  }
  return SockAddr_SamePeer(&queued->peer, &msg->peer);
}

RetransEntry* findEntry(struct Coap* coap, const struct CoAPMessage* msg) {
  for (RetransEntry* e = coap->retrans.head; e != nullptr; e = e->next) {
    if (matches(e, msg)) return e;
  }
  return nullptr;
}

void unlink(RetransQueue* queue, RetransEntry* entry) {
  if (entry->prev != nullptr)
    entry->prev->next = entry->next;
  else
    queue->head = entry->next;
  if (entry->next != nullptr)
    entry->next->prev = entry->prev;
  else
    queue->tail = entry->prev;
  entry->prev = entry->next = nullptr;
  --queue->count;
}

void append(RetransQueue* queue, RetransEntry* entry) {
  entry->prev = queue->tail;
  entry->next = nullptr;
  if (queue->tail != nullptr)
    queue->tail->next = entry;
  else
    queue->head = entry;
  queue->tail = entry;
  ++queue->count;
}

// Frees an unlinked entry and lets the register know that its copy of the request is gone.
void destroy(struct Coap* coap, RetransEntry* entry) {
  CoapOnce_Release(coap, entry->message);
  CoAPMessage_Free(entry->message);
  std::free(entry);
}

// Schedules the entry's next turn `ms` after `now` and tells a sleeping driver.
void scheduleAt(struct Coap* coap, RetransEntry* entry, const Timespec* now, int64_t ms) {
  entry->deadline = *now;
  Timespec_AddMs(&entry->deadline, ms);
  Coap_NoteDeadline(coap, &entry->deadline);
}

// Milliseconds from `now` until `deadline`, truncated as Timespec_MsUntil does: an entry is due
// once this is negative.
int64_t msBetween(const Timespec* now, const Timespec* deadline) {
  return (deadline->seconds - now->seconds) * 1000 +
         (deadline->nanoseconds - now->nanoseconds) / 1000000;
}

// One due entry that still has tries left: loss callback, then the next transmission.
void retransmit(struct Coap* coap, RetransEntry* entry, const Timespec* now) {
  struct CoAPMessage* queued = entry->message;
  if (queued->lossCallback != nullptr) {
    CoapErr err;
    CoapErr_Init(&err, nullptr);
    if (queued->lossCallback(coap, queued, &err) < 0) {
      Coap_LogDebug(1, "[%s] %s", err.where, err.text);
      scheduleAt(coap, entry, now, COAP_RETRANS_RETRY_MS);
      return;
    }
  }
  const bool sent = Coap_Send(coap, entry->socket, queued) == 0;
  scheduleAt(coap, entry, now, sent ? COAP_RETRANS_INTERVAL_MS : COAP_RETRANS_RETRY_MS);
}

}  // namespace

int RetransQueue_Add(struct Coap* coap, int sock, const struct CoAPMessage* msg) {
  COAP_REQUIRE(coap != nullptr && msg != nullptr, -1);
  if (findEntry(coap, msg) != nullptr) return 0;
  auto* entry = static_cast<RetransEntry*>(std::calloc(1, sizeof(RetransEntry)));
  if (entry == nullptr) return -1;
  CoAPMessagePtr clone(
      CoAPMessage_Clone(msg, COAP_CLONE_PAYLOAD | COAP_CLONE_HANDLER | COAP_CLONE_LOSS_CALLBACK));
  if (clone == nullptr) {
    const int saved = errno;
    std::free(entry);
    errno = saved;
    return -1;
  }
  // A clone queued here directly (not through Coap_Send) may still carry the caller's own handler.
  // Its retransmissions pass through Coap_Send, which would take such a handler for a new request
  // and end that one at once with status 1 while this entry waits on: the handler would run twice.
  if (CoapOnce_Register(coap, clone.get(), sock) < 0) {
    std::free(entry);
    errno = ENOMEM;
    return -1;
  }
  entry->message = clone.release();
  entry->socket = sock;
  entry->tries = 1;
  entry->maxTries =
      CoAPMessage_IsMulticast(msg) ? COAP_RETRANS_MAX_TRIES_MULTICAST : COAP_RETRANS_MAX_TRIES;
  CoapOnce_Hold(coap, entry->message);
  append(&coap->retrans, entry);
  Timespec now;
  Timespec_NowMonotonic(&now);
  scheduleAt(coap, entry, &now, COAP_RETRANS_INTERVAL_MS);
  return 0;
}

void RetransQueue_Tick(struct Coap* coap) {
  Timespec now;
  Timespec_NowMonotonic(&now);
  RetransQueue_TickAt(coap, &now);
}

void RetransQueue_TickAt(struct Coap* coap, const Timespec* now) {
  if (coap == nullptr || now == nullptr) return;
  // Entries whose tries ran out are first moved aside and only then handed to their handlers, so a
  // handler may send, queue or remove entries without disturbing this walk.
  RetransQueue expired{};
  RetransEntry* next = nullptr;
  for (RetransEntry* entry = coap->retrans.head; entry != nullptr; entry = next) {
    next = entry->next;
    if (msBetween(now, &entry->deadline) >= 0) continue;
    const uint8_t tries = entry->tries;
    if (entry->tries < UINT8_MAX) ++entry->tries;
    if (tries >= entry->maxTries) {
      unlink(&coap->retrans, entry);
      append(&expired, entry);
      continue;
    }
    retransmit(coap, entry, now);
  }
  while (expired.head != nullptr) {
    RetransEntry* entry = expired.head;
    unlink(&expired, entry);
    struct CoAPMessage* queued = entry->message;
    // Status 1 goes to the request's handler even for an internal message (a handshake hello
    // whose request waits behind it): nobody else will tell that request it failed.
    if (queued->handler != nullptr) {
      queued->handler(coap, entry->socket, 1, nullptr, queued->handlerArg);
    }
    destroy(coap, entry);
  }
}

struct CoAPMessage* RetransQueue_Find(struct Coap* coap, const struct CoAPMessage* msg) {
  COAP_REQUIRE(coap != nullptr && msg != nullptr, nullptr);
  RetransEntry* entry = findEntry(coap, msg);
  if (entry == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  return entry->message;
}

int RetransQueue_Remove(struct Coap* coap, const struct CoAPMessage* msg) {
  COAP_REQUIRE(coap != nullptr && msg != nullptr, -1);
  RetransEntry* entry = findEntry(coap, msg);
  if (entry == nullptr) {
    errno = ENOENT;
    return -1;
  }
  unlink(&coap->retrans, entry);
  destroy(coap, entry);
  return 0;
}

bool RetransQueue_NextDeadline(const struct Coap* coap, Timespec* out) {
  if (coap == nullptr || out == nullptr || coap->retrans.head == nullptr) return false;
  // Entries are in order of first transmission, but a failed try brings one forward by 500 ms:
  // the queue holds the requests in flight, a handful, so a walk is cheaper than keeping order.
  const RetransEntry* first = coap->retrans.head;
  for (const RetransEntry* e = first->next; e != nullptr; e = e->next) {
    if (Timespec_Less(&e->deadline, &first->deadline)) first = e;
  }
  *out = first->deadline;
  return true;
}

size_t RetransQueue_Count(const struct Coap* coap) {
  return coap == nullptr ? 0 : coap->retrans.count;
}

void RetransQueue_Free(struct Coap* coap) {
  if (coap == nullptr) return;
  while (coap->retrans.head != nullptr) {
    RetransEntry* entry = coap->retrans.head;
    unlink(&coap->retrans, entry);
    destroy(coap, entry);
  }
}

int ResLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int, CoapErr* err) {
  CoapErr_Init(err, "ResLayer_OnReceive");
  // A separate response (CON or NON) is never matched; being the last row, this drops it.
  if (msg->type != COAP_TYPE_ACK && msg->type != COAP_TYPE_RST) return COAP_LAYER_PASS;
  RetransEntry* entry = findEntry(coap, msg);
  if (entry == nullptr) return COAP_LAYER_TAKEN;

  struct CoAPMessage* queued = entry->message;
  if (CoAPMessage_IsMulticast(queued)) {
    // Other members may still answer: the entry stays until its tries run out. The handler's
    // register lets only the first answer through.
    if (!CoAPMessage_TestFlag(queued, COAP_FLAG_INTERNAL) && queued->handler != nullptr) {
      queued->handler(coap, sock, 0, msg, queued->handlerArg);
    }
    return COAP_LAYER_TAKEN;
  }
  // Unlinked before the handler runs, so the handler sees a queue without it.
  unlink(&coap->retrans, entry);
  if (!CoAPMessage_TestFlag(queued, COAP_FLAG_INTERNAL) && queued->handler != nullptr) {
    queued->handler(coap, sock, 0, msg, queued->handlerArg);
  }
  destroy(coap, entry);
  return COAP_LAYER_TAKEN;
}
