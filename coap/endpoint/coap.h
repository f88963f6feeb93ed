// The CoAP endpoint (`Coap`): the centre of the CoAP layer.
//
// The endpoint takes each datagram that its caller receives on a UDP socket through a fixed chain
// of receive layers (reply cache, security, block transfer, request dispatch, response matching),
// sends messages through a fixed chain of send layers (block transfer, security), retransmits
// confirmable messages until they are answered, and holds the resources that answer requests.
//
// Conventions. Plain functions over records, named with the type as prefix, like the rest of the
// layer (coap/wire/coap_message.h). Failure is -1 (or NULL) with errno set, success 0 (or a
// pointer).
//
// Ownership of sockets. The endpoint owns no socket, no thread, no timer and no lock. Its callers
// open the UDP sockets (platform/udp_socket.h) and drive it:
//   - Coap_Recv (or Coap_TryRecv) for each datagram: one call reads one datagram;
//   - Coap_Tick when work falls due: retransmissions, time-outs and expiry. Coap_NextDeadline
//     (or Coap_WaitTimeoutMs) tells when that is, so a driver sleeps until then instead of
//     ticking on a fixed short period; a client waiting for a reply leaves the ticks to the
//     driver that installed the wake hook (Coap_HasWakeHook), or, with none, sleeps until that
//     deadline itself; a client that leaves the ticks to that driver is told of a request's end
//     (status 1) on the driver's thread, so its response handler must wake it there;
//   - Coap_Send to send.
// Every call after start-up must be serialised by the caller: in the agent each one is made with
// the process-wide CoAP mutex held. Resource and response handlers run on the calling thread
// inside Coap_Recv, Coap_Send or Coap_Tick with that mutex held, so they may call Coap_Send but
// must never wait for a reply (replies arrive only through later Coap_Recv calls).
//
// Driving the receive side without holding the mutex while idle: wait for readability outside the
// mutex (platform::udpWaitReadable), then take the mutex and call Coap_TryRecv, which never waits.
//
// Driving the timers without polling: under the mutex, Coap_Tick and then Coap_WaitTimeoutMs;
// release the mutex and sleep that long (for ever on -1), or until woken. A driver that sleeps
// installs a wake hook (Coap_SetWakeHook): whenever a call made by another thread schedules work
// earlier than the deadline last reported (a new confirmable message, a first cached reply), the
// hook runs, under the mutex, and must make the sleeper return at once (a self-pipe write,
// platform/wakeup.h). Every layer that keeps a timer answers for its earliest deadline in
// Coap_NextDeadline. New work is noted as it is scheduled: retransmissions with Coap_NoteDeadline
// (exact), cached replies with Coap_NoteExpiry (may run up to COAP_EXPIRY_SLACK_MS late). The
// security sessions and block transfers need no notes of their own: each is made or renewed
// together with a reply that goes into the cache or a CON that goes into the queue, which falls
// due first (20 s against a session's 180 s and a transfer's 30 s; 1 s against a kept CON's 8 s),
// and the tick then finds theirs. A layer that ever schedules work without such a companion must
// note it.
//
// State. Everything the layer keeps between calls (the retransmission queue, the reply cache, the
// register of waiting response handlers, the security sessions, the block transfers) belongs to
// the `Coap` record, so two endpoints in one process are independent. Only the message-id counter
// (coap/wire/coap_message.h) and the CoAP log level (coap/support/coap_support.h) are process-wide.
//
// Response handlers run at most once. A request's response handler (CoAPMessage_SetHandler) is
// called exactly once for every request that Coap_Send accepted (result 0): with status 0 and the
// matching reply, or with status 1 when the request dies without a reply (its transmissions run
// out, it was sent as NON and so can never be matched, or the endpoint is freed). A request that
// Coap_Send refused (result -1) never gets a call: the caller still owns whatever the handler's
// argument refers to. Sending a request again while it is still queued (same id, token, peer,
// handler and argument) is the same request: a refused repeat leaves the first one waiting for
// its one call. See "Waiting response handlers" below for how the layers keep this promise.
//
// Where things live, top to bottom: coap_endpoint.cpp (life cycle, receiving, the send path
// behind Coap_Send, the tick, the deadlines asked of every layer, statistics) calls the layer
// tables and their runners (coap_layers.cpp), which call the layers: the reply cache
// (coap_cache.cpp), security (coap/security/), block transfer (coap/blocks/), resources and "req"
// (coap_resources.cpp), the retransmission queue and "res" (coap_retransmit.cpp). Under them all,
// calling nothing above: Coap_Send and Coap_SendRaw (coap_send.cpp), the wake hook and the notes
// of new work (coap_wake.cpp), the error record (coap_err.cpp), the register of waiting response
// handlers (coap_once.cpp) and the peer log (coap_peerlog.cpp). A layer sends through the whole
// send chain, which runs the layers, so Coap_Send reaches it only through a pointer in the record
// (Coap::sendPath) and no file calls a file that calls it back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coap/support/coap_support.h"
#include "coap/wire/coap_message.h"

