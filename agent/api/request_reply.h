// One device API exchange without its transport: the request a resource is asked and the reply it
// gives, as plain values. The CoAP server (agent/api/server_resources.h) and the relay loop
// (agent/loops/relay_loop.h) each make a Request from what reached them, run a resource of the
// route table (agent/api/device_api.h) and deliver the Reply their own way; nothing here knows of
// a CoAP message, an endpoint or a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "coap/wire/coap_message.h"

namespace deviceapi {

// The response codes the device API answers with.
constexpr uint8_t kChanged = COAP_CODE_CHANGED;                      // 2.04
constexpr uint8_t kContent = COAP_CODE_CONTENT;                      // 2.05
constexpr uint8_t kBadRequest = COAP_CODE_BAD_REQUEST;               // 4.00
constexpr uint8_t kUnauthorized = COAP_CODE_UNAUTHORIZED;            // 4.01
constexpr uint8_t kForbidden = COAP_CODE_FORBIDDEN;                  // 4.03
constexpr uint8_t kInternalError = COAP_CODE_INTERNAL_SERVER_ERROR;  // 5.00
constexpr uint8_t kUnavailable = COAP_CODE_SERVICE_UNAVAILABLE;      // 5.03

struct Request {
  const char* path = "";            // the route's path with its '/', e.g. "/info" (a literal)
  uint8_t method = COAP_CODE_POST;  // the request code the route was registered for
  std::string body;                 // the payload as text; "" when there is none
};

// What a resource answered. A resource sets the code on every path; the payload stays empty when
// it answers without one. A transport starts the reply with the code its response was preset to
// (2.05 for both) and writes the payload only when it is not empty.
struct Reply {
  uint8_t code = COAP_CODE_CONTENT;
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
