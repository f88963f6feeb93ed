// Inside the security layer only: what its files call across one another. Everything else, the
// endpoint and the tests included, goes through coap/security/coap_security.h.
//
// The files stand in layers; each calls only into the files below it, never back up:
//   security_layer.cpp      SecLayer_OnReceive and SecLayer_OnSend: sorting and opening what
//                           arrives, queueing what leaves
//   security_handshake.cpp  hellos and hello replies, who may replace a session, a new handshake on
//                           Session-Not-Found, the clear 4.01 replies
//   security_pending.cpp    messages waiting in a session: sealed and sent, our CONs kept a while
//   security_sessions.cpp   the session table and each address's share of it; init, tick, stats
//   security_sealing.cpp    the sealers and openers (beside the table: neither calls the other)
//   security_keys.cpp       peer keys, key text and key derivation (the bottom)
//   security_limits.cpp     the 4.01 replies and the hellos per source address and overall (beside
//                           the keys, calls nothing)
//
// Threads: as the layer, none; the caller serialises (the CoAP mutex). Every function here takes
// the endpoint with its security state made (SecLayer_Init) unless it says otherwise.
#pragma once

#include <cerrno>
#include <cstdint>

#include "coap/security/coap_security.h"

namespace sec {

inline SecLayerState* stateOf(const struct Coap* coap) {
  return coap == nullptr ? nullptr : coap->security;
}

// Whether the message has the option, even with an empty value.
inline bool hasOption(const struct CoAPMessage* msg, uint32_t number) {
  errno = 0;
  return CoAPMessage_GetOption(msg, number, nullptr) != nullptr || errno == ENODATA;
}

// The first option of the number read as unsigned; false when absent or unreadable.
inline bool optionUint(const struct CoAPMessage* msg, uint32_t number, uint32_t* value) {
  return CoAPMessage_GetOptionUint(msg, number, value) == 0;
}

// --- security_keys.cpp

// The session key of msg's peer on socket sock (info as for KeyGen); false with err filled
// ("KeyGen:").
bool peerKey(int sock, const struct CoAPMessage* msg, SecPeerKey* key, SecKeyInfo* info,
             CoapErr* err);

// --- security_sessions.cpp

// The session under key; NULL with ENOENT (also before SecLayer_Init).
SecSession* findSession(const struct Coap* coap, const SecPeerKey& key);
// A new session under key in state SEC_STATE_NEW, counted against the peer's address when a peer
// starts it (serverRole). To make room it may delete another session (see the layer's manual).
// NULL with err filled ("kh_put:", "malloc:"), and *full set when no session may make way.
SecSession* createSession(struct Coap* coap, const SecPeerKey& key, const SockAddr* peer,
                          bool serverRole, CoapErr* err, bool* full);
// Takes s out of the table and frees it with its messages and keys; s is gone afterwards.
void deleteSession(struct Coap* coap, SecSession* s);
// The peer ended s (a 4.01 Session-Expired, or a reply sealed under keys s does not have). A
// session the peer started, or one on a socket that is not a client socket, is deleted. One this
// side started on a client socket loses its messages and keys as a deleted one would, but stays in
// the table in SEC_STATE_NEW until its deadline, so that the socket still knows it talks to that
// peer as a client: its next message to the peer says hello.
void endSession(struct Coap* coap, SecSession* s);
// The peer of the server-role session s has proved its key (a sealed message from it opened): s
// leaves the sessions that make room for new ones. Nothing for a session this side started.
void markProven(struct Coap* coap, SecSession* s);
// Whether sock is a client socket: a server socket has been named and sock is not it.
bool isClientSocket(const struct Coap* coap, int sock);
// A use of s now: it lives `seconds` more and becomes its address's most recently used.
void renewSession(SecSession* s, int64_t seconds);
// Gives s the keys ctx (freeing the ones it had) and a new keySerial.
void setKeys(struct Coap* coap, SecSession* s, AeadCtx* ctx);
// A use of s at *now without renewing its deadline.
void touch(SecSession* s, const Timespec* now);
// Releases p's message from the at-most-once register and frees it with p.
void freePending(struct Coap* coap, SecPending* p);
// The singly linked message lists of a session (waiting, sent), with their tails.
void pushBack(SecPending** head, SecPending** tail, SecPending* p);
// Unlinks p, whose predecessor is prev (NULL for the head).
void unlink(SecPending** head, SecPending** tail, SecPending* prev, SecPending* p);

// --- security_pending.cpp

// Queues a clone of msg (payload, handler and loss callback) at the end of s's waiting list, held
// in the at-most-once register; the session owns it from then on. NULL with err filled.
SecPending* appendPending(struct Coap* coap, SecSession* s, int sock, const struct CoAPMessage* msg,
                          CoapErr* err);
// Seals and sends every waiting message of the established session s in order, keeps our CONs for
// SEC_SENT_KEEP_SECONDS and renews s. -1 with err filled: that message and the ones behind it wait.
int flush(struct Coap* coap, SecSession* s, CoapErr* err);
// Drops `gone` if it still waits in s (a message whose Coap_Send fails must never go later).
void dropWaiting(struct Coap* coap, SecSession* s, SecPending* gone);
// The kept or waiting copy with msg's message id and token, unlinked and handed to the caller;
// NULL when there is none.
SecPending* takeCopy(SecSession* s, const struct CoAPMessage* msg);
// Our CON with msg's message id and token as s last sealed and sent it, still kept in s's sent
// list (left there); NULL when there is none.
const SecPending* sentCopy(const SecSession* s, const struct CoAPMessage* msg);

// --- security_handshake.cpp

// Sends the hello for msg (which lends it its peer, token, option 3004 and handler): s goes to
// SEC_STATE_HELLO_SENT with SEC_HELLO_SECONDS to complete it. -1 with err filled.
int startHandshake(struct Coap* coap, int sock, const struct CoAPMessage* msg, SecSession* s,
                   CoapErr* err);
// Answers msg in the clear: ACK 4.01 with msg's id and token, `option` = 1 and msg's option 3004;
// nothing (and 0) when msg's source address is over its share of such replies, or the table of
// addresses is full (SecLayerState::refusals).
// -1 with err filled.
int sendUnauthorized(struct Coap* coap, int sock, const struct CoAPMessage* msg, uint32_t option,
                     CoapErr* err);
// A hello reply and a hello received, and a clear 4.01 Session-Not-Found answering a request still
// waiting for its reply: each answers a COAP_LAYER_* result for SecLayer_OnReceive.
int onHelloReply(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err);
int onHello(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err);
int rehandshake(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err);

}  // namespace sec
