// The device API: the five CoAP resources that owners and the node call on the device.
//
//   "/info"          GET   {"address", "publicKey"}: the contract address and the device key
//   "/cmd"           POST  an owner's signed, encrypted shell command; answers the signed reply
//   "/sync"          POST  the node's synchronisation signal; pins the node's key the first time
//   "/sign"          POST  signs data for an owner with the device key
//   "/charge-nudge"  POST  the node's tariff and paid-until time, cached for the charge loop
//
// Every handler reads the request payload as text, decides, sets the response code and (when
// not empty) the payload, and returns 0 so that the CoAP layer sends the response. Rejections
// are answers with a code and a short text; nothing is written to the device state on a
// rejection. Success bodies are compact JSON with sorted members, except "/sign" (128 hex
// characters of the signature) and "/charge-nudge" ("{}", code 2.04).
//
// Who calls them:
//   - the device's CoAP server, through the resources that registerHandlers adds: the handler
//     runs on the server's receive thread inside Coap_TryRecv, with the CoAP mutex held;
//   - the relay loop, for requests that the node keeps for the device: it calls the same
//     functions on its own thread without the CoAP mutex, with no endpoint, socket -1, its own
//     request and a response preset to 2.05.
// No handler uses the endpoint, the socket or the handler argument, except the server's "/cmd",
// "/sync" and "/charge-nudge" resources (the *Deferred handlers), which hand the slow part (the
// command, the write of the contract file) to a worker thread (below).
//
// A shell command never holds up the endpoint. Through the server, "/cmd" makes every check
// (lock, parsing, fields, signature, owner, receiver, replay guard) at once on the receive
// thread and answers a refusal at once. An accepted command is handed to a worker thread of its
// own (agent/api/command_workers.h) together with a copy of the pre-built response, and the handler
// returns without sending anything. The worker decrypts, runs the command and encrypts its
// output without any lock, fills the response with the signed reply, and sends it under the
// CoAP mutex: the reply is the ordinary piggybacked ACK (2.05 with the reply record, or 5.00
// "command.Execute: ..."), only later. Meanwhile the receive thread, the timer and every other
// user of the endpoint go on. A repeat of a request whose command is still running (a client's
// retransmission: same peer, message id and token) is dropped silently, so it neither runs the
// command twice nor draws a "replayed or stale command" refusal before the real reply; once the
// reply is sent, the endpoint's reply cache answers further repeats. At most
// CommandWorkers::kMaxRunning commands run at once; one more is answered 5.03 "too many commands
// running" before the replay guard records it, so the owner may send it again. The relay calls
// execCmd, which runs the command on the relay's own thread (it holds no CoAP mutex).
//
// No command runs twice, across restarts either: before an accepted command runs, the worker
// (or the relay's thread) waits until the replay guard's record file holds it on stable storage
// (application::CommandReplayGuard::makeDurable), never under the CoAP mutex. When that write
// fails the command does not run: the answer is 5.00 "command.Execute: cannot record the
// command", the request stays refused, and the reason is logged as ERROR. After a restart a
// repeat of a command accepted before is refused 4.01 "replayed or stale command" (its reply
// was not kept).
//
// Node authority ("/sync", "/charge-nudge"): the body carries the device's own "address", the
// node's "nodePubKey" (hex) and "signature", the node's Ed25519 signature (base64) of the UTC
// minute stamp "%Y-%m-%d %H:%M" of the current or the previous minute. A successful registration
// opens a pin window (`nodePinWindowUntil`) and clears the pinned key; within it the first
// "/sync" pins the key it carries, which also needs an owner's signature ("oapk" key, "oas"
// signature) of the node-pin digest. Afterwards both resources accept only the pinned key.
// Both refuse "wrong device address" while the device has no address. Since the node signs only
// the minute stamp, an accepted body is remembered while its stamp lasts
// (application::NodeSignalReplayGuard): the same body again, from wherever it comes, is refused
// 4.01 "replayed request" and changes nothing (5.03 "too many node signals" when the guard is
// full of live bodies).
//
// Numbers in bodies ("ts", the tariff's numbers, "paidUntil") must be whole and fit their field;
// anything else is refused with 4.00, never cast.
//
// Locks, in the order they may be taken: the CoAP mutex (held around every handler that the
// server runs), then each of: FileDeviceState::stateMutex (shared inside snapshots and isOwner,
// exclusive for the in-memory changes of "/sync" and "/charge-nudge", never across a write of the
// file), the replay guards' mutexes (CommandReplayGuard, NodeSignalReplayGuard) and the workers'
// mutex (CommandWorkers). These last ones are leaves: none is held while another lock is taken.
// No file is written and no command waited for while the CoAP mutex is held: the writes and the
// commands run on worker threads, which take the CoAP mutex only to send their answers. The
// state-proof pull that "/sync" asks for is only requested here (application::StateProofPullRequest):
// the node request it needs must not run under the CoAP mutex.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "coap/wire/coap_message.h"
#include "foundation/device_state.h"

