// The node's bundle JSON: every member read from a generated case, the defaults, and each member
// stated in a form that is not ours refused.
#include "agent/stateproof/bundle_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/helpers.h"
#include "ton/support/proof_cases.h"

namespace {

namespace boc = infrastructure::ton::boc;
using nlohmann::json;

const std::string kProofs = std::string(CORVANE_SOURCE_DIR) + "/tests/ton/fixtures/proofs/";

json caseJson(const std::string& name) { return parseJson(readFile(kProofs + name + ".json")); }

TEST(StateProofBundleJson, WellFormedBundlesReadEveryMemberAndDefaults) {
  const json c = caseJson("syn-basechain-accepted");
  const prooftest::ProofCase pc = prooftest::loadProofCase(kProofs + "syn-basechain-accepted.json");
  // The case's bundle member is re-serialised and parsed, then compared field by field with what
  // loadProofCase reads from the same file, so the two readers must agree.
  const boc::StateProofBundle b = application::parseStateProofBundle(c.at("bundle").dump());
  EXPECT_EQ(b.contract_address, pc.bundle.contract_address);
  EXPECT_EQ(b.account_state_boc, pc.bundle.account_state_boc);
  EXPECT_EQ(b.shard_proof_boc, pc.bundle.shard_proof_boc);
  EXPECT_FALSE(b.shard_proof_boc.empty());
  EXPECT_EQ(b.proof_boc, pc.bundle.proof_boc);
  EXPECT_EQ(b.block_proof_boc, pc.bundle.block_proof_boc);
  EXPECT_EQ(b.master_block_id, pc.bundle.master_block_id);
  EXPECT_EQ(b.shard_block_id, pc.bundle.shard_block_id);
  EXPECT_EQ(b.block_utime, pc.bundle.block_utime);
  EXPECT_EQ(b.last_tx_lt, pc.bundle.last_tx_lt);

  // Only the two ids and last_tx_lt are given; shard is hex text. Absent members take defaults:
  // version 1, master shard 0x8000000000000000, workchain 0 and empty BOCs. last_tx_lt's decimal
  // text is 2^64−1.
  const boc::StateProofBundle d = application::parseStateProofBundle(
      R"({"master_block_id":{},"shard_block_id":{"shard":"c","wc":-1},
          "last_tx_lt":"18446744073709551615"})");
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.master_block_id.shard, 0x8000000000000000ULL);
  EXPECT_EQ(d.master_block_id.workchain, 0);
  EXPECT_EQ(d.shard_block_id.shard, 0xcULL);
  EXPECT_EQ(d.shard_block_id.workchain, -1);
  EXPECT_EQ(d.last_tx_lt, UINT64_MAX);
  EXPECT_TRUE(d.proof_boc.empty());
}

TEST(StateProofBundleJson, AMemberOfAnotherTypeOrTextIsAMalformedBundle) {
  const std::string ids = R"("master_block_id":{},"shard_block_id":{})";
  const std::string hash63(63, 'a');
  // Each head names one member in a form that is refused: a number where text belongs, a sign, a
  // leading blank, trailing text, no digits, or a value past the member's range.
  const char* const cases[] = {
      R"({"last_tx_lt":5,)",                       // a number, not a text
      R"({"last_tx_lt":"-1",)",                    // a sign
      R"({"last_tx_lt":" 5",)",                    // a blank strtoull would skip
      R"({"last_tx_lt":"5x",)",                    // trailing text
      R"({"last_tx_lt":"",)",                      // no digits
      R"({"last_tx_lt":"18446744073709551616",)",  // 2^64
      R"({"version":-1,)",
      R"({"version":1.5,)",
      R"({"version":"1",)",
      R"({"block_utime":null,)",
      R"({"config_seqno":4294967296,)",
      R"({"contract_address":5,)",
      R"({"proof_boc":"@@@@",)",
      R"({"last_tx_hash":"abc",)",
  };
  for (const char* head : cases) {
    // The two required ids and the closing brace follow each head, so the named member is the only
    // fault.
    const std::string body = std::string(head) + ids + "}";
    EXPECT_ANY_THROW(application::parseStateProofBundle(body)) << body;
  }
  // Both ids are required. A 63-character root_hash, a 17-digit hex shard, wc as text or past 32
  // bits, a negative seqno and non-object ids are all refused, as is a body that is not a JSON
  // object.
  const std::string broken[] = {
      R"({"master_block_id":{}})",  // no shard_block_id, although verify does not use it
      R"({"shard_block_id":{}})",
      R"({"master_block_id":{"root_hash":")" + hash63 + R"("},"shard_block_id":{}})",
      R"({"master_block_id":{"shard":"8000000000000000a"},"shard_block_id":{}})",
      R"({"master_block_id":{"wc":"-1"},"shard_block_id":{}})",
      R"({"master_block_id":{"wc":2147483648},"shard_block_id":{}})",
      R"({"master_block_id":{"seqno":-1},"shard_block_id":{}})",
      R"({"master_block_id":[],"shard_block_id":{}})",
      R"([])",
      "not json",
  };
  for (const std::string& body : broken) {
    EXPECT_ANY_THROW(application::parseStateProofBundle(body)) << body;
  }
}

}  // namespace
