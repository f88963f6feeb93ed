// "/info" (GET): {"address", "publicKey"}, the contract address ("" while the device has none)
// and the device's public key in hex, compact JSON with sorted members, 2.05. Answered at once
// by both the server and the relay; it changes nothing and refuses nothing.
#pragma once

#include "agent/api/request_reply.h"

namespace deviceapi {

// Reads the record under its shared lock. Its DEBUG line "deviceapi::getInfo: %s" is limited
// like every handler's (agent/api/device_api.h).
void getInfo(const Request& request, Reply* reply);

}  // namespace deviceapi
