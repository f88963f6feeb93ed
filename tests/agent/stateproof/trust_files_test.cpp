// The trust files beside the contract file: where they lie, and which anchors are taken (with the
// set their proof holds) and which refused.
#include "agent/stateproof/trust_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "foundation/helpers.h"
#include "support/test_support.h"
#include "ton/chain/tl_proof.h"
#include "ton/support/proof_cases.h"

namespace {

namespace boc = infrastructure::ton::boc;
using nlohmann::json;

// Directory of the generated proof cases, under the source root the build passes in as
// CORVANE_SOURCE_DIR.
const std::string kProofs = std::string(CORVANE_SOURCE_DIR) + "/tests/ton/fixtures/proofs/";

// Loads the named case from the fixture directory, adding the .json extension.
json caseJson(const std::string& name) { return parseJson(readFile(kProofs + name + ".json")); }

std::string hexOf(const boc::Bytes32& h) { return boc::hashToHex(h); }

TEST(StateProofGateFiles, TheyLieBesideTheContractFile) {
  // A relative contract path gets a leading ./ and an absolute one keeps its root. Either way the
  // trust file is the contract path with the suffix appended, so it lands in the same folder.
  EXPECT_EQ(application::besideContract("corvane.contract.json", application::kCheckpointSuffix),
            "./corvane.contract.json.stateproof-checkpoint.json");
  EXPECT_EQ(application::besideContract("data/c.json", application::kAnchorSuffix),
            "./data/c.json.stateproof-anchor.json");
  EXPECT_EQ(application::besideContract("/var/lib/c.json", application::kCheckpointSuffix),
            "/var/lib/c.json.stateproof-checkpoint.json");
}

// --- the trust anchor ---

TEST(TrustAnchorFile, AProvisionedAnchorYieldsTheSetItsProofHolds) {
  // A synthetic key block and a testnet key block: both must read back the id and set that the
  // fixture records.
  for (const char* name : {"anchor-synthetic-k0", "anchor-testnet-1_keyblock"}) {
    SCOPED_TRACE(name);
    const json fixture = caseJson(name);
    const boc::TrustAnchor a = application::anchorFromFileText(fixture.dump());
    EXPECT_TRUE(a.present);
    EXPECT_EQ(a.seqno, fixture.at("block_id").at("seqno").get<uint32_t>());
    EXPECT_EQ(hexOf(a.rootHash), fixture.at("block_id").at("root_hash"));
    EXPECT_EQ(hexOf(a.fileHash), fixture.at("block_id").at("file_hash"));
    // The expected set comes from the fixture's plain validatorSet member, while the anchor's set
    // is decoded from configProof. Their agreement shows the set is taken from the proof.
    const boc::ValidatorSet want = prooftest::validatorSetFromJson(fixture.at("validatorSet"));
    ASSERT_EQ(a.validatorSet.validators.size(), want.validators.size());
    for (size_t i = 0; i < want.validators.size(); ++i) {
      EXPECT_EQ(a.validatorSet.validators[i].publicKey, want.validators[i].publicKey);
      EXPECT_EQ(a.validatorSet.validators[i].weight, want.validators[i].weight);
    }
    EXPECT_EQ(a.validatorSet.main, want.main);
    // What the device writes reads back as the same anchor.
    const boc::BlockIdExt block = prooftest::blockIdFromJson(fixture.at("block_id"));
    // Round trip: anchorFileText builds the file text from the block id and the raw proof bytes,
    // and reading it back must give the same seqno and validator count.
    const boc::TrustAnchor again = application::anchorFromFileText(application::anchorFileText(
        block, prooftest::base64Bytes(fixture.at("configProof").get<std::string>())));
    EXPECT_EQ(again.seqno, a.seqno);
    EXPECT_EQ(again.validatorSet.validators.size(), a.validatorSet.validators.size());
  }
}

TEST(TrustAnchorFile, AnAnchorThatDoesNotProveItsBlockIsRefused) {
  // Each case starts from the good k0 anchor and breaks exactly one thing, so a refusal is caused
  // by that change alone.
  const json good = caseJson("anchor-synthetic-k0");
  // The key block of another synthetic world: a sound proof, but of another block.
  const prooftest::ProofCase other = prooftest::loadProofCase(kProofs + "syn-stale.json");
  boc::TlReader reader(other.bundle.block_proof_boc);
  // The config proof of the first link in syn-stale's chain is sound by itself but belongs to
  // another block, so the proof must be bound to the named id.
  const std::vector<uint8_t> otherBytes = reader.readPartialBlockProof().steps.at(0).configProof;
  const std::string otherProof = base64_encode(otherBytes.data(), otherBytes.size());
  std::vector<std::pair<std::string, json>> cases;
  auto with = [&](const std::string& what, auto change) {
    json j = good;
    change(j);
    cases.emplace_back(what, j);
  };
  with("seqno other than the proof's", [](json& j) { j["block_id"]["seqno"] = 1001; });
  with("root hash other than the proof's",
       [](json& j) { j["block_id"]["root_hash"] = std::string(64, 'a'); });
  with("proof of another block", [&](json& j) { j["configProof"] = otherProof; });
  // Workchain 0 is not the masterchain. The k0 anchor names workchain -1.
  with("not a masterchain block", [](json& j) { j["block_id"]["wc"] = 0; });
  with("no proof", [](json& j) { j.erase("configProof"); });
  // Keeps only the first 200 base64 characters, so the proof cannot decode whole.
  with("truncated proof",
       [](json& j) { j["configProof"] = j["configProof"].get<std::string>().substr(0, 200); });
  with("no block", [](json& j) { j.erase("block_id"); });
  for (const auto& [what, j] : cases) {
    // Every broken variant must throw. Which reason is given is not checked here.
    EXPECT_ANY_THROW(application::anchorFromFileText(j.dump())) << what;
  }
  // The reason is logged: it gives where the text went wrong, never what the file holds.
  EXPECT_EQ(testsupport::errorOf([] { application::anchorFromFileText("{\"secret\": x"); }),
            "not JSON (syntax error at byte 12)");
}

}  // namespace
