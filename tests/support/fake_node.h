// An in-process stand-in for a node, for the node client's and the services' tests and the
// node benchmark: a secured CoAP server on our own endpoint (its own random key, socket, lock and
// thread, as independent of the device's endpoint as a node in another process would be) that
// answers the routes a test gives it and records what it received.
//
// The device's node client talks to it over loopback exactly as to a real node: handshake, sealed
// requests, Block2 for long replies.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coap/endpoint/coap.h"
#include "coap/wire/coap_message.h"
#include "coap/wire/coap_uri.h"
#include "platform/udp_socket.h"
#include "support/loopback_address.h"

namespace testsupport {

// What the node received.
struct NodeRequest {
  int method = 0;                  // COAP_CODE_GET, COAP_CODE_POST, ...
  std::string path;                // "/device/pairing" (Uri-Path segments joined)
  std::vector<std::string> query;  // the Uri-Query options as they came, in order
  std::string payload;
  bool secure = false;  // it came sealed (it carried Uri-Scheme)
};

// What the node answers.
struct NodeReply {
  uint8_t code = COAP_CODE(2, 5);
  std::string payload;
};

class FakeNode {
 public:
  using Route = std::function<NodeReply(const NodeRequest&)>;

  // A node on loopback of `family` (AF_INET: 127.0.0.1, AF_INET6: ::1) with a free port.
  explicit FakeNode(int family = AF_INET) : family_(family) {
    coap_ = Coap(nullptr, 0, 0);
    fd_ = platform::udpOpen(family);
    if (coap_ == nullptr || fd_ < 0) throw std::runtime_error("FakeNode: cannot start");
    if (family == AF_INET6) (void)platform::udpSetDualStack(fd_, false);
    if (platform::udpBind(fd_, loopback(family, 0)) != 0) {
      throw std::runtime_error("FakeNode: cannot bind");
    }
    const int buffer = 4 << 20;  // a window of blocks in flight must not overflow the queue
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_storage local{};
    platform::udpLocalAddress(fd_, &local);
    port_ = SockAddr_GetPort(&local);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNode() {
    running_ = false;
    thread_.join();
    Coap_Free(coap_);
    platform::udpClose(fd_);
  }
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  // "127.0.0.1:<port>" or "[::1]:<port>".
  std::string hostport() const {
    return (family_ == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port_);
  }
  uint16_t port() const { return port_; }

  // Answers GET and POST for `path` ("/device/seqno") with `route`, run on the node's thread. A
  // route may sleep to delay its reply (the node answers nothing else meanwhile).
  void on(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_.push_back(Entry{path, std::move(route), this});
    Entry& entry = routes_.back();
    Coap_AddRes(coap_, entry.path.c_str(), COAP_METHOD_GET | COAP_METHOD_POST, &FakeNode::handle,
                &entry);
  }
  // The same with a fixed reply.
  void answer(const std::string& path, const std::string& payload, uint8_t code = COAP_CODE(2, 5)) {
    on(path, [payload, code](const NodeRequest&) { return NodeReply{code, payload}; });
  }

  // Every request a route answered so far, in order of arrival.
  std::vector<NodeRequest> received() const {
    std::lock_guard lock(recordMutex_);
    return received_;
  }
  std::vector<NodeRequest> received(const std::string& path) const {
    std::vector<NodeRequest> out;
    for (const NodeRequest& r : received()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  struct Entry {
    std::string path;
    Route route;
    FakeNode* node;
  };

  static std::string options(const struct CoAPMessage* m, uint32_t number, const char* joiner,
                             std::vector<std::string>* items) {
    std::string out;
    for (const CoAPOptionRecord* o = m->options.head; o != nullptr; o = o->next) {
      if (o->number != number) continue;
      const std::string text(reinterpret_cast<const char*>(o->value), o->length);
      if (items != nullptr) items->push_back(text);
      out += joiner + text;
    }
    return out;
  }

  static NodeRequest describe(const struct CoAPMessage* request) {
    NodeRequest r;
    r.method = CoAPMessage_GetCode(request);
    r.path = options(request, COAP_OPTION_URI_PATH, "/", nullptr);
    options(request, COAP_OPTION_URI_QUERY, "", &r.query);
    r.secure = CoAPMessage_GetOption(request, COAP_OPTION_URI_SCHEME, nullptr) != nullptr;
    size_t length = 0;
    const uint8_t* bytes = CoAPMessage_GetPayload(request, &length, 0);
    if (bytes != nullptr) r.payload.assign(reinterpret_cast<const char*>(bytes), length);
    return r;
  }

  static int handle(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response,
                    void* arg) {
    auto* entry = static_cast<Entry*>(arg);
    const NodeRequest r = describe(request);
    {
      std::lock_guard lock(entry->node->recordMutex_);
      entry->node->received_.push_back(r);
    }
    const NodeReply reply = entry->route(r);
    CoAPMessage_SetCode(response, reply.code);
    if (!reply.payload.empty()) {
      CoAPMessage_SetPayload(response, reinterpret_cast<const uint8_t*>(reply.payload.data()),
                             reply.payload.size());
    }
    return 0;
  }

  void serve() {
    while (running_) {
      const bool ready = platform::udpWaitReadable(fd_, 20) == 1;
      std::lock_guard lock(mutex_);
      for (int i = 0; ready && i < 64; ++i) {
        if (Coap_TryRecv(coap_, fd_) != 0 && errno != EBADMSG && errno != EMSGSIZE) break;
      }
      Coap_Tick(coap_);
    }
  }

  int family_;
  struct Coap* coap_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;  // this node's own CoAP lock: its endpoint is not the device's
  std::list<Entry> routes_;
  mutable std::mutex recordMutex_;
  std::vector<NodeRequest> received_;  // guarded by recordMutex_
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace testsupport
