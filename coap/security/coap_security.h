// The security layer ("sec") of the CoAP endpoint: sessions with an anonymous X25519 handshake,
// HKDF-SHA-256 key derivation and AES-128-GCM sealing of payload, URI and Cookie options.
//
// A message is marked for the layer by a non-zero Uri-Scheme option (CoAPMessage_SetSecure). For
// each local socket and peer (address, port and, when present, Proxy-Security-Id) the layer keeps a
// session. The first marked message to a peer starts a handshake: a hello (CON 0.01, Handshake-Type
// 1, our 32-byte public key) answered by a hello reply (ACK 2.05, Handshake-Type 2, the peer's
// public key), both in the clear. Both sides then derive, from X25519(own secret, peer's public
// key), 40 bytes with HKDF-SHA-256 (empty salt and info): k1 | k2 | iv1 | iv2. The side that sent
// the hello seals with k2/iv2 and opens with k1/iv1; the side that answered it the other way round.
// Neither key is authenticated: the layer protects against eavesdropping and tampering, not against
// an active man in the middle. The wire format is written down in coap/security/SECURITY.md.
//
// Place in the endpoint (coap/endpoint/coap.h): in the receive chain after the reply cache and
// before the block layers (blocks are opened one by one before they are joined); in the send chain
// last, after the block layers (each block is sealed as a message of its own).
//
// What passes in the clear. On receipt, only these are let through unsealed: a hello and its
// reply (handled here), an ACK 4.01 carrying Session-Not-Found (4001) or Session-Expired (4003)
// that answers a request still waiting for its reply, and messages without payload whose code is
// 0.00 or 2.31 (pings, resets, block acknowledgements and announcements). A request in the clear
// is answered 4.01 with Session-Not-Found and never reaches a resource; any other clear message
// is dropped, so nobody can slip a clear reply in for a sealed request. The clear 4.01 replies are
// limited per source address (SecSourceLimit below, SEC_REFUSAL_RULE).
//
// One session per socket. A peer tells this side's sockets apart by their ports and keeps a session
// with each of them (two client sockets that talk to one node are two devices to it), so this side
// keys sessions by its socket too: a peer that ends or replaces its session with one of our ports
// (a 4.01, a hello from that port, forged or not) ends only the session of that socket here, and
// that socket's next exchange makes a new one; the other sockets' sessions with the peer go on.
// A descriptor number that is closed and reused for a new socket finds the old socket's session:
// the peer, which has none with the new port, answers Session-Not-Found and the request goes out
// again after a new handshake. A peer that replaced its session with one of our ports while it
// served a request of that socket answers under keys we do not have: such a reply ends the request
// at once without a reply, since the peer may have acted on it, and the socket's session goes, so
// its next exchange says hello. Only an ACK that answers a request of that very session does this:
// a session this side started, and the id and token of a CON that socket sealed under the
// session's present keys (SecSession::keySerial), still kept (SEC_SENT_KEEP_SECONDS) and still
// waiting for its reply. An unreadable reply for another socket, in a session a peer started, or
// sealed under an earlier session of the socket (a late or repeated one) changes nothing but the
// 4.01 Session-Expired it draws. A request sent in blocks (Block1) is not ended whole this way:
// only the block that drew the reply leaves the retransmission queue; the other blocks in flight
// run their own schedules, and the block transfer keeps its copy of the request, so the request's
// handler hears of its end when another of its blocks' exchanges ends, or at the latest when the
// transfer is dropped, SW_POOL_IDLE_SECONDS (30 s) after its last use.
//
// Sessions. At most SEC_MAX_SESSIONS per endpoint, and a peer address (an IPv4 address, an IPv6
// /64) holds at most SEC_MAX_SESSIONS_PER_ADDRESS of the sessions peers started, so one host
// cannot lock others out by opening sessions from many ports. Only a session whose peer has not
// proved its key (SecSession::proven: no sealed message from it has opened yet) makes room for a
// new one, the oldest first: a hello from an address at its share replaces that address's least
// recently used unproven session; a new session when the table is full replaces the oldest
// unproven session of the whole table; when there is none the hello is dropped. A stranger who
// says hello from an owner's address on many ports, or from many addresses, so never pushes out
// a session in use. Sessions this side started (as a client) are not counted in any share and
// are never replaced to make room. Every hello that would cost a key exchange is first counted
// against its source address and all sources (SecSourceLimit, SEC_HELLO_RULE): over the limit it
// is dropped unanswered, before any X25519. A session lives SEC_SESSION_SECONDS after its last use
// (opening or sealing), a session waiting for its hello reply SEC_HELLO_SECONDS. A hello reply is
// accepted only while the session waits for one, and only when it carries the message id and token
// of the hello that was sent. A hello whose key cannot be used changes nothing: the keys are
// derived before an existing session of that peer is touched.
//
// Who may replace a session. Sessions are found by address, and a UDP source address is easy to
// forge, so an established session holds the public key it was made with. A hello from its
// address under any other key is dropped and logged, and the session goes on. It ends only by its
// expiry, or by a 4.01 from its peer (Session-Expired deletes it, Session-Not-Found has this side
// say hello again, and the reply brings the key of the next one); after that any key may say
// hello. The server socket (Coap_SetServerSocket; while none is named every socket counts as one)
// that holds no session with the hello's sender takes it only under the key of a session this side
// started with that same peer (address, port, option 3004) on another socket, when there is one:
// the node's signals reach the server socket from the address and port the client sockets talk
// to, and a stranger who forges them must not get a session there under its own key and have the
// node's own hello refused; that holds while the session this side started waits for a new hello
// reply or has been ended by its peer, since its peer's key is still known. A client socket (any
// other) takes a hello only from the address of a peer it talks to as a client (the node's
// requests to the observed address, from another port of the node's), and none at all from a
// peer this side talks to as a client, on that socket or another: a hello taken there would make
// this side the peer's server on the socket, and what it sealed next the peer could not open; so
// this side says hello there itself. A hello from any other source to a client socket is dropped
// before any key exchange. To remember that peer, a session this side started on a client socket
// that its peer ends (Session-Expired, a reply under other keys) stays, without keys, until its
// deadline, and its next message says hello. The node's other ports at its address are served on
// a client socket as on the server socket. While this side waits for the reply to its own hello,
// no hello from that peer is taken: the reply brings the peer's key. A hello under the
// session's own key (the peer lost its session: a client starting over, a restarted node with a
// request for the device) is answered:
// - a session the peer started is replaced, as by any first hello (not on a client socket when
//   this side talks to that peer as a client there or elsewhere: see above);
// - a session this side started (where a client socket takes no hello from its peer: the server
//   socket while none is named) goes on as it is. Both roles derive the same keys and differ only
//   in which seals which direction, and a peer's public key is no secret (the peer sends it to
//   anyone who says hello), so turning the session round on a hello alone would let anyone make
//   the peer refuse everything this side seals. The keys of the answering role are kept beside
//   the session (restartAead), and the session takes them when a message from the peer opens
//   under them and not under its own.
// This holds for the device's sessions with its node and for an owner's session with the device.
//
// Sessions are found by a binary key (address, port, Proxy-Security-Id) hashed with a keyed
// SipHash, so a peer can neither make the look-up costly nor predict collisions.
//
// Messages waiting in a session. A marked message is kept (cloned) until its session is ready and
// it has been sealed and sent. After that only our own confirmable messages are kept, for
// SEC_SENT_KEEP_SECONDS (as long as their retransmission schedule may still draw a reply), in the
// order they were sent, with the keys they were sealed under: a Session-Not-Found reply to one of
// them has it sealed again under new keys after a new handshake (the re-sealed copy then replaces
// the old one in the retransmission queue). Replies and other messages are freed once sent. Every
// copy of a request that the layer keeps is accounted with the endpoint's at-most-once register
// (CoapOnce_Hold / CoapOnce_Release), so a request whose session goes away unanswered gets exactly
// one failure call of its handler.
//
// Peer faults (a hello with an unusable key, a hello refused for a live session, a hello reply
// that cannot be used) are logged through the rate-limited peer log (coap/endpoint/coap_peerlog.h),
// never once per datagram.
//
// Key material: the HKDF pseudo-random key and every AEAD context are wiped when dropped; the
// endpoint wipes its secret when it is freed.
//
// Threads: none. The session table belongs to the endpoint and is touched only inside Coap_Recv,
// Coap_Send and Coap_Tick, which the caller serialises (the CoAP mutex).
//
// Where the code is (coap/security/; each file calls only the ones listed below it, and what they
// share among themselves is in security_internal.h):
//   security_layer.cpp      SecLayer_OnReceive, SecLayer_OnSend
//   security_handshake.cpp  hellos and hello replies, restarts, re-handshakes, the 4.01 replies
//   security_pending.cpp    the messages waiting in a session and our CONs kept after sending
//   security_sessions.cpp   the session table and the address shares; SecLayer_Init, _Deinit,
//                           _Tick, _NextDeadline, _AllowClear, _SetServerSocket, _GetStats,
//                           _DropSession, _FindSession
//   security_sealing.cpp    SecLayer_Seal* and SecLayer_Open*
//   security_keys.cpp       SecLayer_PeerKey, SecLayer_AddressKey, KeyGen, PeerKeyText,
//                           SecLayer_DeriveKeys, the key hash
//   security_limits.cpp     SecSourceLimit (the 4.01 replies and the hellos)
// The AEAD (coap_aead.h) and HKDF/X25519 (coap_hkdf.h) code they build on sits beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "coap/endpoint/coap.h"
#include "coap/security/coap_aead.h"
#include "coap/support/coap_support.h"
#include "coap/wire/coap_message.h"

