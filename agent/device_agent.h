// The running device service: its CoAP server, its worker threads and its main loop.
//
// run() creates the process's one CoAP endpoint with the device's identity, registers the
// device API on it (agent/api/device_api.h) and binds the device's UDP port (startServer), starts
// the worker threads and then runs the main loop on the calling thread, for ever.
//
// The server. One UDP socket on the "--port" port: an IPv6 wildcard socket that also takes IPv4
// peers (IPV6_V6ONLY off) when the system has IPv6, else an IPv4 one. The port is never shared:
// no SO_REUSEADDR, so a second agent on the same port fails to start instead of splitting the
// traffic. The socket is close-on-exec, so shell commands never inherit it.
//
// The threads, started in this order and never joined (run never returns):
//   1 serverReceiveLoop: sleeps until the server socket is readable or the server stops, WITHOUT
//     the CoAP mutex, then takes the mutex only to read and process that one datagram
//     (Coap_TryRecv, which never waits) and yields. So no thread ever waits for a datagram while
//     holding the mutex, and node requests of other threads get in between two datagrams.
//     What a device API handler throws is caught by the endpoint (answered 5.00,
//     coap/endpoint/coap.h); anything else thrown out of the endpoint is logged as ERROR
//     "DeviceAgent: receive loop: unhandled exception: <text>" (at most once a second, logLimited)
//     and the loop goes on.
//   2 timerLoop: Coap_Tick under the CoAP mutex, then sleeps until the endpoint's next deadline
//     (Coap_WaitTimeoutMs: a retransmission, an expiry; for ever when nothing is scheduled). A
//     call on any thread that schedules earlier work wakes it through the endpoint's wake hook,
//     and a stop wakes it at once. An idle agent's two server threads therefore do not wake at
//     all; retransmissions and expiry keep their timing (expiry may run up to 100 ms late, as
//     with a periodic tick). An exception out of a tick is logged as ERROR "DeviceAgent: timer:
//     unhandled exception: <text>" (at most once a second) and the loop goes on.
//   3 PairingService::pairingHeartbeat: refreshes heartbeatAt (its own file) every 2 s while
//     the device is unbound, so `corvane setup` sees the service; ends once it is bound.
//   4 application::aliveReceivePump: receives on the alive loop's own socket, so that requests
//     the node sends to the device's observed address reach the device API and are answered
//     there; sleeps while that socket is idle or not open (agent/loops/alive_loop.h).
//   5 application::runRelayLoop: polls the node for relayed device API requests and runs them
//     through the same device API cores as the server, without the CoAP mutex
//     (agent/loops/relay_loop.h).
//   6 application::runStateProofThread (agent/stateproof/state_proof_thread.h): the state-proof
//     floor timer, and the thread that takes the pulls requested by "/sync"
//     (application::StateProofPullRequest); a registration pulls on the main loop.
//   7 runLocalEventChannel (agent/loops/local_event_channel.h) on the settings' socketPath
//     (`events.socketPath`): local events forwarded to the node; ends only on a fatal error.
//   8 application::runScriptCollectorLoop (agent/loops/script_collector.h) with the settings'
//     pollInterval and collectorsDir (`events.pollInterval`, `events.collectorsDir`).
//   9 application::runChargeLoop: once a minute, pays the tariff when the paid period runs low
//     (agent/loops/charge_loop.h).
//
// The main loop runs on the calling thread: an unbound device (no contract address) runs a
// pairing round (agent/node/pairing_service.h) every 2 s; a bound one registers with a node
// (agent/node/registration_service.h), makes the start report after the first registration
// of the process that succeeded (application::EventReporting::sendStart), and then runs the alive
// loop with the settings' alivePause (`timeout.alive`, agent/loops/alive_loop.h), which returns
// after three unanswered alives, so the next pass registers again. A std::exception of a pass is
// logged as ERROR "DeviceAgent: error in main loop: <text>" and followed by a 5 s pause.
//
// Settings: the durations, paths and intervals the agent and its threads use come in the
// ServiceSettings that start-up read and checked before any thread existed
// (agent/service_settings.h); none is read from the configuration once the threads run.
//
// Ownership: the agent owns its endpoint and socket. The endpoint is shared with every other
// user of the process's CoAP layer (startServer hands it to the node client) and is used only under
// infrastructure::coap::coapMutex(). The service never stops it; stopServer exists for tests and
// tools that run a server in-process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "agent/service_settings.h"
#include "platform/wakeup.h"

struct Coap;

