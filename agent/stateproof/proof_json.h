// The JSON forms the node's state-proof bundle and the device's trust files share: strict member
// readers and the block-id object.
//
// Strict means one form per member: a number is an integer of its range (no float, no text, no
// null, no boolean), a hash is 64 hex characters, a shard 1 to 16 hex digits, a decimal text digits
// only. A bundle or a file that states a member in another form is not ours. Every failure throws
// std::runtime_error "<member>: <what broke>". Pure: no I/O, no state.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ton/chain/tl_proof.h"

namespace application {

// A block-id object: "wc" (integer, default 0), "shard" (1 to 16 hex digits, default
// "8000000000000000"), "seqno" (uint32, default 0), "root_hash" and "file_hash" (64 hex, default
// zero). Throws std::runtime_error "<member>: ..." for a member of another type or a bad text, and
// for a value that is not an object.
infrastructure::ton::boc::BlockIdExt parseBlockId(const nlohmann::json& value);

namespace proof_json {

// The masterchain's one shard, and the shard a member without "shard" names.
inline constexpr uint64_t kRootShard = 0x8000000000000000ULL;

// Throws std::runtime_error "<member>: <what>".
[[noreturn]] void fail(const std::string& member, const std::string& what);

// Unsigned integer member within `max`; `fallback` when absent.
uint64_t unsignedMember(const nlohmann::json& object, const char* name, uint64_t fallback,
                        uint64_t max);
// Integer member within int32; `fallback` when absent.
int32_t int32Member(const nlohmann::json& object, const char* name, int32_t fallback);
// Text member (points into `object`, which must outlive it); nullptr when absent.
const std::string* textMember(const nlohmann::json& object, const char* name);
// 64-hex-character member; zero when absent.
infrastructure::ton::boc::Bytes32 hashMember(const nlohmann::json& object, const char* name);
// Shard member (1 to 16 hex digits); kRootShard when absent.
uint64_t shardMember(const nlohmann::json& object, const char* name);
// Decimal text, digits only, within 64 bits.
uint64_t decimalText(const std::string& text, const char* name);
// Standard base64 text member decoded; empty when absent.
std::vector<uint8_t> base64Member(const nlohmann::json& object, const char* name);
// The member `name`, which must be present ("<name>: missing" otherwise).
const nlohmann::json& requiredObject(const nlohmann::json& object, const char* name);

// 16 lower-case hex digits.
std::string shardHex(uint64_t shard);
// The block-id object parseBlockId reads: shard as 16 lower-case hex digits, hashes as 64.
nlohmann::json blockIdJson(const infrastructure::ton::boc::BlockIdExt& block);

}  // namespace proof_json
}  // namespace application