constexpr uint32_t SEC_MAX_SESSIONS = 256;
constexpr uint32_t SEC_MAX_SESSIONS_PER_ADDRESS = 16;  // of the sessions peers started
constexpr int64_t SEC_SESSION_SECONDS = 180;
constexpr int64_t SEC_HELLO_SECONDS = 10;
// Our CONs are kept as long as their retransmission schedule may still draw a reply.
constexpr int64_t SEC_SENT_KEEP_SECONDS =
    COAP_RETRANS_MAX_TRIES * COAP_RETRANS_INTERVAL_MS / 1000 + 2;
constexpr size_t SEC_KEY_TEXT_SIZE = 83;  // session key text, at most 82 characters and a NUL

// Handshake-Type values.
constexpr uint32_t SEC_HELLO = 1;
constexpr uint32_t SEC_HELLO_REPLY = 2;

// Results of the sealers and openers.
constexpr int SEC_OPEN_FAILED = -1;  // a local failure (memory, options): errno set
constexpr int SEC_OPEN_FORGED = -2;  // too short or the tag does not match

enum SecSessionState : uint32_t {
  SEC_STATE_NEW = 0,         // no hello sent yet
  SEC_STATE_HELLO_SENT = 1,  // waiting for the hello reply
  SEC_STATE_ESTABLISHED = 2,
};

