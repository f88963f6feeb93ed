#include "agent/node/node_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/coap_mutex.h"
#include "agent/node/node_text.h"
#include "coap/endpoint/coap.h"
#include "coap/wire/coap_message.h"
#include "coap/wire/coap_uri.h"
#include "foundation/config/yaml_config.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "platform/name_resolution.h"
#include "platform/wakeup.h"

namespace infrastructure::coap {

NodeClient nodeClient;

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinimumWaitMs = 7000;
// The pause after a failed wait for readability, so that a broken socket cannot spin.
constexpr auto kWaitErrorPause = 20ms;
// Datagrams read per hold of the CoAP mutex (receiveReady).
constexpr int kDrainBatch = 64;

int slotOf(int family) { return family == AF_INET6 ? 1 : 0; }

}  // namespace

struct ReadTurns;

namespace {

// A request's capture, and the socket it waits on: its caller may be the socket's reader, asleep
// in poll(), when another thread runs the handler.
struct ResponseCapture : ReplyCapture {
  ResponseCapture(std::shared_ptr<ReadTurns> t, int s) : turns(std::move(t)), slot(s) {}
  void onSettled() override;

  const std::shared_ptr<ReadTurns> turns;
  const int slot;  // the shared socket the request went out on
};

}  // namespace

// The reader of each shared socket: one waiting caller reads it for everyone, the others sleep on
// `changed` until their handler has run or the reader has left. The reader sleeps in poll() on
// the socket and on its slot's waker, which the response handler of the reader's own request
// signals when another thread ran it (the timer thread giving up on the request, a thread that
// read the reply elsewhere): nothing arrives on the socket then to end the reader's sleep.
struct ReadTurns {
  ReadTurns() = default;
  ReadTurns(const ReadTurns&) = delete;
  ReadTurns& operator=(const ReadTurns&) = delete;
  ~ReadTurns() {
    for (platform::Wakeup& w : wakers) platform::wakeupClose(&w);
  }

  // Opens the slot's waker once; throws when the system refuses a pipe.
  void openWaker(int slot) EXCLUDES(mutex) {
    threading::MutexLock lock(mutex);
    if (wakers[slot].readFd >= 0) return;
    if (platform::wakeupOpen(&wakers[slot]) != 0) {
      throw std::runtime_error(std::string("NodeClient: cannot open a wake-up pipe: ") +
                               std::strerror(errno));
    }
  }

  threading::Mutex mutex;
  std::condition_variable_any changed;
  // Per slot ([0] IPv4, [1] IPv6): the capture of the caller reading the socket (null: nobody
  // reads it) and that caller's thread.
  const ResponseCapture* reader[2] GUARDED_BY(mutex) = {nullptr, nullptr};
  std::thread::id readerThread[2] GUARDED_BY(mutex);
  // Opened once under mutex, then only signalled, drained and polled.
  platform::Wakeup wakers[2];
};

namespace {

void refuseUnderCoapMutex() {
  if (coapMutex().heldByCurrentThread()) {
    throw std::runtime_error(
        "NodeClient: called on a thread that holds the CoAP mutex (a node request cannot be made "
        "from a CoAP handler)");
  }
}

MessagePtr newRequest(uint8_t code) {
  MessagePtr msg(CoAPMessage(COAP_TYPE_CON, code, -1, COAP_NEW_RANDOM_TOKEN));
  if (!msg) throw std::runtime_error("CoAPMessage() returned null");
  return msg;
}

// Holds one use of the shared socket for the length of a request.
class SocketUse {
 public:
  SocketUse(const NodeClient& client, int family)
      : client_(client), family_(family), sock_(client.acquireSocket(family)) {}
  ~SocketUse() { client_.releaseSocket(family_); }
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;
  int sock() const { return sock_; }
  int family() const { return family_; }

