// The device API on the CoAP server: the resource handlers that the endpoint calls, one for each
// way of delivering an answer (Delivery, agent/api/device_api.h). Each reads the request message,
// calls the core of its route and writes the core's reply into the response message. The routes
// come from the one table that the relay serves too (deviceapi::routes()).
//
// A shell command never holds up the endpoint. "/cmd" makes every check (lock, parsing, fields,
// signature, owner, receiver, replay guard) at once on the receive thread and answers a refusal
// at once. An accepted command is handed to a worker thread of its own
// (agent/api/command_workers.h) together with a copy of the pre-built response, and the handler
// returns without sending anything. The worker decrypts, runs the command and encrypts its output
// without any lock, fills the response with the signed reply, and sends it under the CoAP mutex:
// the reply is the ordinary piggybacked ACK (2.05 with the reply record, or 5.00
// "command.Execute: ..."), only later. Meanwhile the receive thread, the timer and every other
// user of the endpoint go on. A repeat of a request whose command is still running (a client's
// retransmission: same peer, message id and token) is dropped silently, so it neither runs the
// command twice nor draws a "replayed or stale command" refusal before the real reply; once the
// reply is sent, the endpoint's reply cache answers further repeats. The same command in another
// request while it runs joins it and gets the same reply. At most CommandWorkers::kMaxRunning
// commands run at once; one more is answered 5.03 "too many commands running" before the replay
// guard records it, so the owner may send it again.
//
// "/sync" and "/charge-nudge" make their checks and the change of the record in memory at once,
// then the write of the contract file (two flushes to stable storage) and the answer on a worker
// thread (CommandWorkers), outside the CoAP mutex. The answer leaves only once the record is on
// stable storage (5.00 with the error when the write fails); a retransmission meanwhile is
// dropped. A place among the workers is taken before anything is checked: without one the request
// is answered 5.03 "too many requests running". When no thread can be started the change stays in
// memory and the answer is 5.00 "cannot save the device state now".
#pragma once

#include "coap/wire/coap_message.h"

namespace deviceapi {

// Adds one resource a route of routes() to the endpoint, with the handler of its delivery and the
// route as the handler's argument: "/info" (GET) and "/cmd", "/sync", "/sign", "/charge-nudge"
// (POST). Then logs INFO "deviceapi: registered /info /cmd /sync /sign /charge-nudge". Other
// methods and paths are answered 4.04 by the CoAP layer. Call before the first datagram is
// received. Throws std::runtime_error "deviceapi::registerHandlers: Coap_AddRes failed for
// <path>" when a resource cannot be added.
void registerHandlers(struct Coap* coap);

// The handlers (CoapResourceHandler); `arg` is the route (const deviceapi::Route*) they serve.
//
// Delivery::AtOnce: the core's answer, at once. Returns 0.
int serveAtOnce(struct Coap* coap, int sock, struct CoAPMessage* request,
                struct CoAPMessage* response, void* arg);
// Delivery::CommandOnWorker ("/cmd") and Delivery::WriteOnWorker ("/sync", "/charge-nudge"): the
// checks at once, the rest on a worker thread that sends the reply through `coap` and `sock` when
// it ends (see above). Return 0 when `response` holds the answer for the endpoint to send now: a
// refusal of the checks; for "/cmd" a repeat of a command that has already run, answered 2.05
// with the reply the replay guard kept; 5.03 when too many run; 5.00 when the worker cannot be
// started (no thread, no memory). Return 1 when the endpoint must send nothing: the reply follows
// from a worker (for "/cmd" also the worker of the same command already running for another
// request), or the request is a retransmission of one still running. Need a real endpoint and
// socket for an accepted request.
int serveCommandOnWorker(struct Coap* coap, int sock, struct CoAPMessage* request,
                         struct CoAPMessage* response, void* arg);
int serveWriteOnWorker(struct Coap* coap, int sock, struct CoAPMessage* request,
                       struct CoAPMessage* response, void* arg);

}  // namespace deviceapi