struct SlidingWindowPool;  // the block transfers of the endpoint, coap/blocks/coap_window.h
struct MsgCache;           // the reply cache, coap/endpoint/coap_cache.h
struct SecLayerState;      // the security sessions, coap/security/coap_security.h

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------

// The endpoint's static X25519 secret and its public key.
constexpr size_t COAP_SECRET_SIZE = 32;
// The receive buffer: a longer datagram is recognised and dropped (Coap_Recv fails with EMSGSIZE).
constexpr size_t COAP_MAX_DATAGRAM = 1500;
// Flags of Coap(): serve "/.well-known/core".
constexpr int COAP_SERVE_WELL_KNOWN_CORE = 1;
// Flags of Coap(): let plain CoAP through the security layer. Requests and replies in the clear
// are then processed as they come (sealed ones are still opened, marked ones still sealed). For
// tests and tools that speak plain CoAP; the agent never sets it, so its device API answers a
// request in the clear with 4.01 Session-Not-Found (coap/security/coap_security.h).
constexpr int COAP_ALLOW_CLEAR = 2;
// Retransmission of a confirmable message: first wait, the wait after a failed try, and the number
// of transmissions (a multicast CON is sent once). The interval has no random factor and does
// not grow.
constexpr int64_t COAP_RETRANS_INTERVAL_MS = 1000;
constexpr int64_t COAP_RETRANS_RETRY_MS = 500;
constexpr uint8_t COAP_RETRANS_MAX_TRIES = 6;
constexpr uint8_t COAP_RETRANS_MAX_TRIES_MULTICAST = 1;
// How late expiry (cached replies, sessions, transfers) may run: expiry deadlines are rounded up
// to a multiple of this on the monotonic clock, so that a busy endpoint whose cached replies
// expire one by one wakes its timer at most ten times a second for them. Retransmissions are
// due exactly.
constexpr int64_t COAP_EXPIRY_SLACK_MS = 100;
// Method mask bits of Coap_AddRes: bit n accepts method code n.
constexpr int COAP_METHOD_GET = 1 << COAP_CODE_GET;        // 0x02
constexpr int COAP_METHOD_POST = 1 << COAP_CODE_POST;      // 0x04
constexpr int COAP_METHOD_PUT = 1 << COAP_CODE_PUT;        // 0x08
constexpr int COAP_METHOD_DELETE = 1 << COAP_CODE_DELETE;  // 0x10

// ---------------------------------------------------------------------------------------------
// Error record
// ---------------------------------------------------------------------------------------------

// What a failing layer reports: the endpoint logs "[where] text" at ERROR, at most one line per
// `where` a second (Coap_LogLimited, coap/endpoint/coap_peerlog.h), since a peer decides how often
// a receive layer fails.
struct CoapErr {
  int32_t code;    // -1: no error; else usually the errno of the failure
  char where[50];  // tag of the function that failed, at most 49 characters
  char text[100];  // printf-formatted message, cut to 99 characters
};

