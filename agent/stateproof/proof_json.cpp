// The strict JSON readers of the bundle and the trust files, and the block-id object.
#include "agent/stateproof/proof_json.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "foundation/helpers.h"
#include "ton/proof/state_proof.h"

namespace application {

namespace boc = infrastructure::ton::boc;
using boc::Bytes32;
using nlohmann::json;

namespace proof_json {

// Always throws, which lets callers such as base64Member end inside a catch without a return.
void fail(const std::string& member, const std::string& what) {
  throw std::runtime_error(member + ": " + what);
}

// Floats, negatives, texts, null and booleans are refused: a bundle or file that states a number
// in another form is not ours.
uint64_t unsignedMember(const json& object, const char* name, uint64_t fallback, uint64_t max) {
  // nlohmann keeps non-negative integers as unsigned and negative ones as signed, so -5 fails with
  // "negative" while 1.5, "5" or null fail with "expected an unsigned integer".
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_number_unsigned()) {
    if (it->is_number_integer()) fail(name, "negative");
    fail(name, "expected an unsigned integer");
  }
  const uint64_t value = it->get<uint64_t>();
  // max is inclusive: with max 4294967295, the value 4294967296 fails with "out of range".
  if (value > max) fail(name, "out of range");
  return value;
}

int32_t int32Member(const json& object, const char* name, int32_t fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_number_integer()) fail(name, "expected an integer");
  // Non-negative values arrive unsigned and need only the upper bound; negative ones arrive as
  // int64 and need only the lower: 2147483648 fails, -2147483648 passes.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      fail(name, "out of range");
    }
    return static_cast<int32_t>(value);
  }
  const int64_t value = it->get<int64_t>();
  if (value < std::numeric_limits<int32_t>::min()) fail(name, "out of range");
  return static_cast<int32_t>(value);
}

const std::string* textMember(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return nullptr;
  if (!it->is_string()) fail(name, "expected a string");
  return &it->get_ref<const std::string&>();
}

namespace {

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Bytes32 hashText(const std::string& text, const char* name) {
  // Checking the length and every character first makes any bad text fail with this member's
  // message rather than the decoder's.
  if (text.size() != 64) fail(name, "expected 64 hex characters");
  for (char c : text) {
    if (!isHexDigit(c)) fail(name, "expected 64 hex characters");
  }
  Bytes32 out{};
  const std::vector<uint8_t> bytes = hex_decode(text);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Digits fold in from the left, one nibble each, so 16 digits fill 64 bits exactly and a short
// text is right-aligned: "8" gives 0x8, not kRootShard.
uint64_t shardText(const std::string& text, const char* name) {
  if (text.empty() || text.size() > 16) fail(name, "expected 1 to 16 hex digits");
  uint64_t value = 0;
  for (char c : text) {
    if (!isHexDigit(c)) fail(name, "expected 1 to 16 hex digits");
    // isxdigit has already passed c, so anything that is not a decimal digit is a letter a to f,
    // in either case.
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

Bytes32 hashMember(const json& object, const char* name) {
  const std::string* text = textMember(object, name);
  return text == nullptr ? Bytes32{} : hashText(*text, name);
}

uint64_t shardMember(const json& object, const char* name) {
  const std::string* text = textMember(object, name);
  return text == nullptr ? kRootShard : shardText(*text, name);
}

// Digits only, within 64 bits: strtoull would take blanks, a sign and wrap-around.
uint64_t decimalText(const std::string& text, const char* name) {
  // The overflow test runs before each multiply. "18446744073709551615" ends exactly at the
  // maximum. For "18446744073709551616" the last step has value 1844674407370955161, above (max -
  // 6) / 10 = 1844674407370955160, so it fails.
  if (text.empty()) fail(name, "expected decimal digits");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') fail(name, "expected decimal digits");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) fail(name, "out of range");
    value = value * 10 + digit;
  }
  return value;
}

std::vector<uint8_t> base64Member(const json& object, const char* name) {
  const std::string* text = textMember(object, name);
  if (text == nullptr) return {};
  // Decoder errors are rethrown under the member's name.
  try {
    return base64_decode(*text);
  } catch (const std::exception& e) {
    fail(name, e.what());
  }
}

// Only presence is checked; parseBlockId refuses a value that is not an object.
const json& requiredObject(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) fail(name, "missing");
  return *it;
}

std::string shardHex(uint64_t shard) {
  char text[17];
  // %016 pads to 16 digits, so kRootShard prints as "8000000000000000" and 1 as
  // "0000000000000001"; the 17 bytes hold the digits and the terminator.
  std::snprintf(text, sizeof text, "%016" PRIx64, shard);
  return text;
}

// The members and their forms match what parseBlockId reads, so the output parses back to the same
// block.
json blockIdJson(const boc::BlockIdExt& block) {
  return json{{"wc", block.workchain},
              {"shard", shardHex(block.shard)},
              {"seqno", block.seqno},
              {"root_hash", boc::hashToHex(block.rootHash)},
              {"file_hash", boc::hashToHex(block.fileHash)}};
}

}  // namespace proof_json

using namespace proof_json;

boc::BlockIdExt parseBlockId(const json& value) {
  if (!value.is_object()) throw std::runtime_error("block id: expected an object");
  boc::BlockIdExt block;
  // Every member has a default, so an empty object yields workchain 0, kRootShard, seqno 0 and
  // zero hashes.
  block.workchain = int32Member(value, "wc", 0);
  block.shard = shardMember(value, "shard");
  block.seqno = static_cast<uint32_t>(
      unsignedMember(value, "seqno", 0, std::numeric_limits<uint32_t>::max()));
  block.rootHash = hashMember(value, "root_hash");
  block.fileHash = hashMember(value, "file_hash");
  return block;
}

}  // namespace application