namespace interface_layer::cli {

// Opens an unbound UDP socket of the given family (AF_INET6, AF_INET), close-on-exec; -1 with
// errno on failure. platform::udpOpen in the service; tests substitute a failing one.
using UdpSocketOpener = int (*)(int family);

// Binds a UDP server socket on `port` (the text, passed to getaddrinfo as the service):
//  1. looks up the passive AF_INET6 addresses of the port; when that fails, the AF_INET ones;
//     when that fails too, throws std::runtime_error "getaddrinfo: " + the resolver's text;
//  2. tries each address in order: opens a socket of its family (skipping the address when that
//     fails), turns IPV6_V6ONLY off for an IPv6 socket, binds it; the first bound one is kept;
//  3. when no IPv6 socket could be created at all because the system has no IPv6
//     (EAFNOSUPPORT for every one), goes on with the AF_INET lookup as in step 1;
//  4. nothing bound: throws std::runtime_error "bindUdpSocket: cannot bind port " + port + ": " +
//     the system's text for the last failure (strerror: "Address already in use", ...).
// A failed IPv6 bind does not lead to an IPv4 attempt (that would not be the same port's owner).
// SO_REUSEADDR is never set. Returns the bound descriptor.
int bindUdpSocket(const std::string& port, UdpSocketOpener open);
int bindUdpSocket(const std::string& port);

class DeviceAgent {
 public:
  // `settings`: what the threads and the main loop use (the defaults suit tests that run only
  // the server).
  explicit DeviceAgent(application::ServiceSettings settings = {})
      : settings_(std::move(settings)) {}
  // Closes the wake-up pipes. The server must be stopped and threads 1 and 2 joined before.
  ~DeviceAgent();
  DeviceAgent(const DeviceAgent&) = delete;
  DeviceAgent& operator=(const DeviceAgent&) = delete;

  // The service: startServer, the threads, the main loop. Never returns. When startServer
  // fails, logs FATAL with its text and ends the process with exit code 1 (before any thread of
  // the agent exists). The configuration, identity and device state must be loaded.
  [[noreturn]] void run(const std::string& port);

  // Creates the endpoint with the device's 32-byte secret seed (flags 0: no
  // "/.well-known/core"), registers the device API, binds the port (bindUdpSocket), sets a
  // 200 ms receive time-out on the socket and opens the pipes that wake threads 1 and 2 (the
  // endpoint's wake hook signals the timer's). Logs INFO "DeviceAgent: server listening on
  // :<port>". Throws std::runtime_error, leaving nothing behind:
  //   "DeviceAgent::startServer: unexpected key size" (the secret is not 32 bytes),
  //   "DeviceAgent::startServer: Coap() failed", "getaddrinfo: ...",
  //   "bindUdpSocket: cannot bind port <port>: <reason>",
  //   "DeviceAgent::startServer: cannot open a wake-up pipe: <reason>".
  void startServer(const std::string& port);

  // Thread bodies; each returns once the server is stopped.
  void serverReceiveLoop();
  void timerLoop();

  // Stops the server: the receive loop is woken and ends, the commands still running finish and
  // send their replies, then the endpoint is freed (coap null), the timer loop is woken and ends,
  // and the socket is closed (fd -1). Call from outside the CoAP mutex.
  void stopServer();

  // The endpoint (null until startServer) and the socket (-1 until bound).
  struct Coap* endpoint() const {
    return coap_.load();
  }
  int socket() const { return fd_.load(); }

 private:
  [[noreturn]] void mainLoop();
  // One pass of the main loop: by the device state's contract address, one pairing round and the
  // 2 s pause (unbound), or a registration and the stay with the node (bound).
  void mainLoopPass();
  // The start report has not been attempted yet and no Charge holds the seqno it would be signed
  // with.
  bool startReportDue() const;

  // Written by startServer and stopServer, read by the threads: atomics, so that a stop is seen
  // by loops that do not hold the CoAP mutex. The endpoint itself is used only under it.
  std::atomic<struct Coap*> coap_{nullptr};
  std::atomic<int> fd_{-1};
  // Self-pipes that wake thread 1 (stop) and thread 2 (earlier work, stop). Opened by
  // startServer, closed by the destructor: a loop may still be about to poll them after a stop.
  platform::Wakeup receiveWake_;
  platform::Wakeup timerWake_;
  // Set at construction, only read afterwards.
  const application::ServiceSettings settings_;
  // The start report has been attempted; not while a Charge held the seqno (main-loop thread
  // only).
  bool startReportAttempted_ = false;
};

}  // namespace interface_layer::cli