// code = -1, text empty, where = tag (cut to 49 characters). NULL err: nothing; NULL tag: where
// stays empty.
void CoapErr_Init(CoapErr* err, const char* tag);
// Stores code and the formatted text. When the text ends in ':' a blank and the strerror text of
// the errno in force at the call are appended ("Coap_Send:" becomes "Coap_Send: Bad file
// descriptor"). Nothing happens for a NULL err, a NULL or an empty format.
void CoapErr_Set(CoapErr* err, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

// A resource: requests for `path` whose method bit is in `methodMask` go to `handler`.
struct CoapResource {
  const char* path;  // the caller's text, not copied: it must outlive the endpoint
  CoapResourceHandler handler;
  void* arg;  // handed to the handler unchanged
  CoapResource* next;
  int methodMask;  // bit n: method code n (only bits 1..4 are ever tested)
};

// One row of a layer table.
//
// handler (coap, sock, msg, reserved = 0, err) answers one of CoapLayerResult. init runs when the
// endpoint is created (negative: failure, err filled), deinit when it is freed (also for rows
// whose init never ran, so it must cope with state that was never made). A row whose name or
// handler is NULL is skipped when the chain runs, as a pass-through; every layer of this program
// is built in, so no row of the tables below is.
enum CoapLayerResult {
  COAP_LAYER_PASS = 0,   // go on with the next row
  COAP_LAYER_TAKEN = 1,  // the layer took the message over: stop, no error
  COAP_LAYER_ERROR = 2,  // stop; err tells why
};
using CoapLayerHandler = int (*)(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                                 CoapErr* err);
using CoapLayerInit = int (*)(struct Coap* coap, CoapErr* err);
using CoapLayerDeinit = void (*)(struct Coap* coap);
struct CoapLayer {
  const char* name;
  CoapLayerHandler handler;
  CoapLayerInit init;
  CoapLayerDeinit deinit;
};

// The receive chain, in order: "log", "cac" (reply cache), "sec" (security), "log", "bl1",
// "bl2" (block transfer), "req" (pings, resource dispatch, 4.04), "res" (matching replies).
// The send chain, in order: "bl1", "bl2", "log", "sec".
// So a datagram is looked up in the reply cache before it is opened, opened before its blocks
// are joined, and dispatched or matched only when whole; a message to be sent is cut into blocks
// before each block is sealed (coap/endpoint/coap_layers.cpp).
extern const CoapLayer Coap_RecvLayers[];
extern const size_t Coap_RecvLayerCount;
extern const CoapLayer Coap_SendLayers[];
extern const size_t Coap_SendLayerCount;

// One confirmable message waiting for its reply.
struct RetransEntry {
  int socket;                   // the socket that Coap_Send was given
  struct CoAPMessage* message;  // the queue's own clone: payload, response handler, loss callback
  Timespec deadline;            // monotonic: when the next transmission is due
  uint8_t tries;                // transmissions counted so far
  uint8_t maxTries;
  RetransEntry* prev;
  RetransEntry* next;
};

// The endpoint's retransmission queue, in order of first transmission.
struct RetransQueue {
  RetransEntry* head;
  RetransEntry* tail;
  size_t count;
};

// A response handler waiting for its one call (see "Waiting response handlers").
struct CoapOnceEntry {
  uint32_t serial;              // the key; also the argument that the queued copies carry
  CoapResponseHandler handler;  // the caller's handler and argument
  void* arg;
  int sock;             // the socket of the first Coap_Send (for a status-1 call)
  uint32_t holds;       // copies of the request kept by the layers
  CoapOnceEntry* next;  // link of the list of handlers due a status-1 call
};

struct CoapOnceTable {
  HashTable* live;         // serial -> CoapOnceEntry*; integer keys
  CoapOnceEntry* dueHead;  // handlers whose request died, waiting for their status-1 call
  CoapOnceEntry* dueTail;
  uint32_t nextSerial;  // never 0
};

// Runs when work is scheduled earlier than the deadline last reported (see Coap_SetWakeHook).
using CoapWakeHook = void (*)(void* arg);
// What Coap_Send does once its arguments are checked: the endpoint's send path (the send layers,
// the reply cache, the wire, the retransmission queue).
using CoapSendPath = int (*)(struct Coap* coap, int sock, struct CoAPMessage* msg);

// The endpoint. Fields up to `resources` are the endpoint's identity; the rest is the state the
// layers keep between calls. All of it is guarded by the caller's serialisation (the CoAP mutex).
struct Coap {
  SlidingWindowPool* transferPool;      // block transfers; its copies are CoapOnce holders
  uint8_t secret[COAP_SECRET_SIZE];     // static X25519 secret of the security layer
  uint8_t publicKey[COAP_SECRET_SIZE];  // crypto_scalarmult_curve25519_base(secret)
  CoapResource* resources;              // newest first
  RetransQueue retrans;                 // confirmable messages waiting for their reply
  MsgCache* cache;                      // replies sent in the last 20 s ("cac" layer)
  CoapOnceTable once;                   // response handlers waiting for their one call
  SecLayerState* security;              // sessions of the security layer ("sec")
  int depth;                            // nesting of Coap_Send / Coap_Recv / Coap_Tick calls
  // The earliest deadline a sleeping driver may know of: set by Coap_NextDeadline, lowered by
  // every earlier note (which runs the wake hook). {max}: nothing is scheduled.
  Timespec knownDeadline;
  CoapWakeHook wakeHook;  // NULL: nobody sleeps on the deadlines
  void* wakeArg;
  // Set by Coap() as it makes the record, never changed. The layers call Coap_Send and the send
  // path runs the layers: through this pointer, the file of neither calls the other's.
  CoapSendPath sendPath;
};

// Counters for Coap_GetStats.
struct CoapStats {
  uint32_t cacheEntries;      // replies now held by the reply cache
  uint32_t cacheHits;         // cache look-ups that found a reply
  uint32_t cacheStored;       // replies stored
  uint32_t cacheFull;         // replies not stored because the cache held 64
  uint32_t sessions;          // security sessions now held
  uint32_t sessionsCreated;   // security sessions created
  uint32_t transfers;         // block transfers now in the endpoint's pool
  uint32_t transfersCreated;  // block transfers added since the endpoint was created
  uint32_t transfersExpired;  // block transfers removed by expiry
};

// ---------------------------------------------------------------------------------------------
// The endpoint
// ---------------------------------------------------------------------------------------------

// Creates the endpoint. secretKey (keyLen must then be 32) becomes the X25519 secret; NULL draws
// one at random. flags COAP_SERVE_WELL_KNOWN_CORE serves "/.well-known/core". Seeds the
// process-wide message-id counter. NULL with errno when the key length is wrong (EINVAL), memory
// runs out, or a layer fails to start (logged at ERROR).
struct Coap* Coap(const uint8_t* secretKey, size_t keyLen, int flags);

// Destroys the endpoint (NULL is ignored): the layers stop (the reply cache goes), the queued
// messages are freed, every response handler still waiting gets its status-1 call (with this
// endpoint, which it must not use any more), the resources are freed (not their path texts) and
// the secret is wiped.
void Coap_Free(struct Coap* coap);

// Puts a resource at the head of the list (so it hides an older one with the same path). The
// path text must outlive the endpoint. EINVAL for a NULL coap, path or handler or a mask of 0.
int Coap_AddRes(struct Coap* coap, const char* path, int methodMask, CoapResourceHandler handler,
                void* arg);
// Looks up the first resource whose path equals `path` byte for byte. When its mask has the bit
// of `method` (1..4), *handler (and *arg when arg is not NULL) are set; *handler is NULL
// otherwise. EINVAL for a NULL coap, path or handler or a method outside 1..4; ENOENT when no
// resource has the path or the first one that has it lacks the method bit.
int Coap_FindRes(struct Coap* coap, const char* path, int method, CoapResourceHandler* handler,
                 void** arg);
// Unlinks and frees the first resource with the path. EINVAL for NULL, ENOENT when none has it.
int Coap_DelRes(struct Coap* coap, const char* path);

// Reads one datagram from the socket, waiting as the socket is set up (blocking up to its
// receive time-out, or not at all for a non-blocking socket), and runs it through the receive
// layers. -1 with errno when nothing could be read (EAGAIN / EWOULDBLOCK on time-out), when the
// datagram is longer than 1500 bytes (EMSGSIZE; it is not processed) or cannot be parsed
// (EBADMSG); 0 otherwise, also when a layer reported an error (that is logged).
int Coap_Recv(struct Coap* coap, int sock);
// The same, but never waits: -1 with EAGAIN (or EWOULDBLOCK) when no datagram is ready. This is
// the call to make under the CoAP mutex after waiting for readability outside it.
int Coap_TryRecv(struct Coap* coap, int sock);
// Runs a datagram that the caller has read itself (from = its sender) through the receive
// layers, as Coap_Recv does after reading. Replies go out on sock.
int Coap_RecvDatagram(struct Coap* coap, int sock, const uint8_t* data, size_t length,
                      const SockAddr* from);

// Sends the message to its peer address through the send layers; a CON is then retransmitted
// until its reply arrives. The caller keeps its message and frees it after the call, whatever the
// result. EINVAL for a NULL coap or msg; ENODATA when the message has no peer address; EBADF when
// a send layer failed; -1 with the system's errno when the datagram cannot be sent or queued.
// ACK and RST messages other than 4.01 are kept in the reply cache for 20 s.
int Coap_Send(struct Coap* coap, int sock, struct CoAPMessage* msg);
// Serialises the message and sends it to its peer address: no layers, no cache, no queue.
int Coap_SendRaw(struct Coap* coap, int sock, struct CoAPMessage* msg);

// Names the socket this endpoint serves on (-1: none). Every other socket is then one from which
// it talks to peers as a client, and takes no hello from a peer it talks to as a client (see
// coap/security/coap_security.h). With none named, every socket takes hellos as a server socket.
// EINVAL for a NULL coap.
int Coap_SetServerSocket(struct Coap* coap, int sock);

// Zeroes *out and fills it. EINVAL for a NULL argument.
int Coap_GetStats(struct Coap* coap, CoapStats* out);

// The periodic work, in this order: retransmissions and their time-outs, expiry of cached
// replies, of security sessions and of the messages kept in them, expiry of block transfers.
// Reads the clock once. Calling it early does no harm (nothing is due); calling it late delays
// what fell due meanwhile. NULL is ignored.
void Coap_Tick(struct Coap* coap);

// ---------------------------------------------------------------------------------------------
// Deadlines: sleeping until there is work
// ---------------------------------------------------------------------------------------------

// The earliest moment at which Coap_Tick has work to do, in *out (monotonic clock): the earliest
// retransmission or time-out of a queued confirmable message, exactly; the earliest expiry of a
// cached reply, a session, a message kept in a session or a block transfer, rounded up to
// COAP_EXPIRY_SLACK_MS. false (and *out = {max}) when nothing is scheduled: an idle endpoint can
// sleep until a datagram comes or a call schedules work. The answer becomes the deadline that the
// wake hook compares new work with. EINVAL-free: NULL coap answers false.
bool Coap_NextDeadline(struct Coap* coap, Timespec* out);
// Milliseconds to sleep before the next Coap_Tick: -1 when nothing is scheduled, else at least 1,
// and enough that the work is due when the time is up (deadlines count as passed one millisecond
// after them). Capped at INT32_MAX.
int Coap_WaitTimeoutMs(struct Coap* coap);
// Installs (or, with NULL, removes) the hook that runs when a call schedules work earlier than
// the deadline last reported. It runs on the calling thread under the caller's serialisation
// (the CoAP mutex), so it must only signal: never block, never call into the endpoint.
void Coap_SetWakeHook(struct Coap* coap, CoapWakeHook hook, void* arg);
// Whether a wake hook is installed: someone sleeps on the deadlines and ticks the endpoint. NULL
// coap answers false.
bool Coap_HasWakeHook(const struct Coap* coap);
// A layer scheduled work for `deadline` (exact). Runs the wake hook when that is earlier than
// the deadline last reported, and from then on compares with it. NULL arguments are ignored.
void Coap_NoteDeadline(struct Coap* coap, const Timespec* deadline);
// The same for an expiry, which may run up to COAP_EXPIRY_SLACK_MS late.
void Coap_NoteExpiry(struct Coap* coap, const Timespec* deadline);
// An expiry deadline as Coap_NextDeadline counts it: rounded up to COAP_EXPIRY_SLACK_MS.
Timespec Coap_ExpiryDeadline(const Timespec* deadline);

// ---------------------------------------------------------------------------------------------
// Layers
// ---------------------------------------------------------------------------------------------

// Runs the init of every receive row, then every send row, in table order. The first negative
// result stops it: Coap_DeinitLayers runs and that result is returned (err filled by the layer).
int Coap_InitLayers(struct Coap* coap, CoapErr* err);
// Runs the deinit of every receive row, then every send row.
void Coap_DeinitLayers(struct Coap* coap);
// Run the chains: each row's handler in table order until one answers other than
// COAP_LAYER_PASS, which is returned; COAP_LAYER_PASS when all passed. NULL coap or msg: 2.
int Coap_RunRecvLayers(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                       CoapErr* err);
int Coap_RunSendLayers(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                       CoapErr* err);

// "log" rows: placeholders that pass every message on.
int LogLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                       CoapErr* err);
int LogLayer_OnSend(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                    CoapErr* err);

