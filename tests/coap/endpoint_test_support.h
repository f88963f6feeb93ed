// Helpers for the endpoint tests: an endpoint on a real loopback socket, a raw UDP peer that
// speaks in datagrams, and a recorder for response-handler calls.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap/endpoint/coap.h"
#include "coap/wire/coap_codec.h"
#include "coap/wire/coap_message.h"
#include "coap/wire/coap_uri.h"
#include "platform/udp_socket.h"
#include "support/loopback_address.h"

namespace coaptest {

using MessagePtr = CoAPMessagePtr;

struct CoapFree {
  void operator()(struct Coap* c) const { Coap_Free(c); }
};
using CoapPtr = std::unique_ptr<struct Coap, CoapFree>;

using testsupport::loopback;

inline uint16_t localPort(int fd) {
  SockAddr addr{};
  EXPECT_EQ(platform::udpLocalAddress(fd, &addr), 0);
  return SockAddr_GetPort(&addr);
}

// Serialised bytes of a message (its options get sorted, as on the wire).
inline std::vector<uint8_t> wire(struct CoAPMessage* m) {
  size_t length = 0;
  uint8_t* bytes = CoAPMessage_Serialize(m, &length);
  EXPECT_NE(bytes, nullptr);
  std::vector<uint8_t> out(bytes, bytes + length);
  std::free(bytes);
  return out;
}

// A request built the way a client builds one.
inline MessagePtr request(uint8_t type, uint8_t code, const char* path, int id = -1,
                          bool token = true) {
  MessagePtr m(CoAPMessage(type, code, id, token ? COAP_NEW_RANDOM_TOKEN : 0));
  if (path != nullptr) {
    EXPECT_EQ(CoAPMessage_SetUriPath(m.get(), path), 0);
  }
  return m;
}

// A UDP socket that sends and receives raw datagrams on loopback.
class RawPeer {
 public:
  explicit RawPeer(int family = AF_INET) : family_(family), fd_(platform::udpOpen(family)) {
    EXPECT_GE(fd_, 0);
    if (family == AF_INET6) {
      platform::udpSetDualStack(fd_, true);
    }
    EXPECT_EQ(platform::udpBind(fd_, loopback(family, 0)), 0) << std::strerror(errno);
  }
  ~RawPeer() { platform::udpClose(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return localPort(fd_); }
  SockAddr address() const { return loopback(family_, port()); }

  void sendBytes(const std::vector<uint8_t>& bytes, const SockAddr& to) const {
    ASSERT_EQ(platform::udpSendTo(fd_, bytes.data(), bytes.size(), to), 0) << std::strerror(errno);
  }
  void send(struct CoAPMessage* m, const SockAddr& to) const { sendBytes(wire(m), to); }

  // The next datagram within timeoutMs, or an empty vector.
  std::vector<uint8_t> receiveBytes(int timeoutMs = 1000, SockAddr* from = nullptr) const {
    if (platform::udpWaitReadable(fd_, timeoutMs) != 1) return {};
    std::vector<uint8_t> buffer(4096);
    SockAddr sender{};
    platform::UdpReceived got{};
    if (platform::udpReceive(fd_, buffer.data(), buffer.size(), &sender, platform::UdpWait::kNoWait,
                             &got) < 0) {
      return {};
    }
    buffer.resize(got.length);
    if (from != nullptr) *from = sender;
    return buffer;
  }
  // The next datagram parsed, or NULL when none came.
  MessagePtr receive(int timeoutMs = 1000, SockAddr* from = nullptr) const {
    const auto bytes = receiveBytes(timeoutMs, from);
    if (bytes.empty()) return nullptr;
    return MessagePtr(CoAPMessage_Parse(bytes.data(), bytes.size()));
  }

 private:
  int family_;
  int fd_;
};

// One endpoint on its own loopback socket, driven from the test's thread (pump) or from a
// background thread (startPump) for peers that run as separate processes.
class TestEndpoint {
 public:
  // family AF_INET6 opens the dual-stack server socket on the wildcard address.
  explicit TestEndpoint(int family = AF_INET, int flags = COAP_ALLOW_CLEAR)
      : coap_(Coap(nullptr, 0, flags)) {
    EXPECT_NE(coap_, nullptr);
    if (family == AF_INET6) {
      fd_ = platform::udpOpenServer(0);
    } else {
      fd_ = platform::udpOpen(AF_INET);
      EXPECT_EQ(platform::udpBind(fd_, loopback(AF_INET, 0)), 0);
    }
    EXPECT_GE(fd_, 0);
  }
  ~TestEndpoint() {
    stopPump();
    Coap_Free(coap_);
    platform::udpClose(fd_);
  }
  TestEndpoint(const TestEndpoint&) = delete;
  TestEndpoint& operator=(const TestEndpoint&) = delete;

  struct Coap* coap() const {
    return coap_;
  }
  int fd() const { return fd_; }
  uint16_t port() const { return localPort(fd_); }
  SockAddr address(int family = AF_INET) const { return loopback(family, port()); }
  std::mutex& mutex() { return mutex_; }

  // Runs the receive side and the tick for about `ms`: returns once nothing arrived for `ms`,
  // handling every datagram that did.
  int pump(int ms = 200) {
    int handled = 0;
    while (platform::udpWaitReadable(fd_, ms) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Coap_TryRecv(coap_, fd_) == 0) ++handled;
      Coap_Tick(coap_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Coap_Tick(coap_);
    return handled;
  }

  // Drives the endpoint on a thread the way the agent does: wait outside the lock, receive and
  // tick inside it.
  void startPump() {
    running_ = true;
    pumpThread_ = std::thread([this] {
      while (running_) {
        const bool ready = platform::udpWaitReadable(fd_, 20) == 1;
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready) (void)Coap_TryRecv(coap_, fd_);
        Coap_Tick(coap_);
      }
    });
  }
  void stopPump() {
    running_ = false;
    if (pumpThread_.joinable()) pumpThread_.join();
  }

  int send(struct CoAPMessage* m) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Coap_Send(coap_, fd_, m);
  }

 private:
  struct Coap* coap_;
  int fd_ = -1;
  std::mutex mutex_;
  std::atomic<bool> running_{false};
  std::thread pumpThread_;
};

// Records every call of a response handler (set with CoAPMessage_SetHandler(m, Recorder::handler,
// &recorder)).
struct Recorder {
  struct Call {
    int status;
    int sock;
    MessagePtr response;  // a clone; NULL for status 1
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Call> calls;

  static void handler(struct Coap*, int sock, int status, struct CoAPMessage* response, void* arg) {
    auto* self = static_cast<Recorder*>(arg);
    self->calls.push_back(
        Call{status, sock,
             MessagePtr(response ? CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD) : nullptr),
             std::chrono::steady_clock::now()});
  }
  size_t count() const { return calls.size(); }
};

inline std::string payloadText(const struct CoAPMessage* m) {
  if (m == nullptr || m->payloadLength == 0) return {};
  return std::string(reinterpret_cast<const char*>(m->payload), m->payloadLength);
}

inline std::vector<uint8_t> tokenOf(const struct CoAPMessage* m) {
  return std::vector<uint8_t>(m->token, m->token + m->tokenLength);
}

}  // namespace coaptest
