// "/sign" (POST): signs data for an owner with the device key. Answered at once by both the
// server and the relay.
//
// The body {"b", "k", "ow", "os", "uuid", "ts"}: "b" a box (base64 data encrypted to the device
// by the key "k"), "ow" a registered owner's key and "os" its signature of signRequestDigest. The
// answer is the 128 hex characters of the device's signature of the decoded bytes, 2.05. The
// request is recorded in the command replay guard (application::CommandReplayGuard) under its
// uuid and owner, like a command: the same request again gets the same signature back, anything
// else with that uuid is refused 4.01 "replayed or stale request".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "agent/api/request_reply.h"

namespace deviceapi {

// Checks the fields, the owner and its signature, records the request, decrypts the box and
// signs. Refusals: 4.00 (parsing, a missing field, the uuid, the box, its base64), 4.01 (owner,
// signature, replay), 5.00 when signing fails.
void sign(const Request& request, Reply* reply);

// The digest that an owner signs for "/sign": SHA-256 of "corvane-sign" NUL address NUL b NUL
// decimal ts NUL uuid.
std::array<uint8_t, 32> signRequestDigest(const std::string& address, const std::string& box,
                                          int64_t ts, const std::string& uuid);

}  // namespace deviceapi
