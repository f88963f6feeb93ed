// The process-wide CoAP mutex.
//
// The CoAP layer (coap/coap.h) has no lock of its own: every call that drives the endpoint
// (Coap_Send, Coap_Recv, Coap_TryRecv, Coap_Tick) is made with this mutex held, by the device
// agent's server and timer threads, the node client and the alive loop. Resource and response
// handlers run inside those calls, so they run with the mutex held and must never wait for
// anything that needs it (a node reply, another thread's Coap_Send).
//
// What may be done outside it: creating, filling, reading and freeing messages that the caller
// owns, and waiting for a socket to become readable (platform::udpWaitReadable) before taking the
// mutex to receive.
//
// Lock order: the CoAP mutex before the node client's and the alive loop's socket mutexes. It is
// not recursive.
#pragma once

#include <mutex>

namespace infrastructure::coap {

// The one mutex of the process, created on first use. Never destroyed before the process ends
// (threads that still hold it at exit must not find it gone).
std::mutex& coapMutex();

}  // namespace infrastructure::coap
