// The device API's plain request and reply.
#include "agent/api/request_reply.h"

namespace deviceapi {

void respond(Reply* reply, uint8_t code, const std::string& body) {
  reply->code = code;
  if (!body.empty()) reply->payload = body;
}

}  // namespace deviceapi
