#include "agent/loops/alive_loop.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent/node/node_text.h"
#include "coap/endpoint/coap.h"
#include "coap/wire/coap_message.h"
#include "coap/wire/coap_uri.h"
#include "agent/coap_mutex.h"
#include "agent/node/node_client.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "platform/udp_socket.h"

namespace application {

namespace {

using namespace std::chrono_literals;

constexpr int kSocketReceiveTimeoutMs = 100;
constexpr auto kWaitErrorPause = 10ms;
// How long a cycle waits for the pump to let go of a socket that must be replaced.
constexpr auto kSocketHandOverWait = 1s;

// The alive socket and its holders. The pump waits on `changed` for a socket to open.
struct AliveSocket {
  std::mutex mutex;
  std::condition_variable changed;
  int fd = -1;                // guarded by mutex
  int family = AF_UNSPEC;     // guarded by mutex; the family of fd
  int users = 0;              // guarded by mutex
  bool closePending = false;  // guarded by mutex
};

AliveSocket& aliveSocket() {
  static AliveSocket* const socket = new AliveSocket;  // the pump may still use it at exit
  return *socket;
}

struct ObservedAddress {
  std::mutex mutex;
  std::string text;  // guarded by mutex
};

ObservedAddress& observed() {
  static ObservedAddress* const address = new ObservedAddress;
  return *address;
}

// One alive request's meeting point with its response handler. The handler runs under the CoAP
// mutex and only takes this small mutex, which nobody holds while waiting for another lock.
struct AliveCapture {
  std::mutex mutex;
  std::condition_variable settled;
  struct CoAPMessage* response = nullptr;  // guarded by mutex; a copy of the reply
  bool done = false;                       // guarded by mutex

  ~AliveCapture() { CoAPMessage_Free(response); }
};
using CaptureRef = std::shared_ptr<AliveCapture>;

using infrastructure::coap::MessagePtr;

void onAliveResponse(struct Coap*, int, int status, struct CoAPMessage* response, void* arg) {
  std::unique_ptr<CaptureRef> ref(static_cast<CaptureRef*>(arg));
  AliveCapture& capture = **ref;
  struct CoAPMessage* copy =
      (status == 0 && response != nullptr) ? CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD) : nullptr;
  {
    std::lock_guard lock(capture.mutex);
    CoAPMessage_Free(capture.response);
    capture.response = copy;
    capture.done = true;
  }
  capture.settled.notify_all();
}

// Makes a thread that waits for the socket to become readable look again: an empty datagram
// from the socket to itself over loopback. Closing a descriptor under a waiting poll() would not
// wake it (and the number could be reused meanwhile), so the socket closes only after the pump
// has seen this and let go.
void wakeSocket(int fd) {
  sockaddr_storage local{};
  if (platform::udpLocalAddress(fd, &local) != 0) return;
  sockaddr_storage to{};
  if (local.ss_family == AF_INET6) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&to);
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_loopback;
    six->sin6_port = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&to);
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    four->sin_port = reinterpret_cast<const sockaddr_in*>(&local)->sin_port;
  }
  const uint8_t none = 0;
  (void)platform::udpSendTo(fd, &none, 0, to);
}

int acquireAliveSocket(int family) {
  AliveSocket& s = aliveSocket();
  bool opened = false;
  int fd = -1;
  {
    std::unique_lock lock(s.mutex);
    if (s.fd >= 0 && s.family != family) {
      // A node of the other family (a registration moved the device): an IPv6-only socket
      // cannot reach an IPv4 node nor the reverse, so the old socket goes once the pump has
      // let go of it.
      s.closePending = true;
      if (s.users == 0) {
        platform::udpClose(s.fd);
        s.fd = -1;
        s.closePending = false;
      } else {
        wakeSocket(s.fd);
        if (!s.changed.wait_for(lock, kSocketHandOverWait, [&] { return s.fd < 0; })) {
          throw std::runtime_error("AliveLoop: socket of the other family still in use");
        }
      }
    }
    if (s.fd < 0) {
      const int fresh = platform::udpOpen(family);  // close-on-exec
      if (fresh < 0) throw std::runtime_error("AliveLoop: socket() failed");
      if ((family == AF_INET6 && platform::udpSetDualStack(fresh, false) != 0) ||
          platform::udpBindWildcard(fresh, family, 0) != 0) {
        platform::udpClose(fresh);
        throw std::runtime_error("AliveLoop: bind() failed");
      }
      // Bounds a blocking receive someone might still make; the pump never blocks in one.
      (void)platform::udpSetReceiveTimeout(fresh, kSocketReceiveTimeoutMs);
      s.fd = fresh;
      s.family = family;
      s.closePending = false;
      opened = true;
    }
    ++s.users;
    fd = s.fd;
  }
  if (opened) s.changed.notify_all();
  return fd;
}