 private:
  const NodeClient& client_;
  int family_;
  int sock_;
};

using Clock = std::chrono::steady_clock;

// When a sleeping reader must tick next: Coap_WaitTimeoutMs from now, or never (-1).
Clock::time_point tickDue(struct Coap* coap) {
  const int ms = Coap_WaitTimeoutMs(coap);
  return ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
}

// The reader's part: waits for the socket to become readable without any lock, then reads every
// datagram that is ready under the CoAP mutex, until the capture is done or the deadline passes.
// When nobody else keeps the endpoint's timers (no wake hook), the reader ticks it when its next
// deadline falls due and sleeps no longer than that. The tick follows the endpoint's deadlines,
// not the datagrams: while a Block2 reply streams in, a tick per batch would walk the endpoint's
// tables once per datagram.
void readUntilDone(struct Coap* coap, int sock, const ResponseCapture& capture,
                   Clock::time_point deadline) {
  const platform::Wakeup& waker = capture.turns->wakers[capture.slot];
  // A signal meant for an earlier reader that had already seen its capture done.
  platform::wakeupDrain(waker);
  bool ticksHere = false;
  Clock::time_point tickAt = Clock::time_point::max();
  {
    CoapLock lock(coapMutex());
    ticksHere = !Coap_HasWakeHook(coap);
    if (ticksHere) tickAt = tickDue(coap);
  }
  while (!capture.done()) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    // Rounded up: a wait rounded down to 0 ms for the last fraction of a millisecond would spin
    // on poll() and the CoAP mutex until the tick falls due.
    const auto untilWake =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, tickAt) - now);
    const int waitMs = static_cast<int>(
        std::clamp<int64_t>(untilWake.count(), 1, std::numeric_limits<int>::max()));
    const int seen = platform::waitReadableOrWoken(sock, waker, waitMs);
    if (seen < 0) std::this_thread::sleep_for(kWaitErrorPause);
    // Drained before `done` is looked at again: a signal given after this is kept for the next
    // wait, and `done` is set before the signal is given.
    if (seen > 0 && (seen & platform::kWaitWoken) != 0) platform::wakeupDrain(waker);
    CoapLock lock(coapMutex());
    if (seen > 0 && (seen & platform::kWaitReadable) != 0) receiveReady(coap, sock);
    if (ticksHere) {
      if (Clock::now() >= tickAt) Coap_Tick(coap);
      tickAt = tickDue(coap);
    }
  }
}

// Waits for the capture's reply until the deadline: as the socket's reader when nobody reads it,
// else asleep until the handler has run or the reader leaves, whichever comes first.
void awaitReply(struct Coap* coap, int sock, const ResponseCapture& capture,
                Clock::time_point deadline) {
  ReadTurns& turns = *capture.turns;
  const int slot = capture.slot;
  {
    threading::MutexLock lock(turns.mutex);
    while (!capture.done() && turns.reader[slot] != nullptr) {
      if (turns.changed.wait_until(turns.mutex, deadline) == std::cv_status::timeout) {
        if (capture.done() || turns.reader[slot] == nullptr) break;
        return;
      }
    }
    if (capture.done()) return;
    turns.reader[slot] = &capture;
    turns.readerThread[slot] = std::this_thread::get_id();
  }
  // The turn passes on however the reading ends.
  struct Handover {
    ReadTurns& turns;
    int slot;
    ~Handover() {
      {
        threading::MutexLock lock(turns.mutex);
        turns.reader[slot] = nullptr;
        turns.readerThread[slot] = std::thread::id();
      }
      turns.changed.notify_all();
    }
  } handover{turns, slot};
  readUntilDone(coap, sock, capture, deadline);
}

