// Messages waiting in a session of the security layer: a marked message is kept until its
// session is ready, then sealed and sent; our own CONs are kept a while after that, so that a
// Session-Not-Found reply can have one sealed again under new keys.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/security/coap_security.h"
#include "coap/security/security_internal.h"

using sec::freePending;
using sec::pushBack;
using sec::touch;
using sec::unlink;

namespace {

bool sameIdAndToken(const struct CoAPMessage* a, const struct CoAPMessage* b) {
  return a->messageId == b->messageId && a->tokenLength == b->tokenLength &&
         std::memcmp(a->token, b->token, a->tokenLength) == 0;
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

}  // namespace

namespace sec {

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
      p->sealedUnder = s->keySerial;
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

const SecPending* sentCopy(const SecSession* s, const struct CoAPMessage* msg) {
  for (const SecPending* p = s->sent; p != nullptr; p = p->next) {
    if (sameIdAndToken(p->message, msg)) return p;
  }
  return nullptr;
}

}  // namespace sec
