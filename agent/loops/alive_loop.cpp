#include "agent/loops/alive_loop.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "agent/coap_mutex.h"
#include "agent/node/client_socket.h"
#include "agent/node/node_client.h"
#include "agent/node/node_text.h"
#include "coap/endpoint/coap.h"
#include "coap/wire/coap_message.h"
#include "coap/wire/coap_uri.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "platform/udp_socket.h"

namespace application {

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitErrorPause = 10ms;

// The response handler of alive requests: the node client's, under the alive loop's own name.
void onAliveResponse(struct Coap* coap, int sock, int status, struct CoAPMessage* response,
                     void* arg) {
  infrastructure::coap::sendResponseHandler(coap, sock, status, response, arg);
}

using infrastructure::coap::ClientSocket;
using infrastructure::coap::CoapLock;
using infrastructure::coap::MessagePtr;
using infrastructure::coap::ReplyCapture;

// The alive socket: read by the pump, which sleeps in poll() on it, so a socket marked for
// closing wakes it. Never destroyed: the pump may still use it at exit.
ClientSocket& aliveSocket() {
  static ClientSocket* const socket = new ClientSocket("AliveLoop", true);
  return *socket;
}

struct ObservedAddress {
  threading::Mutex mutex;
  std::string text GUARDED_BY(mutex);
};

ObservedAddress& observed() {
  static ObservedAddress* const address = new ObservedAddress;
  return *address;
}

class SocketHold {
 public:
  explicit SocketHold(int family) : fd_(aliveSocket().acquire(family)) {}
  ~SocketHold() { aliveSocket().release(); }
  SocketHold(const SocketHold&) = delete;
  SocketHold& operator=(const SocketHold&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The node's address. Any failure is reported as the endpoint text that could not be used.
SockAddr resolveNode(const std::string& nodeIpPort) {
  try {
    return infrastructure::coap::resolvePeer(nodeIpPort);
  } catch (const std::exception&) {
    throw std::runtime_error("resolve " + nodeIpPort);
  }
}

enum class Delivery { Delivered, Undelivered };

// Judges the reply (or its absence) of a sent alive.
Delivery judge(struct CoAPMessage* reply, bool done) {
  if (reply == nullptr) {
    if (done) {
      logMessage(LogLevel::Error, "AliveLoop: alive not delivered (no node response)");
    } else {
      logMessage(LogLevel::Error, "AliveLoop: no response and no expire within wait window");
    }
    return Delivery::Undelivered;
  }
  const int code = CoAPMessage_GetCode(reply);
  if (code < COAP_CODE(2, 3) || code > COAP_CODE(2, 5)) {
    logMessage(LogLevel::Error, "AliveLoop: alive rejected (code %d) — re-bootstrapping ip:port",
               code);
    setObservedIpPort("");
    return Delivery::Delivered;
  }
  size_t length = 0;
  const uint8_t* bytes = CoAPMessage_GetPayload(reply, &length, 0);
  if (bytes != nullptr && length > 0) {
    const std::string text(reinterpret_cast<const char*>(bytes), length);
    if (isObservedAddress(text)) {
      setObservedIpPort(text);
    } else {
      // Kept as a reply without payload: the device signs only what it could show.
      logLimited(LogLevel::Warn, "AliveLoop: ignoring unusable observed address \"%s\"",
                 escapeForLog(text).c_str());
    }
  }
  return Delivery::Delivered;
}

Delivery sendAlive(struct Coap* coap, struct CoAPMessage* msg, const std::string& nodeIpPort,
                   std::chrono::milliseconds replyWait) {
  SockAddr peer = resolveNode(nodeIpPort);
  (void)CoAPMessage_SetSockAddr(msg, &peer);
  SocketHold hold(peer.ss_family);

  auto capture = std::make_shared<ReplyCapture>();
  void* const handlerRef = infrastructure::coap::hangReplyCapture(msg, capture, onAliveResponse);
  {
    CoapLock lock(infrastructure::coap::coapMutex());
    const int rc = Coap_Send(coap, hold.fd(), msg);
    if (rc != 0) {
      // A refused request never gets its handler call: the reference is still ours.
      infrastructure::coap::dropReplyCapture(handlerRef);
      logMessage(LogLevel::Error, "AliveLoop: Coap_Send returned %d", rc);
      aliveSocket().invalidate();  // the pump lets go, and the last holder closes it
      return Delivery::Undelivered;
    }
  }
  // The pump reads the reply and runs the handler; the endpoint's ticks retransmit or give up.
  capture->waitDone(replyWait);
  // `done` before the reply: a handler that runs between the two counts as a reply, as it would
  // a moment later, never as a reply missing from a capture seen done.
  const bool done = capture->done();
  MessagePtr reply = capture->takeReply();
  return judge(reply.get(), done);
}

Delivery aliveCycle(struct Coap* coap, std::chrono::milliseconds replyWait) {
  MessagePtr msg(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, COAP_NEW_RANDOM_TOKEN));
  if (!msg) {
    logMessage(LogLevel::Error, "AliveLoop: CoAPMessage() failed");
    return Delivery::Undelivered;
  }
  (void)CoAPMessage_SetUriPath(msg.get(), "/l");
  const DeviceState snap = infrastructure::storage::fileDeviceState.snapshot();
  const std::string seen = observedIpPort();
  std::map<std::string, std::string> query{{"a", snap.address}};
  if (!seen.empty()) {
    try {
      query["sig"] = infrastructure::crypto::deviceCrypto().signDigestHex(snap.address + seen);
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "AliveLoop: sign failed: %s", escapeForLog(e.what()).c_str());
    }
  }
  try {
    (void)CoAPMessage_SetUriQuery(msg.get(), infrastructure::coap::encodeQuery(query).c_str());
    (void)CoAPMessage_SetSecure(msg.get(), true);
    return sendAlive(coap, msg.get(), snap.nodeIpPort, replyWait);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "AliveLoop: send error: %s", escapeForLog(e.what()).c_str());
    return Delivery::Undelivered;
  }
}