std::string payloadText(const struct CoAPMessage* reply) {
  size_t length = 0;
  const uint8_t* bytes = CoAPMessage_GetPayload(reply, &length, 0);
  if (bytes == nullptr || length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

void ResponseCapture::onSettled() {
  // Its caller may be asleep while another thread reads: wake it. The mutex is taken so that the
  // caller cannot check `done` and then sleep past this notification. (Lock order: the CoAP
  // mutex, then this one; the waiters never take the CoAP mutex while they hold it.) A caller
  // that is itself the reader sleeps in poll(), not on `changed`: unless this is its own thread
  // (it read the reply or ticked the endpoint, and looks at `done` next), its waker is signalled.
  {
    threading::MutexLock lock(turns->mutex);
    if (turns->reader[slot] == this && turns->readerThread[slot] != std::this_thread::get_id()) {
      platform::wakeupSignal(turns->wakers[slot]);
    }
  }
  turns->changed.notify_all();
}

NodeClient::NodeClient() : turns_(std::make_shared<ReadTurns>()) {}

sockaddr_storage resolvePeer(const std::string& hostport) {
  // Also a port the resolver would wrap (99999 is 34463 to getaddrinfo).
  if (!infrastructure::config::isHostPort(hostport))
    throw std::runtime_error("NodeClient: bad hostport: " + hostport);
  const size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  const std::string port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const platform::Resolution found = platform::resolveDatagram(host, port, AF_UNSPEC, false);
  if (found.code != 0) throw std::runtime_error("getaddrinfo: " + found.error);
  if (found.addresses.empty()) throw std::runtime_error("NodeClient: cannot resolve " + hostport);
  return found.addresses.front().address;
}

void receiveReady(struct Coap* coap, int sock) {
  for (int i = 0; i < kDrainBatch; ++i) {
    if (Coap_TryRecv(coap, sock) == 0) continue;
    if (errno != EMSGSIZE && errno != EBADMSG) break;
  }
}

std::string resolveNodeEndpoint(const std::string& hostport) {
  if (!hostport.empty()) return hostport;
  std::string stored = storage::fileDeviceState.snapshot().nodeIpPort;
  if (stored.empty()) throw EndpointNotReadyError();
  return stored;
}

int64_t replyWaitMs(int64_t timeoutSeconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
  if (timeoutSeconds >= kMaxSeconds) return kMaxSeconds * 1000;
  return std::max(kMinimumWaitMs, timeoutSeconds * 1000);
}

std::string encodeQuery(const std::map<std::string, std::string>& query) {
  if (query.empty()) return std::string();
  auto encode = [](const std::string& text) {
    if (text.empty()) return std::string();
    std::unique_ptr<char, decltype(&std::free)> out(Uri_PercentEncode(text.c_str()), &std::free);
    if (!out) throw std::bad_alloc();
    return std::string(out.get());
  };
  std::string out = "?";
  for (const auto& [key, value] : query) {
    if (out.size() > 1) out += '&';
    out += encode(key);
    out += '=';
    out += encode(value);
  }
  return out;
}

uint64_t parseDeviceSeqno(const std::vector<uint8_t>& body) {
  const nlohmann::json reply =
      nlohmann::json::parse(body.begin(), body.end(), nullptr, true, false);
  const std::string text = reply.at("sn").get<std::string>();
  const auto first = std::find_if_not(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isspace(c) != 0; });
  if (first != text.end() && *first == '-') {
    throw std::invalid_argument("NodeClient::fetchDeviceSeqno: \"sn\" is negative: " + text);
  }
  return std::stoull(text, nullptr, 10);
}

std::vector<uint8_t> NodeClient::GET(const std::string& path,
                                     const std::map<std::string, std::string>& query,
                                     const std::string& hostport) const {
  refuseUnderCoapMutex();
  const std::string endpoint = resolveNodeEndpoint(hostport);
  if (debugEnabled) {
    logLimited(LogLevel::Debug, "NodeClient::GET %s %s", endpoint.c_str(), path.c_str());
  }
  MessagePtr msg = newRequest(COAP_CODE_GET);
  const std::string uriPath = (!path.empty() && path.front() == '/') ? path : "/" + path;
  (void)CoAPMessage_SetUriPath(msg.get(), uriPath.c_str());  // "/" alone: no Uri-Path
  const std::string queryText = encodeQuery(query);
  if (!queryText.empty()) (void)CoAPMessage_SetUriQuery(msg.get(), queryText.c_str());
  (void)CoAPMessage_SetSecure(msg.get(), true);
  return send(msg.get(), endpoint);
}

std::vector<uint8_t> NodeClient::POST(const std::string& path, const std::string& payload,
                                      const std::string& hostport) const {
  refuseUnderCoapMutex();
  const std::string endpoint = resolveNodeEndpoint(hostport);
  if (debugEnabled) {
    logLimited(LogLevel::Debug, "NodeClient::POST %s %s", endpoint.c_str(), path.c_str());
  }
  MessagePtr msg = newRequest(COAP_CODE_POST);
  const size_t mark = path.find('?');
  std::string uriPath = path.substr(0, mark);
  const std::string queryText = mark == std::string::npos ? "" : path.substr(mark + 1);
  if (uriPath.empty() || uriPath.front() != '/') uriPath = "/" + uriPath;
  (void)CoAPMessage_SetUriPath(msg.get(), uriPath.c_str());
  if (!queryText.empty()) (void)CoAPMessage_SetUriQuery(msg.get(), ("?" + queryText).c_str());
  // The setter refuses an empty text: such a request simply goes without payload.
  (void)CoAPMessage_SetPayloadString(msg.get(), payload.c_str());
  (void)CoAPMessage_SetSecure(msg.get(), true);
  return send(msg.get(), endpoint);
}

std::vector<uint8_t> NodeClient::send(struct CoAPMessage* msg, const std::string& hostport) const {
  refuseUnderCoapMutex();
  struct Coap* const endpoint = coap_.load();
  if (endpoint == nullptr) throw std::runtime_error("NodeClient: shared Coap not set");
  SockAddr peer = resolvePeer(hostport);
  SocketUse use(*this, peer.ss_family);
  if (CoAPMessage_SetSockAddr(msg, &peer) != 0) {
    throw std::runtime_error("CoAPMessage_SetSockAddr failed for " + hostport);
  }

  turns_->openWaker(slotOf(use.family()));
  auto capture = std::make_shared<ResponseCapture>(turns_, slotOf(use.family()));
  void* const handlerRef = hangReplyCapture(msg, capture, sendResponseHandler);
  {
    CoapLock lock(coapMutex());
    if (Coap_Send(endpoint, use.sock(), msg) < 0) {
      // A refused request never gets its handler call: its reference is still ours.
      dropReplyCapture(handlerRef);
      invalidateSocket(use.family());
      throw std::runtime_error("Coap_Send failed for " + hostport);
    }
  }
  // Saturated: a wait of years (a configuration's huge time-out) must not wrap the clock.
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto wait = std::chrono::milliseconds(replyWaitMs(timeoutSeconds()));
  const auto deadline = wait >= room ? Clock::time_point::max() : now + wait;
  awaitReply(endpoint, use.sock(), *capture, deadline);

  MessagePtr reply = capture->takeReply();
  if (!reply) throw std::runtime_error("NodeClient: no response from " + hostport);
  const int code = CoAPMessage_GetCode(reply.get());
  if (code != COAP_CODE(2, 5)) {
    throw NodeErrorResponse(code, payloadText(reply.get()));
  }
  size_t length = 0;
  const uint8_t* bytes = CoAPMessage_GetPayload(reply.get(), &length, 0);
  if (bytes == nullptr) return {};
  return std::vector<uint8_t>(bytes, bytes + length);
}

double NodeClient::getBalance() const {
  try {
    const std::map<std::string, std::string> query{
        {"address", storage::fileDeviceState.snapshot().address}};
    const std::vector<uint8_t> bytes = GET("balance", query, "");
    return std::stod(std::string(bytes.begin(), bytes.end()));
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "NodeClient::getBalance: %s",
               application::escapeForLog(e.what()).c_str());
    return 0.0;
  }
}

uint64_t NodeClient::fetchDeviceSeqno(const std::string& address,
                                      const std::string& hostport) const {
  return parseDeviceSeqno(GET("/device/seqno", {{"a", address}}, hostport));
}

int NodeClient::acquireSocket(int family) const {
  family = family == AF_INET6 ? AF_INET6 : AF_INET;
  return sockets_[slotOf(family)].acquire(family);
}

void NodeClient::releaseSocket(int family) const { sockets_[slotOf(family)].release(); }

void NodeClient::invalidateSocket(int family) const { sockets_[slotOf(family)].invalidate(); }

int NodeClient::currentSocket(int family) const { return sockets_[slotOf(family)].fd(); }

int NodeClient::socketUsers(int family) const { return sockets_[slotOf(family)].users(); }

}  // namespace infrastructure::coap
