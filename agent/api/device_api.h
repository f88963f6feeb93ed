// The device API: the five resources that owners and the node call on the device, and the one
// route table that both of its transports serve.
//
//   "/info"          GET   {"address", "publicKey"}: the contract address and the device key
//                          (agent/api/info_resource.h)
//   "/cmd"           POST  an owner's signed, encrypted shell command; answers the signed reply
//                          (agent/api/command_resource.h)
//   "/sync"          POST  the node's synchronisation signal; pins the node's key the first time
//                          (agent/api/node_signals.h)
//   "/sign"          POST  signs data for an owner with the device key (agent/api/sign_resource.h)
//   "/charge-nudge"  POST  the node's tariff and paid-until time, cached for the charge loop
//                          (agent/api/node_signals.h)
//
// A resource is a request/reply core (agent/api/request_reply.h): it reads the request body as
// text, decides, and sets the reply's code and (when not empty) its payload. Rejections are
// answers with a code and a short text; nothing is written to the device state on a rejection.
// Success bodies are compact JSON with sorted members, except "/sign" (128 hex characters of the
// signature) and "/charge-nudge" ("{}", code 2.04). Numbers in bodies ("ts", the tariff's
// numbers, "paidUntil") must be whole and fit their field; anything else is refused with 4.00,
// never cast.
//
// Who calls them, both through routes():
//   - the device's CoAP server: registerHandlers (agent/api/server_resources.h) adds one resource
//     a route; its handlers run on the server's receive thread inside Coap_TryRecv, with the CoAP
//     mutex held, read the request message, call the core and write the response message. The
//     slow part of "/cmd" (the command) and of "/sync" and "/charge-nudge" (the write of the
//     contract file) runs on a worker thread (agent/api/command_workers.h), which sends the
//     answer when it is ready;
//   - the relay loop (agent/loops/relay_loop.h), for requests that the node keeps for the device:
//     it calls Route::answer with the item's body on its own thread without the CoAP mutex, and
//     posts the reply's code and payload. No CoAP message is made for a relayed request.
// Both make the same checks in the same order and answer them with the same codes and texts; the
// server alone adds the answers of its workers (5.03 when too many run,
// agent/api/server_resources.h).
//
// Anyone who reaches the device decides how often the resources run, so their log lines above
// DEBUG ("deviceapi::execCmd: build: %s", "deviceapi::sign: decrypt: %s", "deviceapi::sign:
// base64 decode: %s", "deviceapi::charge-nudge: cached tariff (period=%u) paidUntil=%lld") are
// written with logLimited: at most one of each a second, the next one counting those left out.
// Their DEBUG lines (written only while `debug` is set) are limited the same way
// (logDebugLimited).
//
// Locks, in the order they may be taken: the CoAP mutex (held around every handler that the
// server runs), then each of: FileDeviceState::stateMutex (shared inside snapshots and isOwner,
// exclusive for the in-memory changes of "/sync" and "/charge-nudge", never across a write of the
// file), the replay guards' mutexes (CommandReplayGuard, NodeSignalReplayGuard) and the workers'
// mutex (CommandWorkers). These last ones are leaves: none is held while another lock is taken.
// No file is written and no command waited for while the CoAP mutex is held: the server's writes
// and commands run on worker threads, which take the CoAP mutex only to send their answers, and
// the relay's on the relay's thread, which does not take it. The state-proof pull that "/sync"
// asks for is only requested (application::StateProofPullRequest): the node request it needs must
// not run under the CoAP mutex.
#pragma once

#include <cstdint>
#include <span>

#include "agent/api/request_reply.h"

namespace deviceapi {

// How the server delivers a route's answer (the relay always answers at once).
enum class Delivery {
  AtOnce,           // on the receive thread: "/info", "/sign"
  CommandOnWorker,  // the checks at once, the command on a worker thread: "/cmd"
  WriteOnWorker,    // the checks and the change in memory at once, the write on a worker thread
};

// One resource: where it is found and the core that answers it.
struct Route {
  const char* path = nullptr;  // with its '/'; a literal, since the endpoint keeps the pointer
  uint8_t method = kPost;      // the one request code it takes; others are answered 4.04
  Handler answer = nullptr;    // the whole exchange on the calling thread
  Delivery delivery = Delivery::AtOnce;
  // WriteOnWorker: the part of `answer` before its write, handing the write back.
  FinishStep (*prepare)(const Request& request, Reply* reply) = nullptr;
};
using Routes = std::span<const Route>;

// The five resources above, in that order. Static: it lives as long as the process.
Routes routes();

}  // namespace deviceapi