// "req": answers a ping (empty CON) with an RST of the same id and token; dispatches a request
// (code 1..4) to its resource with a pre-built ACK response (request's id, token and peer; copies
// of options 3004, 2111, 27, 3001 and 3002) and sends that response when the handler answers 0;
// answers 4.04 when no resource takes the path and method. The response is an ACK also for a
// NON request. Anything else passes on. Where-tag "ReqLayer_OnReceive". A handler that throws is
// taken as one that answers 5.00 without a payload: the exception is logged as ERROR
// "[ReqLayer_OnReceive] resource handler threw: <text>" (Coap_LogLimited) and goes no further.
int ReqLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                       CoapErr* err);

// "res": matches an ACK or RST to the queued request with the same message id, the same token and
// the same peer (an IPv4-mapped address equals its IPv4 form), hands it to the request's response
// handler (unless the request is flagged COAP_FLAG_INTERNAL) and ends its retransmission.
// A request to an IPv4 multicast group takes replies from any IPv4 peer (the members answer from
// their own addresses) and stays queued until its one transmission times out; only its first
// reply reaches the handler. Unmatched replies, and CON and NON messages that reach this last
// row, are dropped.
int ResLayer_OnReceive(struct Coap* coap, int sock, struct CoAPMessage* msg, int reserved,
                       CoapErr* err);

