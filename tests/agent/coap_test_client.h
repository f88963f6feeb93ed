// A CoAP client for the agent's tests and benchmarks: an endpoint of its own (coap/endpoint/coap.h)
// on a socket of its own, sending confirmable requests to the device's server over loopback and
// driving itself until the reply comes. Requests are marked for the security layer ("coaps"),
// which seals them after its handshake with the device; the endpoint retransmits them like any CON
// (about 1 s apart, 6 transmissions).
//
// Every call into the client's endpoint is made under the process's CoAP mutex, like the
// server's, so the two endpoints of one process never run the CoAP layer at the same time.
// One client is used by one thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>

#include "agent/coap_mutex.h"
#include "coap/endpoint/coap.h"
#include "coap/wire/coap_message.h"
#include "coap/wire/coap_uri.h"
#include "platform/udp_socket.h"

namespace agenttest {

struct CoapReply {
  bool answered = false;  // a reply came (false: no reply within the time, or the request died)
  int code = 0;
  std::string payload;
};

class CoapTestClient {
 public:
  // A client for the server on loopback `port`, over IPv4 or IPv6.
  explicit CoapTestClient(uint16_t port, int family = AF_INET) : port_(port), family_(family) {
    coap_ = Coap(nullptr, 0, 0);
    sock_ = platform::udpOpenClient(family);
    if (coap_ == nullptr || sock_ < 0) throw std::runtime_error("CoapTestClient: cannot start");
  }
  ~CoapTestClient() {
    {
      std::lock_guard lock(infrastructure::coap::coapMutex());
      Coap_Free(coap_);  // handlers still waiting get their failure call here
    }
    platform::udpClose(sock_);
  }
  CoapTestClient(const CoapTestClient&) = delete;
  CoapTestClient& operator=(const CoapTestClient&) = delete;

  // Sends `method` `path` with `payload` and waits at most `limit` for the reply.
  CoapReply request(uint8_t method, const std::string& path, const std::string& payload = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Capture& capture = send(method, path, payload);
    wait(capture, limit);
    return capture.reply;
  }

 private:
  struct Capture {
    bool done = false;
    CoapReply reply;
  };

  static void onResponse(struct Coap*, int, int status, struct CoAPMessage* response, void* arg) {
    Capture* capture = static_cast<Capture*>(arg);
    capture->done = true;
    if (status != 0 || response == nullptr) return;
    capture->reply.answered = true;
    capture->reply.code = CoAPMessage_GetCode(response);
    size_t length = 0;
    const uint8_t* bytes = CoAPMessage_GetPayload(response, &length, 0);
    if (bytes != nullptr)
      capture->reply.payload.assign(reinterpret_cast<const char*>(bytes), length);
  }

  Capture& send(uint8_t method, const std::string& path, const std::string& payload) {
    // Kept until the client goes: the endpoint may call the handler as late as Coap_Free.
    Capture& capture = captures_.emplace_back();
    struct CoAPMessage* request = CoAPMessage(COAP_TYPE_CON, method, -1, COAP_NEW_RANDOM_TOKEN);
    const std::string host = family_ == AF_INET ? "127.0.0.1" : "[::1]";
    const std::string uri = "coaps://" + host + ":" + std::to_string(port_) + path;
    if (request == nullptr || CoAPMessage_SetUri(request, uri.c_str(), 0) != 0 ||
        (!payload.empty() &&
         CoAPMessage_SetPayload(request, reinterpret_cast<const uint8_t*>(payload.data()),
                                payload.size()) != 0) ||
        CoAPMessage_SetHandler(request, onResponse, &capture) != 0) {
      CoAPMessage_Free(request);
      throw std::runtime_error("CoapTestClient: cannot build the request");
    }
    int rc = 0;
    {
      std::lock_guard lock(infrastructure::coap::coapMutex());
      rc = Coap_Send(coap_, sock_, request);
    }
    CoAPMessage_Free(request);
    if (rc != 0) throw std::runtime_error("CoapTestClient: Coap_Send failed");
    return capture;
  }

  void wait(const Capture& capture, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!capture.done && std::chrono::steady_clock::now() < deadline) {
      const bool readable = platform::udpWaitReadable(sock_, 10) > 0;
      std::lock_guard lock(infrastructure::coap::coapMutex());
      if (readable) (void)Coap_TryRecv(coap_, sock_);
      Coap_Tick(coap_);
    }
  }

  uint16_t port_;
  int family_;
  struct Coap* coap_ = nullptr;
  int sock_ = -1;
  std::list<Capture> captures_;
};

}  // namespace agenttest