// One marked message waiting in a session, or one of our CONs kept after sending.
struct SecPending {
  uint32_t sent;                // 0 until sealed and sent
  struct CoAPMessage* message;  // clone in the clear: payload, response handler, loss callback
  Timespec deadline;            // sending + SEC_SENT_KEEP_SECONDS
  int sock;                     // the socket Coap_Send was given
  uint8_t everSent;             // sent at least once (a later flush re-seals it)
  uint32_t sealedUnder;         // the session's keySerial when it was last sealed
  SecPending* next;
};

// A session's key: the local socket and the peer, the peer's address as 16 bytes (an IPv4 peer,
// however it was seen, in its IPv4-mapped form), its port and option 3004. Compared and hashed
// byte for byte, so every byte, padding included, is set.
struct SecPeerKey {
  uint8_t address[16];
  uint32_t proxySecurityId;
  int32_t socket;  // the socket this side talks to the peer on
  uint16_t port;
  uint8_t hasProxySecurityId;
  uint8_t reserved;  // 0
};
static_assert(sizeof(SecPeerKey) == 28, "a session key has no hidden padding");

// The address a share of the table is counted against: an IPv4 address (mapped form), or the
// first 64 bits of an IPv6 address (the rest zero).
struct SecAddressKey {
  uint8_t bytes[16];
};