// The "/.well-known/core" resource (served with COAP_SERVE_WELL_KNOWN_CORE): 2.05 with
// Content-Format 40 and "<path>" of every other resource, newest first, separated by ",".
int WellKnownCore_Handler(struct Coap* coap, int sock, struct CoAPMessage* request,
                          struct CoAPMessage* response, void* arg);

// ---------------------------------------------------------------------------------------------
// Retransmission queue
// ---------------------------------------------------------------------------------------------
// Entries are told apart by message id, token and peer (SockAddr_SamePeer; any peer for a request
// to a multicast group).

// Queues a clone of the sent CON (payload, handler, loss callback): tries 1, due in 1000 ms, at
// most 6 transmissions (1 to a multicast peer). An entry for the same id, token and peer already
// queued: 0 and nothing added (the path of every retransmission). A clone that still carries the
// caller's own response handler is registered with CoapOnce here, so the handler runs once. -1
// with errno when the clone, its registration or the entry cannot be made.
int RetransQueue_Add(struct Coap* coap, int sock, const struct CoAPMessage* msg);
// Acts on every entry whose time has come, in queue order: when its transmissions have run out,
// its response handler gets status 1 and the entry goes; else the loss callback runs (a negative
// result skips this transmission and retries in 500 ms; the turn counts) and the clone is sent
// again with Coap_Send (next try in 1000 ms, or 500 ms when the send failed).
void RetransQueue_Tick(struct Coap* coap);
// The same, with `now` (monotonic) as the time of the tick.
void RetransQueue_TickAt(struct Coap* coap, const Timespec* now);
// The earliest deadline of a queued entry in *out; false when the queue is empty.
bool RetransQueue_NextDeadline(const struct Coap* coap, Timespec* out);
// The queued clone with msg's id and token (and msg's peer, when msg has one); NULL with ENOENT
// (EINVAL for NULL arguments). The clone stays the queue's.
struct CoAPMessage* RetransQueue_Find(struct Coap* coap, const struct CoAPMessage* msg);
// Unlinks and frees the first such entry without calling its handler (the request's handler is
// still owed its call by whoever else keeps the request; see CoapOnce). -1 with ENOENT.
int RetransQueue_Remove(struct Coap* coap, const struct CoAPMessage* msg);
// Number of queued entries.
size_t RetransQueue_Count(const struct Coap* coap);
// Frees every entry, calling no handler directly (handlers left without any holder then get their
// status-1 call when the current endpoint call ends).
void RetransQueue_Free(struct Coap* coap);

