// The handshake of the security layer: the hello this side sends and the one it answers, the hello
// reply that sets up a session's keys, who may replace a session, the keys kept for a peer that
// started over, a new handshake on Session-Not-Found, and the clear 4.01 replies.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "coap/endpoint/coap_peerlog.h"
#include "coap/security/coap_hkdf.h"
#include "coap/security/coap_security.h"
#include "coap/security/security_internal.h"

using sec::createSession;
using sec::deleteSession;
using sec::findSession;
using sec::flush;
using sec::hasOption;
using sec::isClientSocket;
using sec::peerKey;
using sec::renewSession;
using sec::setKeys;
using sec::stateOf;
using sec::takeCopy;

namespace {

void renew(Timespec* deadline, int64_t seconds) {
  Timespec_NowMonotonic(deadline);
  Timespec_AddSeconds(deadline, seconds);
}

// The peer's public key that the session's keys were derived from.
void holdPeerKey(SecSession* s, const uint8_t key[X25519_KEY_LEN]) {
  std::memcpy(s->peerPublic, key, X25519_KEY_LEN);
  s->peerKnown = 1;
}

// Keys of the answering role that the peer never used are moot once new keys are made.
void dropRestart(SecSession* s) {
  Aead_Free(s->restartAead);
  s->restartAead = nullptr;
}

constexpr const char* kBadHello = "SecLayer_OnReceive: hello";
constexpr const char* kBadHelloReply = "SecLayer_OnReceive: hello reply";
constexpr const char* kRefusedHello = "SecLayer_OnReceive: hello for a live session";
constexpr const char* kRefusalOverRate = "SecLayer_OnReceive: 4.01 reply left out for the rate";
constexpr const char* kRefusalTableFull =
    "SecLayer_OnReceive: 4.01 reply left out for a full table";
constexpr const char* kHelloOverRate = "SecLayer_OnReceive: hello left out for the rate";
constexpr const char* kHelloOverall = "SecLayer_OnReceive: hello left out for the overall rate";
constexpr const char* kHelloTableFull = "SecLayer_OnReceive: hello left out for a full table";
constexpr const char* kStrangerHello = "SecLayer_OnReceive: hello to a client socket";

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

}  // namespace

