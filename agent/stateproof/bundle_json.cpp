// The reader of the node's state-proof bundle JSON.
#include "agent/stateproof/bundle_json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "agent/stateproof/proof_json.h"
#include "foundation/helpers.h"

namespace application {

namespace boc = infrastructure::ton::boc;
using nlohmann::json;
using proof_json::base64Member;
using proof_json::decimalText;
using proof_json::fail;
using proof_json::hashMember;
using proof_json::requiredObject;
using proof_json::textMember;
using proof_json::unsignedMember;

// Members are read in a fixed order, so the first faulty one is the one the exception names.
// Block-id errors get their member's name prefixed through fail: a seqno of 4294967296 inside
// master_block_id surfaces as "master_block_id: seqno: out of range".
boc::StateProofBundle parseStateProofBundle(const std::string& body) {
  const json j = parseJson(body);
  if (!j.is_object()) throw std::runtime_error("bundle: expected a JSON object");
  boc::StateProofBundle bundle;
  // An absent version becomes 1 and zero is accepted; the bound makes the narrowing cast exact.
  bundle.version =
      static_cast<uint32_t>(unsignedMember(j, "version", 1, std::numeric_limits<uint32_t>::max()));
  if (const std::string* address = textMember(j, "contract_address")) {
    bundle.contract_address = *address;
  }
  // Absent proof members decode to empty byte vectors without an error here.
  bundle.account_state_boc = base64Member(j, "account_state_boc");
  bundle.shard_proof_boc = base64Member(j, "shard_proof_boc");
  bundle.proof_boc = base64Member(j, "proof_boc");
  bundle.block_proof_boc = base64Member(j, "block_proof_boc");
  try {
    bundle.master_block_id = parseBlockId(requiredObject(j, "master_block_id"));
  } catch (const std::exception& e) {
    fail("master_block_id", e.what());
  }
  try {
    bundle.shard_block_id = parseBlockId(requiredObject(j, "shard_block_id"));
  } catch (const std::exception& e) {
    fail("shard_block_id", e.what());
  }
  bundle.block_utime = unsignedMember(j, "block_utime", 0, std::numeric_limits<uint64_t>::max());
  // Without last_tx_lt the field keeps its default; when present it must be a JSON string, not a
  // number.
  if (const std::string* lt = textMember(j, "last_tx_lt")) {
    bundle.last_tx_lt = decimalText(*lt, "last_tx_lt");
  }
  // An absent hash reads as all zero bytes.
  bundle.last_tx_hash = hashMember(j, "last_tx_hash");
  bundle.config_seqno = static_cast<uint32_t>(
      unsignedMember(j, "config_seqno", 0, std::numeric_limits<uint32_t>::max()));
  return bundle;
}

}  // namespace application