// ---------------------------------------------------------------------------------------------
// Waiting response handlers: the at-most-once call (CoapOnce)
// ---------------------------------------------------------------------------------------------
// When Coap_Send first meets a message whose response handler is the caller's own, it registers
// handler and argument under a new serial and sends (and queues) a copy whose handler is
// CoapOnce_Call and whose argument is that serial. Every copy the layers make of the request
// (retransmission entries, security layer's waiting messages and handshake hello, Block1 blocks,
// the request kept by a Block2 transfer) carries the serial, not the caller's argument.
//
// CoapOnce_Call looks the serial up and removes it before calling the caller's handler, so
// whichever copy is answered (or times out) first wins and every later call is a no-op.
//
// Exactly once: each component that keeps a copy of a request beyond the current call tells the
// register with CoapOnce_Hold when it takes the copy and CoapOnce_Release when it frees it. When
// the last holder lets go and the handler has not been called, the request has died without a
// reply: the handler is called with status 1 (and a NULL response) once the outermost
// Coap_Send / Coap_Recv / Coap_Tick call returns to the caller - never in the middle of a walk
// over the layer's structures. A handler whose message Coap_Send refused (-1) is forgotten.
// An exception out of a response handler never leaves the register: it is logged as ERROR
// "[CoapOnce_Call] response handler threw: <text>" (Coap_LogLimited) and the call counts as made.

