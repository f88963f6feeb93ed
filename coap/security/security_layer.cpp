// The security layer's rows in the endpoint's chains: SecLayer_OnReceive sorts what arrives
// (handshake, clear, sealed) and opens sealed messages; SecLayer_OnSend queues a marked message in
// its session and starts the handshake or seals and sends. Top of the layer.
#include <cerrno>
#include <cstdio>

#include "coap/security/coap_security.h"
#include "coap/security/security_internal.h"

using sec::appendPending;
using sec::createSession;
using sec::dropWaiting;
using sec::endSession;
using sec::findSession;
using sec::flush;
using sec::hasOption;
using sec::onHello;
using sec::onHelloReply;
using sec::optionUint;
using sec::peerKey;
using sec::rehandshake;
using sec::renewSession;
using sec::sendUnauthorized;
using sec::sentCopy;
using sec::setKeys;
using sec::startHandshake;
using sec::stateOf;

namespace {

constexpr const char* kRecvTag = "SecLayer_OnReceive";
constexpr const char* kSendTag = "SecLayer_OnSend";

bool isRequestCode(int code) { return code >= COAP_CODE_GET && code <= COAP_CODE_DELETE; }

void setTag(CoapErr* err, const char* tag) {
  if (err != nullptr) std::snprintf(err->where, sizeof err->where, "%s", tag);
}

bool isMarked(const struct CoAPMessage* msg) {
  bool secure = false;
  return CoAPMessage_IsSecure(msg, &secure) == 0 && secure;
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
      // Only this socket's session: the peer keeps one with each of our ports, and the others
      // are not concerned. This socket's next exchange starts with a hello.
      SecPeerKey key;
      if (!peerKey(sock, msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
      if (SecSession* s = findSession(coap, key)) endSession(coap, s);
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
int openAfterRestart(struct Coap* coap, SecSession* s, struct CoAPMessage* msg, CoapErr* err) {
  const int rc = openAll(s->restartAead, msg, err);
  if (rc != 0) return rc;
  setKeys(coap, s, s->restartAead);
  s->restartAead = nullptr;
  return 0;
}

// A reply to one of our requests that does not open: the peer took the request and answered it
// under keys this socket does not have, so it now holds another session with this socket's port
// (it took a hello from that port, perhaps a forged one). The answer is lost. The request ends
// now, its handler hearing that no reply came, rather than after its whole retransmission
// schedule, whose repeats the peer would answer the same way; and the session goes, so that this
// socket's next exchange starts with a hello and gets the peer's session with this port back.
// Only an ACK that answers a request of this very session does this: one this side started, with
// the id and token of a CON this socket sealed under the session's present keys and that still
// waits for its reply. A stranger cannot end an exchange whose token it never saw; a reply meant
// for another socket, and a late or repeated reply sealed under an earlier session of this socket
// (which cannot open under the new keys), leave the session and the request alone.
void endUnreadableExchange(struct Coap* coap, int sock, SecSession* s,
                           const struct CoAPMessage* msg) {
  if (s->serverRole || msg->type != COAP_TYPE_ACK) return;
  const SecPending* kept = sentCopy(s, msg);
  if (kept == nullptr || kept->sock != sock || kept->sealedUnder != s->keySerial) return;
  if (!answersWaitingRequest(coap, msg)) return;
  (void)RetransQueue_Remove(coap, msg);
  endSession(coap, s);
}

int onSealed(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  SecPeerKey key;
  if (!peerKey(sock, msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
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
  if (rc == SEC_OPEN_FORGED && s->restartAead != nullptr) rc = openAfterRestart(coap, s, msg, err);
  if (rc == 0) {
    sec::markProven(coap, s);
    renewSession(s, SEC_SESSION_SECONDS);
    return COAP_LAYER_PASS;
  }
  if (rc == SEC_OPEN_FAILED) {
    CoapErr_Set(err, errno, "Decrypt:");
    return COAP_LAYER_ERROR;
  }
  const int sent = sendUnauthorized(coap, sock, msg, COAP_OPTION_SESSION_EXPIRED, err);
  endUnreadableExchange(coap, sock, s, msg);
  return sent != 0 ? COAP_LAYER_ERROR : COAP_LAYER_TAKEN;
}

}  // namespace

int SecLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int, CoapErr* err) {
  if (coap == nullptr || msg == nullptr) return COAP_LAYER_ERROR;
  setTag(err, kRecvTag);
  uint32_t handshake = 0;
  if (optionUint(msg, COAP_OPTION_HANDSHAKE_TYPE, &handshake)) {
    if (msg->type == COAP_TYPE_ACK && handshake == SEC_HELLO_REPLY) {
      return onHelloReply(coap, sock, msg, err);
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
  if (!peerKey(sock, msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
  SecSession* s = findSession(coap, key);
  // A client socket sends its requests to a peer only under a session it started itself: one that
  // a hello from the peer's address made there (taken before this socket talked to that peer, or
  // after its own session was gone) would seal them as the peer's server, which the real peer
  // cannot open. That session gives way, and the request says hello.
  if (s != nullptr && s->serverRole && sec::isClientSocket(coap, sock) &&
      msg->code >= COAP_CODE_GET && msg->code <= COAP_CODE_DELETE) {
    sec::deleteSession(coap, s);
    s = nullptr;
  }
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
