// The contract file's format: DeviceState to JSON and back, and the small functions the state
// store uses to normalise owner keys, resolve file paths and build a fresh record.
//
// The contract file is one compact JSON object with its members in ascending byte order of their
// names (UTF-8 written as it is). Empty texts and zero numbers are left out, except deviceAPI,
// devicePublicKey, elector, hash, vendor, walletPublicKey (always written, possibly ""),
// ownerPublicKeys (always, {} when empty), lock, stat, events, stateVerified and regEpoch.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/device_state.h"

namespace infrastructure::storage {

// The contract file's JSON object for `state`. Pure.
nlohmann::json deviceStateToJson(const DeviceState& state);

// The record held by a contract file's JSON value, starting from a default record:
//  - texts: missing or null give "";
//  - lock, stat, events, stateVerified: missing or null give false;
//  - numbers: missing or null give 0; a fraction is cut toward zero; true and false count as 1
//    and 0;
//  - ownerPublicKeys: taken only when it is an object; each value must be a string and is stored
//    under normalizeKey of its name (of two names that normalise alike, the later in byte order
//    wins);
//  - members not named in DeviceState are ignored; a value that is not an object gives the
//    default record.
// Throws the JSON library's type_error 302 when a present, non-null member has the wrong type, or
// when a number does not fit its field (negative for an unsigned field, above the field's
// maximum) or is not finite. There is no partial record.
DeviceState deviceStateFromJson(const nlohmann::json& value);

// A JSON number (true and false as 1 and 0) as a signed 64-bit value, a fraction cut toward zero.
// Throws the JSON library's type_error 302, naming `name`, for any other type, a number outside
// the 64-bit range, or one that is not finite.
int64_t jsonInt64(const nlohmann::json& value, const char* name);

// `name` of `object` as a boolean: false when `object` is not an object or the member is missing
// or null; throws the JSON library's type_error 302 when it is not a boolean.
bool jsonBoolOr(const nlohmann::json& object, const char* name);

// The canonical form of a public-key text: blanks, tabs, CRs and LFs trimmed at both ends,
// lower-cased (ASCII), and one leading "0x" removed ("0X" too, since lower-casing comes first).
std::string normalizeKey(const std::string& key);

// The path of a state file as configured: "" stays "" (no file), an absolute path is used
// unchanged, any other gets "./" in front.
std::string resolveStatePath(const std::string& configured);

// A default record named after the host, or "corvane-device" when the host name cannot be read
// or is empty.
DeviceState defaultDeviceState();

}  // namespace infrastructure::storage