struct SecSession;

// The sessions that peers at one address started, least recently used first.
struct SecAddressGroup {
  SecAddressKey key;
  uint32_t count;
  SecSession* lruHead;
  SecSession* lruTail;
};

struct SecSession {
  uint32_t state;       // SecSessionState
  AeadCtx* aead;        // present in state 2 only
  uint32_t keySerial;   // which keys aead holds: a new number each time it is set (0: none yet)
  SecPending* waiting;  // not yet sealed and sent, in order of arrival
  SecPending* waitingTail;
  SecPending* sent;  // our CONs already sent, in order of sending (so of their deadlines)
  SecPending* sentTail;
  Timespec deadline;         // the session is deleted when it passes
  uint32_t proxySecurityId;  // recorded for sessions started by a hello with option 3004
  uint8_t hasProxySecurityId;
  uint8_t serverRole;  // started by a hello we received
  // The hello this side sent last, which only a reply with the same id and token answers.
  uint8_t helloSent;
  uint16_t helloMessageId;
  uint8_t helloToken[8];
  uint8_t helloTokenLength;
  // The peer's 32-byte public key that the keys were derived from (set with them, from the hello
  // or the hello reply; meaningful while the session is established). A hello under any other
  // key leaves an established session alone.
  uint8_t peerPublic[32];
  // Set once peerPublic holds a key, and kept while the session lives: a session this side started
  // that waits for a new hello reply, or that its peer ended, still knows its peer's key.
  uint8_t peerKnown;
  // Server-role sessions only: the peer has proved its key (a sealed message from it opened under
  // the session's keys). A proven session is never replaced to make room for a new one.
  uint8_t proven;
  // Sessions this side started only: the keys of the answering role, derived when the peer said
  // hello under its own key, until one of its messages opens under them (they become aead) or a
  // new handshake makes them moot. NULL otherwise.
  AeadCtx* restartAead;
  SecPeerKey key;
  // Server-role sessions only: the share they count against and their place in its LRU order.
  SecAddressGroup* group;
  SecSession* lruPrev;
  SecSession* lruNext;
  // The layer's list this session is on: server-role sessions not yet proven (oldest first), or
  // sessions this side started; a proven session is on none.
  SecSession* listPrev;
  SecSession* listNext;
  Timespec lastUse;
};

// A doubly linked list of sessions through SecSession::listPrev/listNext.
struct SecSessionList {
  SecSession* head = nullptr;  // oldest
  SecSession* tail = nullptr;
};

// Keyed SipHash of the binary keys (libsodium crypto_shorthash); the key is drawn per endpoint.
struct SecKeyHash {
  uint8_t seed[16];
  size_t operator()(const SecPeerKey& k) const;
  size_t operator()(const SecAddressKey& k) const;
};
struct SecKeyEqual {
  bool operator()(const SecPeerKey& a, const SecPeerKey& b) const;
  bool operator()(const SecAddressKey& a, const SecAddressKey& b) const;
};

