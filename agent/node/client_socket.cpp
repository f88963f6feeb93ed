// The shared client socket and the reply capture of node requests.
#include "agent/node/client_socket.h"

#include <netinet/in.h>

#include <stdexcept>
#include <string>

#include "coap/endpoint/coap.h"
#include "platform/udp_socket.h"

namespace infrastructure::coap {

namespace {

using namespace std::chrono_literals;

constexpr int kSocketReceiveTimeoutMs = 100;
// How long acquire() waits for the users of a socket of the other family to let go.
constexpr auto kSocketHandOverWait = 1s;

// An empty datagram from the socket to itself over loopback, so that a thread asleep in poll() on
// it looks again. Closing a descriptor under a waiting poll() would not wake it (and the number
// could be reused meanwhile), so the socket closes only after that thread has let go.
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

using CaptureRef = std::shared_ptr<ReplyCapture>;

}  // namespace

int ClientSocket::open(int family) {
  const int fd = platform::udpOpen(family);  // close-on-exec
  if (fd < 0) throw std::runtime_error(std::string(owner_) + ": socket() failed");
  // IPv6-only: an IPv4 node is then reached from an IPv4 socket, and its replies come from the
  // address the request went to, not from a mapped twin with a session of its own.
  if ((family == AF_INET6 && platform::udpSetDualStack(fd, false) != 0) ||
      platform::udpBindWildcard(fd, family, 0) != 0) {
    platform::udpClose(fd);
    throw std::runtime_error(std::string(owner_) + ": bind() failed");
  }
  (void)platform::udpSetReceiveTimeout(fd, kSocketReceiveTimeoutMs);
  return fd;
}

void ClientSocket::closeNow() {
  platform::udpClose(fd_);
  fd_ = -1;
  closePending_ = false;
}

int ClientSocket::acquire(int family) {
  bool opened = false;
  int fd = -1;
  {
    threading::MutexLock lock(mutex_);
    if (fd_ >= 0 && family_ != family) {
      // A node of the other family (a registration moved the device): an IPv6-only socket
      // cannot reach an IPv4 node nor the reverse, so the old socket goes once its users have
      // let go of it.
      closePending_ = true;
      if (users_ == 0) {
        closeNow();
      } else {
        if (wakeOnClose_) wakeSocket(fd_);
        const auto until = std::chrono::steady_clock::now() + kSocketHandOverWait;
        while (fd_ >= 0) {
          if (changed_.wait_until(mutex_, until) == std::cv_status::timeout && fd_ >= 0) {
            throw std::runtime_error(std::string(owner_) +
                                     ": socket of the other family still in use");
          }
        }
      }
    }
    if (fd_ < 0) {
      fd_ = open(family);
      family_ = family;
      closePending_ = false;
      opened = true;
    }
    ++users_;
    fd = fd_;
  }
  if (opened) changed_.notify_all();
  return fd;
}

int ClientSocket::join(const std::function<bool()>& stopped) {
  threading::MutexLock lock(mutex_);
  for (;;) {
    if (stopped()) return -1;
    if (fd_ >= 0 && !closePending_) break;
    changed_.wait(mutex_);
  }
  ++users_;
  return fd_;
}

void ClientSocket::release() {
  bool closed = false;
  {
    threading::MutexLock lock(mutex_);
    if (users_ > 0) --users_;
    if (users_ == 0 && closePending_ && fd_ >= 0) {
      closeNow();
      closed = true;
    }
  }
  // An acquire() may wait to replace the socket.
  if (closed) changed_.notify_all();
}

void ClientSocket::invalidate() {
  threading::MutexLock lock(mutex_);
  if (fd_ < 0) return;
  if (users_ == 0) {
    closeNow();
    return;
  }
  closePending_ = true;
  if (wakeOnClose_) wakeSocket(fd_);  // the sleeper lets go, and the last user closes it
}

void ClientSocket::wakeWaiters() {
  threading::MutexLock lock(mutex_);
  changed_.notify_all();
  if (fd_ >= 0) wakeSocket(fd_);
}

bool ClientSocket::closing() const {
  threading::MutexLock lock(mutex_);
  return closePending_;
}

int ClientSocket::fd() const {
  threading::MutexLock lock(mutex_);
  return fd_;
}

int ClientSocket::users() const {
  threading::MutexLock lock(mutex_);
  return users_;
}

ReplyCapture::~ReplyCapture() {
  threading::MutexLock lock(mutex_);
  CoAPMessage_Free(response_);
}

bool ReplyCapture::done() const {
  threading::MutexLock lock(mutex_);
  return done_;
}

CoAPMessagePtr ReplyCapture::takeReply() {
  threading::MutexLock lock(mutex_);
  CoAPMessagePtr reply(response_);
  response_ = nullptr;
  return reply;
}

void ReplyCapture::waitDone(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  threading::MutexLock lock(mutex_);
  while (!done_) {
    if (settled_.wait_until(mutex_, until) == std::cv_status::timeout) return;
  }
}

void ReplyCapture::settle(int status, const struct CoAPMessage* response) {
  // Cloned before the lock: the capture's mutex is held only to swap the pointer and the flag.
  struct CoAPMessage* copy = (status == 0 && response != nullptr)
                                 ? CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD)
                                 : nullptr;
  {
    threading::MutexLock lock(mutex_);
    CoAPMessage_Free(response_);
    response_ = copy;
    done_ = true;
  }
  settled_.notify_all();
  onSettled();
}

void* hangReplyCapture(struct CoAPMessage* msg, const std::shared_ptr<ReplyCapture>& capture,
                       CoapResponseHandler handler) {
  auto* ref = new CaptureRef(capture);
  (void)CoAPMessage_SetHandler(msg, handler, ref);
  return ref;
}

void dropReplyCapture(void* ref) { delete static_cast<CaptureRef*>(ref); }

void sendResponseHandler(struct Coap*, int, int status, struct CoAPMessage* response, void* arg) {
  std::unique_ptr<CaptureRef> ref(static_cast<CaptureRef*>(arg));
  (*ref)->settle(status, response);
}

}  // namespace infrastructure::coap