namespace deviceapi {

// Adds the five resources to the endpoint: "/info" (GET) and "/cmd", "/sync", "/sign",
// "/charge-nudge" (POST), each with a null argument, "/cmd" served by execCmdDeferred. Then logs
// INFO "deviceapi: registered /info /cmd /sync /sign /charge-nudge". Other methods and paths
// are answered 4.04 by the CoAP layer. Call before the first datagram is received. Throws
// std::runtime_error "deviceapi::registerHandlers: Coap_AddRes failed for <path>" when a
// resource cannot be added.
void registerHandlers(struct Coap* coap);

// The handlers (CoapResourceHandler). All return 0. Anyone who reaches the device decides how
// often they run, so their log lines above DEBUG ("deviceapi::execCmd: build: %s",
// "deviceapi::sign: decrypt: %s", "deviceapi::sign: base64 decode: %s",
// "deviceapi::charge-nudge: cached tariff (period=%u) paidUntil=%lld") are written with
// logLimited: at most one of each a second, the next one counting those left out. Their DEBUG
// lines (written only while `debug` is set) are limited the same way (logDebugLimited).
int getInfo(struct Coap* coap, int sock, struct CoAPMessage* request, struct CoAPMessage* response, void* arg);
// Checks, runs and answers the command on the calling thread (the relay's path).
int execCmd(struct Coap* coap, int sock, struct CoAPMessage* request, struct CoAPMessage* response, void* arg);
int sync(struct Coap* coap, int sock, struct CoAPMessage* request, struct CoAPMessage* response, void* arg);
int sign(struct Coap* coap, int sock, struct CoAPMessage* request, struct CoAPMessage* response, void* arg);
int chargeNudge(struct Coap* coap, int sock, struct CoAPMessage* request, struct CoAPMessage* response,
                void* arg);

// The server's "/cmd": the checks of execCmd at once, then the command on a worker thread that
// sends the reply through `coap` and `sock` when it ends (see above). Returns 0 when it answered
// at once (a refusal), 1 when the reply follows from the worker or the request is a repeat of a
// command still running. Needs a real endpoint and socket.
int execCmdDeferred(struct Coap* coap, int sock, struct CoAPMessage* request, struct CoAPMessage* response,
                    void* arg);

// The server's "/sync" and "/charge-nudge": the checks and the change of the record in memory at
// once, then the write of the contract file (two flushes to stable storage) and the answer on a
// worker thread (CommandWorkers), outside the CoAP mutex. The answer leaves only once the record
// is on stable storage (5.00 with the error when the write fails); a retransmission meanwhile is
// dropped. A place among the workers is taken before anything changes: without one the request
// is answered 5.03 "too many requests running". Returns like execCmdDeferred.
int syncDeferred(struct Coap* coap, int sock, struct CoAPMessage* request, struct CoAPMessage* response,
                 void* arg);
int chargeNudgeDeferred(struct Coap* coap, int sock, struct CoAPMessage* request,
                        struct CoAPMessage* response, void* arg);

// The request's payload as text; "" when it has none.
std::string payloadText(const struct CoAPMessage* request);

// Sets the response code and, only when `body` is not empty, the payload.
void respond(struct CoAPMessage* response, uint8_t code, const std::string& body);

// The UTC minute stamp "%Y-%m-%d %H:%M" of `unixTime` (16 characters); "" when the time cannot
// be converted.
std::string minuteStamp(int64_t unixTime);

// Whether `signatureBase64` is the Ed25519 signature by `nodeKeyHex` of the minute stamp of
// `unixTime` (its raw bytes, not hashed). False for undecodable input, never an exception.
bool verifyMinuteStamp(const std::string& nodeKeyHex, const std::string& signatureBase64,
                       int64_t unixTime);

// The change of an accepted "/sync" in memory (FileDeviceState::changeInMemory): stores
// `nodePubKey` as the pinned key when none is pinned. Returns false, changing nothing, when the
// record no longer matches `checked`, the snapshot on which the request was checked: another key
// was pinned meanwhile, or `regEpoch` or `nodePinWindowUntil` moved (a registration ran). True
// also when the key was pinned already: the record is then written all the same.
bool applyNodePin(const std::string& nodePubKey, const DeviceState& checked);

// applyNodePin, then FileDeviceState::commit (also when nothing changed). Throws what commit
// throws; the key then stays stored in memory.
bool commitNodePin(const std::string& nodePubKey, const DeviceState& checked);

// The node-pin digest that an owner signs to authorise a first pin: SHA-256 of
// "corvane-node-pin" NUL address NUL nodePubKey NUL regEpoch (8 bytes, big-endian).
std::array<uint8_t, 32> nodePinDigest(const std::string& address, const std::string& nodePubKey,
                                      uint64_t regEpoch);

// The digest that an owner signs for "/sign": SHA-256 of "corvane-sign" NUL address NUL b NUL
// decimal ts NUL uuid.
std::array<uint8_t, 32> signRequestDigest(const std::string& address, const std::string& box,
                                          int64_t ts, const std::string& uuid);

}  // namespace deviceapi