// How often the layer does something for one source address: a bucket per address (as its share
// of the session table is counted: an IPv4 address, an IPv6 /64) of `burst` actions, refilled at
// `perSecond`, in a table of at most `addresses` addresses, least recently used first; and, when
// `overallPerSecond` is not 0, one bucket of `overallBurst` for all addresses together, refilled at
// `overallPerSecond`. An action that finds its address's bucket (or the overall one) empty is left
// out. A new address takes the place of the least recently used one only once that one's bucket
// has filled up again (it has not been limited for a while, so forgetting it changes nothing);
// while every address in the table has been limited too lately for that, a new address is left
// out, so many forged addresses cost neither memory nor more than the table's worth of actions.
// The overall bucket is taken from only when the address's bucket allows the action, so a source
// over its own rate spends nothing of the others' share.
//
// Two users, each with its rule below:
// - the clear 4.01 replies (a request in the clear, a sealed message without a session, one that
//   does not open). A source address is easily forged, and the reply goes to whoever owns it:
//   answered without limit, a spray of unreadable datagrams from an owner's address would have the
//   device flood that owner with 4.01 replies. A peer that needs the 4.01 retransmits, and a copy
//   that finds a reply left gets it; but while its address is sprayed faster than the refill, the
//   spray takes every reply, and the real peer there may get none and recover only by its own
//   time-out and a new hello. That is the price of not flooding the address's owner.
// - the hellos that cost a key exchange (an X25519 and a session), counted before the exchange is
//   made. A hello over the limit is dropped unanswered: its sender retransmits it (6 times, 1 s
//   apart), and a copy that finds the buckets refilled is taken. Sessions already made are not
//   touched, so a hello flood of any rate leaves the peers that have a session served, and the
//   device spends on key exchanges at most the overall rate.
struct SecLimitRule {
  uint32_t perSecond;
  uint32_t burst;
  size_t addresses;
  uint32_t overallPerSecond;  // 0: no overall bucket
  uint32_t overallBurst;
};

constexpr uint32_t SEC_REFUSALS_PER_SECOND = 4;
constexpr uint32_t SEC_REFUSAL_BURST = 8;
constexpr size_t SEC_REFUSAL_ADDRESSES = 256;
constexpr SecLimitRule SEC_REFUSAL_RULE{SEC_REFUSALS_PER_SECOND, SEC_REFUSAL_BURST,
                                        SEC_REFUSAL_ADDRESSES, 0, 0};

constexpr uint32_t SEC_HELLOS_PER_SECOND = 8;  // per source address
constexpr uint32_t SEC_HELLO_BURST = 16;
constexpr size_t SEC_HELLO_ADDRESSES = 256;
constexpr uint32_t SEC_HELLOS_OVERALL_PER_SECOND = 64;
constexpr uint32_t SEC_HELLO_OVERALL_BURST = 128;
constexpr SecLimitRule SEC_HELLO_RULE{SEC_HELLOS_PER_SECOND, SEC_HELLO_BURST, SEC_HELLO_ADDRESSES,
                                      SEC_HELLOS_OVERALL_PER_SECOND, SEC_HELLO_OVERALL_BURST};

// What SecSourceLimit::admit decided.
enum class SecLimitVerdict {
  kAdmitted,
  kOverRate,     // the address's bucket is empty
  kOverOverall,  // the overall bucket is empty
  kTableFull,    // a new address, and no address in the full table may make way
};

class SecSourceLimit {
 public:
  SecSourceLimit(const SecKeyHash& hash, const SecLimitRule& rule);
  SecSourceLimit(const SecSourceLimit&) = delete;
  SecSourceLimit& operator=(const SecSourceLimit&) = delete;
  ~SecSourceLimit();

