#include "agent/device_agent.h"

#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent/api/command_workers.h"
#include "agent/api/server_resources.h"
#include "agent/coap_mutex.h"
#include "agent/loops/alive_loop.h"
#include "agent/loops/charge_loop.h"
#include "agent/loops/event_reporting.h"
#include "agent/loops/local_event_channel.h"
#include "agent/loops/pending_charge.h"
#include "agent/loops/relay_loop.h"
#include "agent/loops/script_collector.h"
#include "agent/node/node_client.h"
#include "agent/node/pairing_service.h"
#include "agent/node/registration_service.h"
#include "agent/stateproof/state_proof_thread.h"
#include "coap/endpoint/coap.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "platform/name_resolution.h"
#include "platform/thread_name.h"
#include "platform/udp_socket.h"

namespace interface_layer::cli {

namespace {

using namespace std::chrono_literals;

constexpr int kReceiveTimeoutMs = 200;
constexpr auto kPairingPause = 2s;
constexpr auto kErrorPause = 5s;
// After a failed wait (not a time-out): the next one may fail the same way; never spin on it.
constexpr auto kWaitErrorPause = 10ms;
constexpr int64_t kChargeIntervalSeconds = 60;

// A thread body that first names its thread, so that top -H and a debugger tell the agent's
// threads apart.
template <typename Body>
auto named(const char* name, Body body) {
  return [name, body = std::move(body)]() mutable {
    platform::nameThisThread(name);
    std::invoke(body);
  };
}

struct BindAttempt {
  int fd = -1;
  bool noFamily = true;  // every socket of the list failed with EAFNOSUPPORT (or none was tried)
  int error = 0;         // errno of the last failed socket or bind
};

BindAttempt bindFirst(const std::vector<platform::ResolvedAddress>& addresses,
                      UdpSocketOpener open) {
  BindAttempt attempt;
  for (const platform::ResolvedAddress& candidate : addresses) {
    const int family = candidate.address.ss_family;
    const int fd = open(family);
    if (fd < 0) {
      attempt.error = errno;
      if (errno != EAFNOSUPPORT) attempt.noFamily = false;
      continue;
    }
    attempt.noFamily = false;
    // Best effort, as before the bind: without it the socket still serves IPv6 peers.
    if (family == AF_INET6) (void)platform::udpSetDualStack(fd, true);
    if (platform::udpBind(fd, candidate.address) == 0) {
      attempt.fd = fd;
      return attempt;
    }
    attempt.error = errno;
    platform::udpClose(fd);
  }
  return attempt;
}

// The endpoint's wake hook: work was scheduled earlier than the timer thread knows.
void wakeTimer(void* wakeup) {
  platform::wakeupSignal(*static_cast<const platform::Wakeup*>(wakeup));
}

void openWakeup(platform::Wakeup* wakeup) {
  if (wakeup->readFd >= 0) return;  // a server started again after a stop keeps its pipes
  if (platform::wakeupOpen(wakeup) != 0) {
    throw std::runtime_error(std::string("DeviceAgent::startServer: cannot open a wake-up pipe: ") +
                             std::strerror(errno));
  }
}

// The endpoint catches what the handlers it runs throw; these catch anything else on its way out
// of it, so that no datagram and no time-out ends the device's server. Limited: a peer may cause
// it with every datagram.
void receiveOne(struct Coap* endpoint, int sock) {
  try {
    (void)Coap_TryRecv(endpoint, sock);  // failures (a bad datagram) are dropped datagrams
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "DeviceAgent: receive loop: unhandled exception: %s", e.what());
  } catch (...) {
    logLimited(LogLevel::Error, "DeviceAgent: receive loop: unhandled non-std exception");
  }
}

void tickOnce(struct Coap* endpoint) {
  try {
    Coap_Tick(endpoint);
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "DeviceAgent: timer: unhandled exception: %s", e.what());
  } catch (...) {
    logLimited(LogLevel::Error, "DeviceAgent: timer: unhandled non-std exception");
  }
}

[[noreturn]] void cannotBind(const std::string& port, const BindAttempt& attempt) {
  std::string text = "bindUdpSocket: cannot bind port " + port;
  if (attempt.error != 0) text += std::string(": ") + std::strerror(attempt.error);
  throw std::runtime_error(text);
}

}  // namespace