namespace sec {

int sendUnauthorized(struct Coap* coap, int sock, const struct CoAPMessage* msg, uint32_t option,
                     CoapErr* err) {
  SecAddressKey address{};
  if (SecLayer_AddressKey(&msg->peer, &address)) {
    // Over its address's share of replies, or no room to count a new address: dropped without a
    // word (a line for each would be the flood the limit keeps away), only counted in the limited
    // lines, one kind for each reason.
    switch (stateOf(coap)->refusals.admit(address, Clock_NowMs())) {
      case SecLimitVerdict::kAdmitted:
        break;
      case SecLimitVerdict::kTableFull:
        Coap_LogPeer(kRefusalTableFull,
                     "all %zu addresses counted were refused too lately to make way",
                     SEC_REFUSAL_ADDRESSES);
        return 0;
      default:
        Coap_LogPeer(kRefusalOverRate, "over %u a second from one address",
                     SEC_REFUSALS_PER_SECOND);
        return 0;
    }
  }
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

int onHelloReply(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  if (msg->payloadLength != X25519_KEY_LEN) return COAP_LAYER_TAKEN;
  SecPeerKey key;
  if (!peerKey(sock, msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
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
  setKeys(coap, s, ctx);
  s->state = SEC_STATE_ESTABLISHED;
  s->helloSent = 0;
  holdPeerKey(s, msg->payload);
  renewSession(s, SEC_SESSION_SECONDS);
  if (flush(coap, s, err) != 0) return COAP_LAYER_ERROR;
  // On to "res", which ends the hello's retransmission without calling a handler (internal).
  return COAP_LAYER_PASS;
}

}  // namespace sec

namespace {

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

// Whether two keys name the same peer (address, port, option 3004) on whatever sockets.
bool samePeer(const SecPeerKey& a, const SecPeerKey& b) {
  return a.port == b.port && a.hasProxySecurityId == b.hasProxySecurityId &&
         a.proxySecurityId == b.proxySecurityId &&
         std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

// Why a hello to the server socket (or to any socket while none is named) that has no session
// with its sender may not make one; NULL when it may. This side may already talk to that peer
// (address, port, option 3004) from another socket, in a session it started and whose key came with
// the peer's hello reply: the device's client sockets and its node. The node's signals come from
// that same address and port to the server socket, usually when it holds no session there; a
// stranger who forges that source must not get one under its own key, or the node's real hello
// would then be refused as another key than the session's. So such a hello counts only under a key
// that one of those sessions was made with. The session keeps that standing while it waits for a
// new hello reply or after its peer ended it (it keeps its peer's key until it expires): a forged
// hello at the peer ends our session there first, and the stranger must not step in meanwhile.
const char* knownPeerRefusal(const struct Coap* coap, const SecPeerKey& key,
                             const uint8_t publicKey[X25519_KEY_LEN]) {
  const SecLayerState* st = stateOf(coap);
  if (st == nullptr) return nullptr;
  bool known = false;
  for (const SecSession* s = st->clients.head; s != nullptr; s = s->listNext) {
    if (s->key.socket != key.socket && s->peerKnown && samePeer(s->key, key)) {
      if (std::memcmp(s->peerPublic, publicKey, X25519_KEY_LEN) == 0) return nullptr;
      known = true;
    }
  }
  return known ? "another key than that of our session with that peer" : nullptr;
}

// Why a hello to a client socket may not make or replace a session; NULL when it may. Every
// socket but the server socket is one from which this side talks to peers as a client (the alive
// loop's, the node client's). A hello can legitimately come there only from a node this side
// talks to from that socket, sent to the device's observed address from another port of that
// node's (the node's requests to the device there); from anyone else it is a stranger's, sprayed
// to find the port or to make the device spend key exchanges, and it is dropped before any. And
// not from the peer itself, on that socket or another: a hello taken there would make this side
// that peer's server on the socket, so what it seals next goes out under the directions of the
// server, which the peer, whose session with that port this side started, cannot open; its 4.01
// Session-Expired ends the session, and the next hello forged from the peer's address (under the
// peer's key, which anyone learns by saying hello to it) gets in again. So this side keeps saying
// hello there itself.
const char* clientSocketRefusal(const struct Coap* coap, const SecPeerKey& key) {
  const SecLayerState* st = stateOf(coap);
  bool fromItsNode = false;
  for (const SecSession* s = st->clients.head; s != nullptr; s = s->listNext) {
    if (samePeer(s->key, key)) return "a peer this side talks to as a client";
    if (s->key.socket == key.socket &&
        std::memcmp(s->key.address, key.address, sizeof key.address) == 0) {
      fromItsNode = true;
    }
  }
  return fromItsNode ? nullptr : "not from an address this socket talks to";
}

// Whether a hello that would cost a key exchange stays within the limits of its source address
// and of all sources together (SecLayerState::hellos); a hello over them is dropped unanswered
// and counted in a limited line, one kind for each reason.
bool helloAdmitted(struct Coap* coap, const struct CoAPMessage* msg) {
  SecAddressKey address{};
  if (!SecLayer_AddressKey(&msg->peer, &address)) return true;
  SecSourceLimit& hellos = stateOf(coap)->hellos;
  switch (hellos.admit(address, Clock_NowMs())) {
    case SecLimitVerdict::kAdmitted:
      return true;
    case SecLimitVerdict::kOverRate:
      Coap_LogPeer(kHelloOverRate, "over %u a second from one address; dropped",
                   hellos.rule().perSecond);
      return false;
    case SecLimitVerdict::kOverOverall:
      Coap_LogPeer(kHelloOverall, "over %u a second in all; dropped",
                   hellos.rule().overallPerSecond);
      return false;
    case SecLimitVerdict::kTableFull:
      Coap_LogPeer(kHelloTableFull,
                   "all %zu addresses counted were limited too lately to make way; dropped",
                   hellos.rule().addresses);
      return false;
  }
  return false;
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
    if (!helloAdmitted(coap, msg)) return COAP_LAYER_TAKEN;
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

}  // namespace

namespace sec {

int onHello(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err) {
  if (msg->payloadLength != X25519_KEY_LEN) return COAP_LAYER_TAKEN;
  SecPeerKey key;
  SecKeyInfo info{};
  if (!peerKey(sock, msg, &key, &info, err)) return COAP_LAYER_ERROR;
  // What a client socket takes at all is decided first, and costs a walk of the few sessions this
  // side started: a spray of strangers' hellos there costs no more.
  const bool clientSocket = isClientSocket(coap, sock);
  if (clientSocket) {
    if (const char* why = clientSocketRefusal(coap, key)) {
      Coap_LogPeer(kStrangerHello, "%s; dropped", why);
      return COAP_LAYER_TAKEN;
    }
  }
  SecSession* old = findSession(coap, key);
  if (old != nullptr) {
    if (const char* why = helloRefusal(old, msg->payload)) {
      logRefusedHello(msg, why);
      return COAP_LAYER_TAKEN;
    }
    if (startedHere(old)) return offerRestart(coap, sock, msg, old, err);
  }
  // The key check for a peer known from another socket is the server socket's: a client socket
  // takes no hello at all from a peer this side talks to as a client (above).
  if (!clientSocket && old == nullptr) {
    if (const char* why = knownPeerRefusal(coap, key, msg->payload)) {
      logRefusedHello(msg, why);
      return COAP_LAYER_TAKEN;
    }
  }
  // Counted before the key exchange, which is what a flood of hellos would spend.
  if (!helloAdmitted(coap, msg)) return COAP_LAYER_TAKEN;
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
  setKeys(coap, s, ctx);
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
  if (!peerKey(sock, msg, &key, nullptr, err)) return COAP_LAYER_ERROR;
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

}  // namespace sec
