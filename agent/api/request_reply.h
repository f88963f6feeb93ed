// One device API exchange without its transport: the request a resource is asked and the reply it
// gives, as plain values. The CoAP server (agent/api/server_resources.h) and the relay loop
// (agent/loops/relay_loop.h) each make a Request from what reached them, run a resource of the
// route table (agent/api/device_api.h) and deliver the Reply their own way; nothing here knows of
// a CoAP message, an endpoint or a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace deviceapi {

// The request and response codes of the device API, numbered as CoAP numbers them (class << 5 |
// detail). The CoAP server checks them against the CoAP layer's names where the two meet
// (server_resources.cpp); the relay posts the response codes as class * 100 + detail.
constexpr uint8_t kGet = 1;
constexpr uint8_t kPost = 2;
constexpr uint8_t kChanged = (2 << 5) | 4;        // 2.04
constexpr uint8_t kContent = (2 << 5) | 5;        // 2.05
constexpr uint8_t kBadRequest = (4 << 5) | 0;     // 4.00
constexpr uint8_t kUnauthorized = (4 << 5) | 1;   // 4.01
constexpr uint8_t kForbidden = (4 << 5) | 3;      // 4.03
constexpr uint8_t kInternalError = (5 << 5) | 0;  // 5.00
constexpr uint8_t kUnavailable = (5 << 5) | 3;    // 5.03

// The code every reply starts with, on both transports: a resource that returns without setting
// a code has failed to answer, and the caller is told so (5.00 without a payload, over CoAP and
// through the relay alike) rather than handed an empty success.
constexpr uint8_t kNoAnswer = kInternalError;

struct Request {
  const char* path = "";   // the route's path with its '/', e.g. "/info" (a literal)
  uint8_t method = kPost;  // the request code the route was registered for
  std::string body;        // the payload as text; "" when there is none
};

// What a resource answered. A resource sets the code on every path; the payload stays empty when
// it answers without one. Both transports start from a default Reply (kNoAnswer, no payload),
// never from their own message, and send the payload only when it is not empty.
struct Reply {
  uint8_t code = kNoAnswer;
  std::string payload;
};

// A resource answered at once, on the calling thread.
using Handler = void (*)(const Request& request, Reply* reply);

// The rest of an exchange whose checks have passed (the write of the device state, the answer),
// left to whoever delivers the reply: the relay runs it at once, the server on a worker thread.
// Fills *reply, a failure included (5.00 with its text): on a worker thread nothing would catch.
using FinishStep = std::function<void(Reply* reply)>;

// Sets the reply's code and, only when `body` is not empty, its payload.
void respond(Reply* reply, uint8_t code, const std::string& body);

}  // namespace deviceapi
