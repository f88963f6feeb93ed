// The alive loop: keeps a registered device present on its node.
//
// Every `timeout.alive` the device sends its node a sealed GET "/l" with "a=" its contract
// address and, once the node has told it the address and port under which it sees the device
// (the observed address, the payload of an alive reply), "sig=" the device's signature over the
// contract address followed directly by that observed address. Three alive messages in a row
// that go undelivered end runAliveLoop, and the main loop registers again.
//
// The alive socket. The loop sends from a UDP socket of its own (not the node client's, though of
// the same kind: a ClientSocket, agent/node/client_socket.h), through the process's one endpoint,
// so that the node's view of the device's address is the address of a socket that stays open
// across cycles and registrations. aliveReceivePump (a thread of its own
// for the life of the process) receives every datagram that arrives on it, so requests that the
// node sends to the observed address reach the device API resources of the endpoint and are
// answered on that socket, like requests on the server socket, except that the endpoint counts
// it among its client sockets (every socket but the one the agent serves on, Coap_SetServerSocket)
// and so takes no hello there from the node it talks to as a client. An exception thrown out of the
// endpoint there is logged as ERROR "AliveLoop: receive pump: unhandled exception: <text>" (at
// most once a second) and the pump goes on. The socket is close-on-exec and,
// for IPv6, IPv6-only (an IPv4 node is reached from an IPv4 socket and answers from the address
// the request went to). It is opened by the first cycle and kept; a failed Coap_Send closes it
// once its last holder (the cycle, the pump while it waits on it) has let go, and the next cycle
// opens a new one; so does a cycle whose node is of the other address family (after the pump has
// let go of the old socket).
//
// Waiting. No thread of this loop polls on a short timer: the pump sleeps until the socket is
// readable (or is to close, or the pump is stopped), or, with no socket, until a cycle opens one;
// a cycle sleeps until its reply has been handled or the reply wait has passed. The reply is read
// by the pump and the request retransmitted by whoever ticks the endpoint (the agent's timer
// thread); the response handler (the shared sendResponseHandler and its ReplyCapture) runs at most
// once (the endpoint's at-most-once register), and hands the reply to the cycle.
//
// The observed address is used only when it is an IP literal with a port ("203.0.113.7:53",
// "[2001:db8::1]:123"; isObservedAddress); any other payload, a host name among them, counts as a
// reply without payload (WARN "AliveLoop: ignoring unusable observed address", limited with
// logLimited since the node decides how often it says so), so the device never signs a name or
// bytes it could not show. A rejected alive (any code but 2.03, 2.04, 2.05) clears it.
//
// Locks: the CoAP mutex around Coap_Send and each receive; the socket mutex for the socket's
// fields (taken inside the CoAP mutex only to mark the socket after a failed send: lock order
// CoAP mutex, then socket mutex); the observed-address mutex only to copy or replace that text,
// never with another lock. Node text is escaped before it reaches a log line.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "agent/loops/loop_stop.h"

struct Coap;

namespace application {

// How long a cycle waits for the node's reply.
inline constexpr std::chrono::seconds kAliveReplyWait{7};
// Undelivered alive messages in a row that send the device back to registration.
inline constexpr int kAliveMaxMisses = 3;

// Runs alive cycles every `interval` (no pause when below 1 s) until kAliveMaxMisses cycles in a
// row are undelivered, then returns; also returns when `stop` is stopped. Logs INFO
// "AliveLoop: starting (interval=<n>s)" and the ERROR lines of each failed cycle. An exception
// while taking the device-state snapshot passes to the caller. `coap` must outlive the call.
void runAliveLoop(struct Coap* coap, std::chrono::seconds interval);
// The same, also returning (INFO "AliveLoop: returning for re-registration: <why>") once
// `registerAgain` answers a reason, looked at before each cycle.
void runAliveLoop(struct Coap* coap, std::chrono::seconds interval,
                  const std::function<const char*()>& registerAgain);
void runAliveLoop(struct Coap* coap, std::chrono::seconds interval,
                  std::chrono::milliseconds replyWait, LoopStop& stop);
void runAliveLoop(struct Coap* coap, std::chrono::seconds interval,
                  std::chrono::milliseconds replyWait, LoopStop& stop,
                  const std::function<const char*()>& registerAgain);

// The body of the alive receive thread: receives every datagram of the alive socket into `coap`
// while the socket is open, sleeps while it is not. Returns only when `stop` is stopped. `coap`
// must outlive the pump.
void aliveReceivePump(struct Coap* coap);
void aliveReceivePump(struct Coap* coap, LoopStop& stop);

// The observed address as the node last reported it; "" when none is known.
std::string observedIpPort();
// Replaces it (tests, and a device that must forget it).
void setObservedIpPort(const std::string& text);

// The alive socket at this moment, -1 when none (diagnostics, tests).
int currentAliveSocket();

}  // namespace application