int bindUdpSocket(const std::string& port, UdpSocketOpener open) {
  const platform::Resolution v6 = platform::resolveDatagram("", port, AF_INET6, true);
  if (v6.code == 0) {
    const BindAttempt attempt = bindFirst(v6.addresses, open);
    if (attempt.fd >= 0) return attempt.fd;
    // A host whose kernel has no IPv6 resolves IPv6 addresses all the same.
    if (!attempt.noFamily) cannotBind(port, attempt);
  }
  const platform::Resolution v4 = platform::resolveDatagram("", port, AF_INET, true);
  if (v4.code != 0) throw std::runtime_error("getaddrinfo: " + v4.error);
  const BindAttempt attempt = bindFirst(v4.addresses, open);
  if (attempt.fd < 0) cannotBind(port, attempt);
  return attempt.fd;
}

int bindUdpSocket(const std::string& port) { return bindUdpSocket(port, platform::udpOpen); }

void DeviceAgent::startServer(const std::string& port) {
  std::vector<uint8_t> seed = hex_decode(infrastructure::crypto::deviceCrypto().secretHex());
  if (seed.size() != COAP_SECRET_SIZE) {
    sodium_memzero(seed.data(), seed.size());
    throw std::runtime_error("DeviceAgent::startServer: unexpected key size");
  }
  struct Coap* endpoint = Coap(seed.data(), seed.size(), 0);
  sodium_memzero(seed.data(), seed.size());
  if (endpoint == nullptr) throw std::runtime_error("DeviceAgent::startServer: Coap() failed");

  int sock = -1;
  try {
    deviceapi::registerHandlers(endpoint);
    sock = bindUdpSocket(port);
    // Every other socket of the endpoint (the alive loop's, the node client's) is a client socket.
    if (Coap_SetServerSocket(endpoint, sock) != 0) {
      throw std::runtime_error("DeviceAgent::startServer: Coap_SetServerSocket() failed");
    }
    openWakeup(&receiveWake_);
    openWakeup(&timerWake_);
  } catch (...) {
    Coap_Free(endpoint);
    if (sock >= 0) platform::udpClose(sock);
    throw;
  }
  // Anything left from an earlier stop would only cost one needless wake-up.
  platform::wakeupDrain(receiveWake_);
  platform::wakeupDrain(timerWake_);
  Coap_SetWakeHook(endpoint, wakeTimer, &timerWake_);
  // The receive loop never blocks in a receive (it polls first); the time-out only bounds a
  // blocking Coap_Recv that someone might still make on this socket.
  (void)platform::udpSetReceiveTimeout(sock, kReceiveTimeoutMs);
  coap_.store(endpoint);
  fd_.store(sock);
  // The server and the node client drive this one endpoint.
  infrastructure::coap::nodeClient.setCoap(endpoint);
  logMessage(LogLevel::Info, "DeviceAgent: server listening on :%s", port.c_str());
}

DeviceAgent::~DeviceAgent() {
  platform::wakeupClose(&receiveWake_);
  platform::wakeupClose(&timerWake_);
}

void DeviceAgent::serverReceiveLoop() {
  for (;;) {
    const int sock = fd_.load();
    if (sock < 0 || coap_.load() == nullptr) return;
    const int seen = platform::waitReadableOrWoken(sock, receiveWake_, -1);
    if (seen < 0) {
      std::this_thread::sleep_for(kWaitErrorPause);
      continue;
    }
    // Woken: the server stops, which the top of the loop sees.
    if ((seen & platform::kWaitWoken) != 0) platform::wakeupDrain(receiveWake_);
    if ((seen & platform::kWaitReadable) == 0) continue;
    {
      infrastructure::coap::CoapLock lock(infrastructure::coap::coapMutex());
      struct Coap* endpoint = coap_.load();
      if (endpoint == nullptr || fd_.load() != sock) return;
      receiveOne(endpoint, sock);
    }
    std::this_thread::yield();
  }
}

void DeviceAgent::timerLoop() {
  for (;;) {
    int timeoutMs = -1;
    {
      infrastructure::coap::CoapLock lock(infrastructure::coap::coapMutex());
      struct Coap* endpoint = coap_.load();
      if (endpoint == nullptr) return;
      tickOnce(endpoint);
      // Read under the same lock as the tick: work scheduled after this point by another thread
      // signals the pipe, so the wait below returns at once instead of missing it.
      timeoutMs = Coap_WaitTimeoutMs(endpoint);
    }
    const int seen = platform::waitReadableOrWoken(-1, timerWake_, timeoutMs);
    if (seen < 0) {
      std::this_thread::sleep_for(kWaitErrorPause);
      continue;
    }
    if ((seen & platform::kWaitWoken) != 0) platform::wakeupDrain(timerWake_);
  }
}