// The response handler of every registered copy. arg is the serial.
void CoapOnce_Call(struct Coap* coap, int sock, int status, struct CoAPMessage* response,
                   void* arg);
// Registers the message's handler when it is set and is not CoapOnce_Call already: the message's
// handler and argument become CoapOnce_Call and the serial. Answers the serial, 0 when there was
// nothing to register, -1 with ENOMEM.
int64_t CoapOnce_Register(struct Coap* coap, struct CoAPMessage* msg, int sock);
// A component keeps (Hold) or frees (Release) a copy of a registered request. Messages whose
// handler is not CoapOnce_Call, and serials already called, are ignored.
void CoapOnce_Hold(struct Coap* coap, const struct CoAPMessage* msg);
void CoapOnce_Release(struct Coap* coap, const struct CoAPMessage* msg);
// Forgets the message's handler without calling it (the request was refused).
void CoapOnce_Cancel(struct Coap* coap, const struct CoAPMessage* msg);
// The caller's handler and argument registered under the message's serial; false when the
// message carries no serial that is still waiting.
bool CoapOnce_Lookup(const struct Coap* coap, const struct CoAPMessage* msg,
                     CoapResponseHandler* handler, void** arg);
// Whether the message's handler is still owed its call.
bool CoapOnce_IsWaiting(const struct Coap* coap, const struct CoAPMessage* msg);
// Number of handlers still owed their call (including those due a status-1 call).
uint32_t CoapOnce_Count(const struct Coap* coap);
// Makes the status-1 calls that are due. The endpoint runs this when its outermost call ends.
void CoapOnce_RunDue(struct Coap* coap);
// Makes every handler still waiting due (Coap_Free: the endpoint goes, its requests with it).
void CoapOnce_AbandonAll(struct Coap* coap);