  // Whether the action for `address` may happen at nowMs (monotonic milliseconds); takes one from
  // its buckets when it may, counts a left-out action when it may not. A clock that goes back
  // refills nothing.
  SecLimitVerdict admit(const SecAddressKey& address, int64_t nowMs);
  // Addresses now in the table, and actions left out since it was made.
  size_t tracked() const { return entries_.size(); }
  uint64_t dropped() const { return dropped_; }
  const SecLimitRule& rule() const { return rule_; }
  // Replaces the rule (tests that flood the layer with hellos for another purpose); the buckets
  // already in the table keep what they hold.
  void setRule(const SecLimitRule& rule) { rule_ = rule; }

 private:
  // Thousandths of an action.
  struct Bucket {
    int64_t lastMs;  // when it was last refilled
    int64_t tokensMilli;
  };
  struct Entry {
    SecAddressKey key;
    Bucket bucket;
    Entry* newer;  // the LRU list, least recently used at lruHead_
    Entry* older;
  };
  static void refill(Bucket* b, int64_t nowMs, uint32_t perSecond, uint32_t burst);
  SecLimitVerdict leftOut(SecLimitVerdict why);
  bool makeWay(int64_t nowMs);
  void toNewest(Entry* e);
  void unlink(Entry* e);

  SecLimitRule rule_;
  std::unordered_map<SecAddressKey, Entry*, SecKeyHash, SecKeyEqual> entries_;
  Entry* lruHead_ = nullptr;  // least recently used
  Entry* lruTail_ = nullptr;  // most recently used
  Bucket overall_{};
  bool overallStarted_ = false;
  uint64_t dropped_ = 0;
};

// The endpoint's sessions (Coap::security); made with new by SecLayer_Init.
struct SecLayerState {
  std::unordered_map<SecPeerKey, SecSession*, SecKeyHash, SecKeyEqual> sessions;
  std::unordered_map<SecAddressKey, SecAddressGroup, SecKeyHash, SecKeyEqual> groups;
  uint32_t created = 0;    // sessions created since the table was made
  uint8_t allowClear = 0;  // plain CoAP passes (COAP_ALLOW_CLEAR); sealed messages are opened
  uint32_t evicted = 0;    // sessions replaced to make room (statistics, tests)
  // Server-role sessions whose peer has not proved its key, oldest first: the ones that make room.
  SecSessionList unproven;
  // Sessions this side started (on any socket): who this side talks to as a client.
  SecSessionList clients;
  uint32_t keysMade = 0;  // the last SecSession::keySerial handed out
  // The socket this side serves on (SecLayer_SetServerSocket); -1: none named, and every socket
  // takes hellos as a server socket does.
  int serverSocket = -1;

  SecSourceLimit refusals;  // the clear 4.01 replies per source address (SEC_REFUSAL_RULE)
  SecSourceLimit hellos;    // the hellos that cost a key exchange (SEC_HELLO_RULE)

  explicit SecLayerState(const SecKeyHash& hash)
      : sessions(16, hash, SecKeyEqual{}),
        groups(16, hash, SecKeyEqual{}),
        refusals(hash, SEC_REFUSAL_RULE),
        hellos(hash, SEC_HELLO_RULE) {}
};

// What KeyGen read from option 3004.
struct SecKeyInfo {
  uint32_t proxySecurityId;
  uint8_t hasProxySecurityId;
};