void DeviceAgent::stopServer() {
  const int sock = fd_.exchange(-1);
  platform::wakeupSignal(receiveWake_);
  {
    // Once this lock is had, the receive loop has left the endpoint and sees fd -1.
    infrastructure::coap::CoapLock lock(infrastructure::coap::coapMutex());
  }
  // Running commands send their replies through the endpoint and the socket.
  deviceapi::CommandWorkers::instance().waitIdle();
  {
    infrastructure::coap::CoapLock lock(infrastructure::coap::coapMutex());
    struct Coap* endpoint = coap_.exchange(nullptr);
    if (infrastructure::coap::nodeClient.coap() == endpoint) {
      infrastructure::coap::nodeClient.setCoap(nullptr);
    }
    Coap_Free(endpoint);
  }
  platform::wakeupSignal(timerWake_);
  platform::udpClose(sock);
}

void DeviceAgent::run(const std::string& port) {
  try {
    startServer(port);
  } catch (const std::exception& e) {
    // Other threads of the process (the stop-signal waiter) may run already.
    logFatal("%s", e.what());
  }
  std::thread receiver(named("receive", [this] { serverReceiveLoop(); }));
  std::thread timer(named("coap-timer", [this] { timerLoop(); }));
  // Ends by itself once the device is bound (at once for a bound one): detached, since nothing
  // ever joins it and a finished thread left unjoined is a leak.
  std::thread(named("pairing-beat", &application::PairingService::pairingHeartbeat)).detach();
  std::thread alivePump(
      named("alive-pump", [endpoint = coap_.load()] { application::aliveReceivePump(endpoint); }));
  std::thread relay(named("relay", [] { application::runRelayLoop(); }));
  // The state-proof floor timer, which also makes the pulls "/sync" asks for.
  std::thread stateProof(named("state-proof", &application::runStateProofThread));
  // Ends only on a fatal error of the channel: detached like the heartbeat.
  std::thread(named("local-events", [path = settings_.socketPath] {
    runLocalEventChannel(path);
  })).detach();
  std::thread collector(
      named("collector", [poll = settings_.pollInterval, dir = settings_.collectorsDir] {
        application::runScriptCollectorLoop(poll, dir);
      }));
  std::thread charge(named("charge", [] { application::runChargeLoop(kChargeIntervalSeconds); }));
  platform::nameThisThread("main-loop");
  mainLoop();
}

void DeviceAgent::mainLoop() {
  for (;;) {
    try {
      mainLoopPass();
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "DeviceAgent: error in main loop: %s", e.what());
      std::this_thread::sleep_for(kErrorPause);
    }
  }
}

bool DeviceAgent::startReportDue() const {
  return !startReportAttempted_ && !application::PendingCharge::instance().unsettled();
}

void DeviceAgent::mainLoopPass() {
  const DeviceState state = infrastructure::storage::fileDeviceState.snapshot();
  if (state.address.empty()) {
    application::PairingService::runPairingRound();
    std::this_thread::sleep_for(kPairingPause);
    return;
  }
  application::RegistrationService::registerDevice();
  // Once per process, after the first registration that succeeded; it logs its own failures. Not
  // while a Charge is unsettled: signed with the seqno the Charge holds, the report could land in
  // its place (the registration after the Charge has settled sends it).
  if (startReportDue()) {
    startReportAttempted_ = application::EventReporting::sendStart();
  }
  // Returns once the node has missed three alives in a row, or once the signed messages that this
  // registration left out, or the start report, waited for a Charge that has settled since: the
  // next pass registers again (and reports).
  application::runAliveLoop(coap_.load(), std::chrono::seconds(settings_.alivePause),
                            [this]() -> const char* {
                              if (application::RegistrationService::signedMessagesDue()) {
                                return "the Charge that held back SetNode has settled";
                              }
                              if (startReportDue()) {
                                return "the Charge that held back the start report has settled";
                              }
                              return nullptr;
                            });
}

}  // namespace interface_layer::cli
