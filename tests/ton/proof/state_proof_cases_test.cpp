// Every state-proof case of tests/ton/fixtures/proofs/ through verify itself: real testnet chains
// and their broken variants, synthetic chains for our contract in the masterchain and in a
// basechain shard, and each way of unbinding the account state from the signed block.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ton/boc/boc_parser.h"
#include "ton/proof/state_proof.h"
#include "ton/records/block_records.h"
#include "ton/support/boc_test_util.h"
#include "ton/support/proof_cases.h"

namespace {

using namespace infrastructure::ton::boc;
using namespace prooftest;
using boctest::toHex;

// Compares every decoded field with the fixture; owners arrives as a JSON object whose values are
// read as uint8_t into a map for one comparison.
void expectState(const DeviceContractState& s, const nlohmann::json& e) {
  EXPECT_EQ(toHex(s.devicePublicKey), e.at("devicePublicKey"));
  EXPECT_EQ(s.lock, e.at("lock"));
  EXPECT_EQ(s.stat, e.at("stat"));
  EXPECT_EQ(s.events, e.at("events"));
  EXPECT_EQ(s.hasNode, e.at("hasNode"));
  EXPECT_EQ(s.nodeWorkchain, e.at("nodeWorkchain"));
  EXPECT_EQ(toHex(s.nodeHash), e.at("nodeHash"));
  EXPECT_EQ(s.cronSchedule, e.at("cronSchedule"));
  std::map<std::string, uint8_t> owners;
  for (const auto& [k, v] : e.at("owners").items()) owners[k] = v.get<uint8_t>();
  EXPECT_EQ(s.owners, owners);
}

class ProofCases : public ::testing::TestWithParam<std::string> {};

// Each fixture file is one case: verify must give the expected status and message, and optional
// "chain" and "unverified" sections also check the chain stage alone and the parse that skips
// verification.
TEST_P(ProofCases, VerifyGivesTheExpectedAnswer) {
  const ProofCase c = loadProofCase(GetParam());
  SCOPED_TRACE(c.name);
  const VerifyResult r =
      BocStateProofVerifier().verify(c.bundle, c.checkpoint, c.now, c.maxAge, c.maxDrift);
  const auto& e = c.expect;
  EXPECT_EQ(r.status, e.at("status").get<int>()) << r.message;
  if (e.contains("message")) {
    EXPECT_EQ(r.message, e.at("message"));
  }
  // Every result, accepted or refused, carries a message.
  EXPECT_FALSE(r.message.empty());
  if (r.status == Accepted) {
    expectState(r.state, e.at("state"));
    // lastTransLt is compared as decimal text, the form the fixture stores.
    EXPECT_EQ(std::to_string(r.lastTransLt), e.at("lastTransLt"));
  } else {
    // A refusal must leave the state's owners empty and lastTransLt at zero.
    EXPECT_EQ(r.state.owners.size(), 0u) << "no device data on a refusal";
    EXPECT_EQ(r.lastTransLt, 0u);
  }

  if (e.contains("chain")) {
    TlReader reader(c.bundle.block_proof_boc);
    // Reads the proof envelope directly and checks the chain from the checkpoint anchor to the
    // bundle's master block, apart from the account checks verify makes.
    const PartialBlockProof proof = reader.readPartialBlockProof();
    const ChainCheckResult chain =
        verifyBlockChain(proof, c.checkpoint.anchor, c.bundle.master_block_id);
    EXPECT_EQ(chain.code, e["chain"].at("code").get<int>()) << chain.detail;
    if (e["chain"].contains("detail")) {
      EXPECT_EQ(chain.detail, e["chain"]["detail"]);
    }
  }

  if (e.contains("unverified")) {
    const UnverifiedAccountState u = parseAccountStateUnverified(c.bundle);
    EXPECT_EQ(u.ok, e["unverified"].at("ok").get<bool>()) << u.error;
    // As with verify, the error text is set on success too.
    EXPECT_FALSE(u.error.empty());
    if (e["unverified"].contains("error")) {
      EXPECT_EQ(u.error, e["unverified"]["error"]);
    }
    if (u.ok) expectState(u.state, e["unverified"].at("state"));
  }
}

std::string caseName(const ::testing::TestParamInfo<std::string>& info) {
  // gtest allows only letters, digits and underscores in parameter names, so every other character
  // of the file stem becomes '_'; the cast keeps isalnum defined for bytes above 127.
  std::string name = std::filesystem::path(info.param).stem().string();
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ProofCases,
                         ::testing::ValuesIn(proofCaseFiles(CORVANE_SOURCE_DIR)), caseName);

}  // namespace

namespace {

// The trust-anchor examples: each configuration proof is bound to its key block, keeps its
// BlockInfo and gives the set the file lists, read with the verifier's own functions.
TEST(AnchorCases, ConfigProofGivesTheListedSet) {
  for (const char* name : {"anchor-testnet-1_keyblock", "anchor-synthetic-k0"}) {
    SCOPED_TRACE(name);
    std::ifstream in(proofCasesDir(CORVANE_SOURCE_DIR) + "/" + name + ".json");
    const auto j = nlohmann::json::parse(in);
    const BlockIdExt block = blockIdFromJson(j.at("block_id"));
    const auto root = parseBoc(base64Bytes(j.at("configProof"))).singleRoot();
    // The proof must match the block's root hash before anything is read from it.
    ASSERT_EQ(checkMerkleProof(*root, block.rootHash), kMerkleOk);
    // refs[0] of the proof root is the cell both the BlockInfo reader and the validator-set reader
    // start from.
    const BlockInfoFields info = readBlockInfo(root->refs[0]);
    EXPECT_TRUE(info.keyBlock);
    EXPECT_EQ(info.seqno, block.seqno);
    const ValidatorSet set = validatorSetFromConfigProof(root->refs[0], kMaxValidators);
    const ValidatorSet listed = validatorSetFromJson(j.at("validatorSet"));
    EXPECT_EQ(set.utimeSince, listed.utimeSince);
    EXPECT_EQ(set.utimeUntil, listed.utimeUntil);
    EXPECT_EQ(set.total, listed.total);
    EXPECT_EQ(set.main, listed.main);
    EXPECT_EQ(set.totalWeight, listed.totalWeight);
    ASSERT_EQ(set.validators.size(), listed.validators.size());
    // Validators must match position by position, not just as a set.
    for (size_t k = 0; k < set.validators.size(); ++k) {
      EXPECT_EQ(set.validators[k].publicKey, listed.validators[k].publicKey) << k;
      EXPECT_EQ(set.validators[k].weight, listed.validators[k].weight) << k;
    }
  }
}

}  // namespace