// One datagram of the alive socket into the endpoint. The endpoint catches what its handlers
// throw; anything else on its way out is logged (a node may cause it with every datagram, so at
// most once a second) and the pump goes on.
void receiveGuarded(struct Coap* coap, int fd) {
  try {
    CoapLock lock(infrastructure::coap::coapMutex());
    infrastructure::coap::receiveReady(coap, fd);
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "AliveLoop: receive pump: unhandled exception: %s",
               escapeForLog(e.what()).c_str());
  } catch (...) {
    logLimited(LogLevel::Error, "AliveLoop: receive pump: unhandled non-std exception");
  }
}

// Receives on `fd` until the socket is to close or the pump stops. The caller holds the socket.
void pumpSocket(struct Coap* coap, int fd, LoopStop& stop) {
  for (;;) {
    // Looked at before every wait: a wake-up datagram may have been drained with the others by
    // the batch before, but only after its flag was set, so the flag is seen here.
    if (aliveSocket().closing()) return;
    if (stop.stopped()) return;
    const int ready = platform::udpWaitReadable(fd, -1);
    if (ready < 0) {
      // Not a time-out: an error the next wait may report again; never spin on it.
      if (stop.sleepFor(kWaitErrorPause)) return;
      continue;
    }
    if (ready == 0) continue;
    receiveGuarded(coap, fd);
    std::this_thread::yield();
  }
}

}  // namespace

void runAliveLoop(struct Coap* coap, std::chrono::seconds interval) {
  runAliveLoop(coap, interval, kAliveReplyWait, LoopStop::never());
}

void runAliveLoop(struct Coap* coap, std::chrono::seconds interval,
                  const std::function<const char*()>& registerAgain) {
  runAliveLoop(coap, interval, kAliveReplyWait, LoopStop::never(), registerAgain);
}

void runAliveLoop(struct Coap* coap, std::chrono::seconds interval,
                  std::chrono::milliseconds replyWait, LoopStop& stop) {
  runAliveLoop(coap, interval, replyWait, stop, nullptr);
}

void runAliveLoop(struct Coap* coap, std::chrono::seconds interval,
                  std::chrono::milliseconds replyWait, LoopStop& stop,
                  const std::function<const char*()>& registerAgain) {
  logMessage(LogLevel::Info, "AliveLoop: starting (interval=%llds)",
             static_cast<long long>(interval.count()));
  int misses = 0;
  while (!stop.stopped()) {
    if (registerAgain) {
      if (const char* why = registerAgain()) {
        logMessage(LogLevel::Info, "AliveLoop: returning for re-registration: %s", why);
        return;
      }
    }
    if (aliveCycle(coap, replyWait) == Delivery::Delivered) {
      misses = 0;
    } else {
      ++misses;
      logMessage(LogLevel::Error, "AliveLoop: alive not confirmed (%d/%d consecutive)", misses,
                 kAliveMaxMisses);
      if (misses >= kAliveMaxMisses) {
        const DeviceState snap = infrastructure::storage::fileDeviceState.snapshot();
        logMessage(LogLevel::Error,
                   "AliveLoop: %d consecutive undelivered alives to %s — returning for "
                   "re-registration",
                   misses, escapeForLog(snap.nodeIpPort).c_str());
        return;
      }
    }
    if (interval >= std::chrono::seconds(1) && stop.sleepFor(interval)) return;
  }
}

void aliveReceivePump(struct Coap* coap) { aliveReceivePump(coap, LoopStop::never()); }

void aliveReceivePump(struct Coap* coap, LoopStop& stop) {
  ScopedWaker waker(stop, [] { aliveSocket().wakeWaiters(); });
  for (;;) {
    const int fd = aliveSocket().join([&] { return stop.stopped(); });
    if (fd < 0) return;
    pumpSocket(coap, fd, stop);
    aliveSocket().release();
  }
}

std::string observedIpPort() {
  ObservedAddress& o = observed();
  threading::MutexLock lock(o.mutex);
  return o.text;
}

void setObservedIpPort(const std::string& text) {
  ObservedAddress& o = observed();
  threading::MutexLock lock(o.mutex);
  o.text = text;
}

int currentAliveSocket() { return aliveSocket().fd(); }

}  // namespace application