// After a failed Coap_Send; the caller holds the CoAP mutex and is itself a holder.
void invalidateAliveSocket() {
  AliveSocket& s = aliveSocket();
  std::lock_guard lock(s.mutex);
  if (s.fd < 0) return;
  if (s.users == 0) {
    platform::udpClose(s.fd);
    s.fd = -1;
    return;
  }
  s.closePending = true;
  wakeSocket(s.fd);  // the pump lets go, and the last holder closes it
}

class SocketHold {
 public:
  explicit SocketHold(int family) : fd_(acquireAliveSocket(family)) {}
  ~SocketHold() { releaseAliveSocket(); }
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
      logMessage(LogLevel::Warn, "AliveLoop: ignoring unusable observed address \"%s\"",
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

  auto capture = std::make_shared<AliveCapture>();
  auto* handlerRef = new CaptureRef(capture);
  (void)CoAPMessage_SetHandler(msg, onAliveResponse, handlerRef);
  {
    std::lock_guard lock(infrastructure::coap::coapMutex());
    const int rc = Coap_Send(coap, hold.fd(), msg);
    if (rc != 0) {
      // A refused request never gets its handler call: the reference is still ours.
      delete handlerRef;
      logMessage(LogLevel::Error, "AliveLoop: Coap_Send returned %d", rc);
      invalidateAliveSocket();
      return Delivery::Undelivered;
    }
  }
  // The pump reads the reply and runs the handler; the endpoint's ticks retransmit or give up.
  std::unique_lock lock(capture->mutex);
  capture->settled.wait_for(lock, replyWait, [&] { return capture->done; });
  MessagePtr reply(capture->response);
  capture->response = nullptr;
  return judge(reply.get(), capture->done);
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
    std::lock_guard lock(infrastructure::coap::coapMutex());
    infrastructure::coap::receiveReady(coap, fd);
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "AliveLoop: receive pump: unhandled exception: %s", e.what());
  } catch (...) {
    logLimited(LogLevel::Error, "AliveLoop: receive pump: unhandled non-std exception");
  }
}

// Receives on `fd` until the socket is to close or the pump stops. The caller holds the socket.
void pumpSocket(struct Coap* coap, int fd, LoopStop& stop) {
  AliveSocket& s = aliveSocket();
  for (;;) {
    // Looked at before every wait: a wake-up datagram may have been drained with the others by
    // the batch before, but only after its flag was set, so the flag is seen here.
    {
      std::lock_guard lock(s.mutex);
      if (s.closePending) return;
    }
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
                  std::chrono::milliseconds replyWait, LoopStop& stop) {
  logMessage(LogLevel::Info, "AliveLoop: starting (interval=%llds)",
             static_cast<long long>(interval.count()));
  int misses = 0;
  while (!stop.stopped()) {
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
  AliveSocket& s = aliveSocket();
  ScopedWaker waker(stop, [] {
    AliveSocket& socket = aliveSocket();
    std::lock_guard lock(socket.mutex);
    socket.changed.notify_all();
    if (socket.fd >= 0) wakeSocket(socket.fd);
  });
  for (;;) {
    int fd = -1;
    {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return stop.stopped() || (s.fd >= 0 && !s.closePending); });
      if (stop.stopped()) return;
      fd = s.fd;
      ++s.users;
    }
    pumpSocket(coap, fd, stop);
    releaseAliveSocket();
  }
}

void releaseAliveSocket() {
  AliveSocket& s = aliveSocket();
  bool closed = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.users > 0) --s.users;
    if (s.users == 0 && s.closePending && s.fd >= 0) {
      platform::udpClose(s.fd);
      s.fd = -1;
      s.closePending = false;
      closed = true;
    }
  }
  // A cycle may wait to replace the socket.
  if (closed) s.changed.notify_all();
}

std::string observedIpPort() {
  ObservedAddress& o = observed();
  std::lock_guard lock(o.mutex);
  return o.text;
}

void setObservedIpPort(const std::string& text) {
  ObservedAddress& o = observed();
  std::lock_guard lock(o.mutex);
  o.text = text;
}

int currentAliveSocket() {
  AliveSocket& s = aliveSocket();
  std::lock_guard lock(s.mutex);
  return s.fd;
}

int aliveSocketHolders() {
  AliveSocket& s = aliveSocket();
  std::lock_guard lock(s.mutex);
  return s.users;
}

}  // namespace application