// Layer rows (coap/endpoint/coap.h contract). Where-tags are the function names.
int SecLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                       CoapErr* err);
int SecLayer_OnSend(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                    CoapErr* err);
// Makes the empty session table ("kh_init:" on failure).
int SecLayer_Init(struct Coap* coap, CoapErr* err);
// Deletes every session (waiting messages are released, no handler is called directly) and the
// table; the count of created sessions starts again at 0.
void SecLayer_Deinit(struct Coap* coap);
// Periodic work (Coap_Tick): deletes sessions whose deadline has passed and drops sent messages
// kept longer than SEC_SENT_KEEP_SECONDS (from the head of each session's send-ordered list). now
// is the tick's monotonic time (NULL: read here once).
void SecLayer_Tick(struct Coap* coap, const Timespec* now = nullptr);
// The earliest deadline of the layer (a session's expiry or a kept message's), for a caller that
// sleeps until the next thing to do: true and *out set, or false when nothing is timed.
bool SecLayer_NextDeadline(const struct Coap* coap, Timespec* out);
// With on, messages in the clear are no longer refused or dropped: requests reach their resources
// and replies their requests as plain CoAP, while sealed messages are still opened and marked
// ones sealed. For endpoints created with COAP_ALLOW_CLEAR (tests and tools that speak plain
// CoAP); the agent never turns it on. EINVAL before SecLayer_Init.
int SecLayer_AllowClear(struct Coap* coap, bool on);
// Names `sock` as the socket this side serves on (-1: none). Once one is named, every other socket
// is one from which this side talks to peers as a client (see "Server and client sockets" above).
// EINVAL before SecLayer_Init.
int SecLayer_SetServerSocket(struct Coap* coap, int sock);
// Sessions now in the table and sessions created. EINVAL for NULL.
int SecLayer_GetStats(const struct Coap* coap, uint32_t* sessions, uint32_t* created);
// Deletes the session on socket `sock` with the message's peer if there is one: 2 when the key
// cannot be made, else 0.
int SecLayer_DropSession(struct Coap* coap, int sock, struct CoAPMessage* msg, CoapErr* err);
// The session on socket `sock` with the message's peer (NULL with ENOENT), for tests and
// statistics.
SecSession* SecLayer_FindSession(const struct Coap* coap, int sock, const struct CoAPMessage* msg);
// The binary session key of the message's peer as talked to on socket `sock` (info as for
// KeyGen). -1 without a peer address. A caller that keys by the peer alone passes -1.
int SecLayer_PeerKey(const struct CoAPMessage* msg, int sock, SecPeerKey* out, SecKeyInfo* info);
// The address whose share a peer counts against (see SecAddressKey). false for an address that is
// neither IPv4 nor IPv6.
bool SecLayer_AddressKey(const SockAddr* peer, SecAddressKey* out);

// The peer's part of a session key as text (the local socket is the other part): "%s:%u"
// (inet_ntop text and port), with "_%u" and the Proxy-Security-Id when the message has option
// 3004. An IPv4-mapped or -compatible IPv6 peer is written as the IPv4 address it stands for, so a
// peer has one key whether it is seen on a dual-stack socket or an IPv4 one.
// info (may be NULL) receives what 3004 said. -1 when the message has no peer address or the
// address cannot be written as text.
int KeyGen(const struct CoAPMessage* msg, char out[SEC_KEY_TEXT_SIZE], SecKeyInfo* info);

// The peer of a message as key text: its address as inet_ntop writes it (an IPv4-mapped or
// -compatible IPv6 peer as the IPv4 address it stands for) and its port. -1 without a peer
// address or when the address cannot be written. Session and transfer keys are built on it.
int PeerKeyText(const struct CoAPMessage* msg, char* host, size_t hostSize, unsigned* port);

// Derives a session's AEAD context from our secret and the peer's public key: client = this side
// sent the hello. Fills err with "SharedKeyGen", "Hkdf" or "aead:" and answers NULL on failure.
AeadCtx* SecLayer_DeriveKeys(const uint8_t secret[32], const uint8_t peerPublic[32], bool client,
                             CoapErr* err);

// The sealers and openers, on one message with one context: 0, SEC_OPEN_FAILED or (openers)
// SEC_OPEN_FORGED; err filled on failure. Sealers read from `plain` and write into `sealed`.
int SecLayer_SealPayload(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                         CoapErr* err);
int SecLayer_SealUri(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                     CoapErr* err);
int SecLayer_SealCookies(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                         CoapErr* err);
int SecLayer_OpenPayload(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err);
int SecLayer_OpenUri(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err);
int SecLayer_OpenCookies(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err);
