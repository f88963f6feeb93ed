// The verifier's order of checks and its edges, on one accepted masterchain bundle changed one
// member at a time; the status texts; the anchor-free parse.
#include "ton/proof/state_proof.h"

#include <gtest/gtest.h>

#include <string>

#include "ton/boc/boc_parser.h"
#include "ton/records/account_state.h"
#include "ton/records/device_data.h"
#include "ton/support/boc_test_util.h"
#include "ton/support/proof_builders.h"
#include "ton/support/proof_cases.h"
#include "ton/tlb/hashmap.h"

namespace {

using namespace infrastructure::ton::boc;
using namespace prooftest;

// Loads the JSON case of the given name from the proof-cases directory under the source tree. The
// default is the accepted masterchain bundle, and each test below changes one member of its own
// copy.
ProofCase accepted(const char* name = "syn-mc-accepted") {
  return loadProofCase(proofCasesDir(CORVANE_SOURCE_DIR) + "/" + name + ".json");
}

// A new verifier gets the bundle, checkpoint, now, maxAge and maxDrift from the case, so a test
// changes any of these on its copy before calling.
VerifyResult run(const ProofCase& c) {
  return BocStateProofVerifier().verify(c.bundle, c.checkpoint, c.now, c.maxAge, c.maxDrift);
}

// Joins the numeric status and the message with one space, so one string comparison checks both.
// For example, status 1 with "BoC too short for magic+flags" gives "1 BoC too short for
// magic+flags".
std::string outcome(const ProofCase& c) {
  const VerifyResult r = run(c);
  return std::to_string(r.status) + " " + r.message;
}

// lastTransLt 1150000123 is the value that the monotonic test below copies into the checkpoint.
TEST(Verify, TheBaseBundleIsAccepted) {
  const VerifyResult r = run(accepted());
  EXPECT_EQ(r.status, Accepted);
  EXPECT_EQ(r.message, "all steps 1-6 passed");
  EXPECT_EQ(r.lastTransLt, 1150000123u);
}

TEST(Verify, OrderOfTheFirstChecks) {
  ProofCase c = accepted();
  // Both bags broken: the account bag is parsed first.
  c.bundle.account_state_boc = {0xb5, 0xee};
  // Six bytes would fail the proof bag too, but the expected text is the account bag's error, so
  // the account bag is parsed before the proof bag.
  c.bundle.proof_boc = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(outcome(c), "1 BoC too short for magic+flags");

  // Rebuilds the proof bag from its two real roots plus a filler as a third root. The root count
  // is refused with status 1 before any merkle work.
  ProofCase three = accepted();
  const ParsedBoc proof = parseBoc(three.bundle.proof_boc);
  three.bundle.proof_boc = bagOf(
      std::vector<CellPtr>{proof.cells[proof.roots[0]], proof.cells[proof.roots[1]], filler(1)});
  EXPECT_EQ(outcome(three),
            "1 proof_boc: expected exactly 2 roots (Block, ShardStateUnsplit), got 3");

  // The first root is swapped for its own first child, which the message shows is not a
  // merkle-proof cell. The root count still passes, so the refusal comes from the cell type.
  ProofCase notProofs = accepted();
  notProofs.bundle.proof_boc = bagOf(
      std::vector<CellPtr>{proof.cells[proof.roots[0]]->refs[0], proof.cells[proof.roots[1]]});
  EXPECT_EQ(outcome(notProofs), "1 proof_boc: both roots must be merkle-proof cells");

  // Two roots in the account bag are refused by singleRoot, and its message passes through under
  // status 1.
  ProofCase accountBag = accepted();
  accountBag.bundle.account_state_boc = bagOf(std::vector<CellPtr>{filler(1), filler(2)});
  EXPECT_EQ(outcome(accountBag), "1 ParsedBoc::singleRoot: expected exactly 1 root, got 2");

  ProofCase address = accepted();
  // One missing hex digit makes the address fail to parse, and the refusal is status 3, not a
  // parse error.
  address.bundle.contract_address.pop_back();  // 63 hex digits
  EXPECT_EQ(outcome(address), "3 contract_address is malformed (expected \"wc:64-hex-chars\")");
}

// The anchor is consulted only once the account is known to be the proved one.
TEST(Verify, NoValidatorSetAfterTheAccountChecks) {
  ProofCase c = accepted();
  // An emptied validator set alone gives status 6.
  c.checkpoint.anchor.validatorSet = {};
  EXPECT_EQ(outcome(c), "6 no pinned checkpoint / validator set (fresh firmware, fail-closed)");
  // Index 5 falls in the hex part whether the prefix is "0:" or "-1:". Once this digit is flipped,
  // the same empty anchor gives a binding rejection instead, so the account check runs before the
  // anchor is read.
  c.bundle.contract_address[5] = c.bundle.contract_address[5] == '0' ? '1' : '0';
  EXPECT_EQ(run(c).status, RejectedBinding);
  ProofCase absent = accepted();
  // A checkpoint flagged absent is refused with the same no-checkpoint status.
  absent.checkpoint.anchor.present = false;
  EXPECT_EQ(run(absent).status, RejectedNoCheckpoint);
}

// Freshness on the proved gen_utime (1764999900 in the base bundle), with max_age 1800 and
// max_drift 60; the node's block_utime must be that same time.
TEST(Verify, FreshnessWindowAndTheStatedTime) {
  // Offsets below are relative to this time, so each row reads as a point in the window.
  const uint64_t gen = 1764999900;
  struct Case {
    int64_t nowFromGen;
    int64_t statedFromGen;
    std::string result;
  };
  // now = gen - 60 is a block exactly max_drift in the future and passes, while -61 is status 9.
  // now = gen + 1800 is exactly max_age and passes, while +1801 is status 8. The last row gives 8,
  // not 5, so age is taken from the proved gen_utime and checked before the stated time is
  // compared.
  const Case cases[] = {
      {0, 0, "0 all steps 1-6 passed"},
      {-60, 0, "0 all steps 1-6 passed"},
      {-61, 0, "9 block_utime too far in the future (beyond max_drift)"},
      {1800, 0, "0 all steps 1-6 passed"},
      {1801, 0, "8 block_utime older than max_age"},
      {0, 1, "5 block_utime != gen_utime of the proved masterchain block"},
      {0, -1000, "5 block_utime != gen_utime of the proved masterchain block"},
      {1801, 1801, "8 block_utime older than max_age"},  // a stale block stated as fresh
  };
  for (const auto& k : cases) {
    ProofCase c = accepted();
    // The arithmetic is signed so that negative offsets such as -61 subtract from gen instead of
    // wrapping an unsigned value.
    c.now = static_cast<uint64_t>(static_cast<int64_t>(gen) + k.nowFromGen);
    c.bundle.block_utime = static_cast<uint64_t>(static_cast<int64_t>(gen) + k.statedFromGen);
    // Streams both offsets so that a failing row can be identified.
    EXPECT_EQ(outcome(c), k.result) << k.nowFromGen << " " << k.statedFromGen;
  }
}

TEST(Verify, MonotonicAgainstTheCheckpoint) {
  ProofCase same = accepted();
  // A checkpoint equal to the bundle's own seqno and lt must not count as a rollback.
  same.checkpoint.seqno = same.bundle.master_block_id.seqno;
  same.checkpoint.lastTxLt = 1150000123;
  EXPECT_EQ(run(same).status, Accepted) << "equal seqno and lt are not a rollback";
  ProofCase ahead = accepted();
  // A checkpoint one seqno ahead of the proved block gives status 10.
  ahead.checkpoint.seqno = ahead.bundle.master_block_id.seqno + 1;
  EXPECT_EQ(outcome(ahead), "10 verified proof.to.seqno < last checkpoint seqno (rollback)");
}

TEST(Verify, ABasechainBundleNeedsItsMasterchainProof) {
  // A basechain case carries both proof bags and is accepted as loaded.
  ProofCase c = accepted("syn-basechain-accepted");
  EXPECT_EQ(run(c).status, Accepted) << run(c).message;
  // The shard state must come from proof_boc, bound to the listed shard block: swapping in the
  // masterchain proof as proof_boc's block is refused.
  ProofCase swapped = c;
  // Only a non-accepted status is required here, whatever step refuses it.
  std::swap(swapped.bundle.shard_proof_boc, swapped.bundle.proof_boc);
  EXPECT_NE(run(swapped).status, Accepted);
  ProofCase empty = c;
  // With no shard proof, a shard account is refused at step 5.
  empty.bundle.shard_proof_boc.clear();
  EXPECT_EQ(outcome(empty),
            "5 shard_proof_boc missing: a shard account needs the masterchain block proof");
}

TEST(Verify, StatusTexts) {
  // Codes 0 through 10 each have their own text, and the probes 11 and -1 both fall to "unknown".
  const std::pair<int32_t, const char*> texts[] = {
      {0, "accepted"},
      {1, "rejected: BoC/TL parse error"},
      {2, "rejected: merkle proof invalid"},
      {3, "rejected: proof does not bind to contract_address"},
      {4, "rejected: block/validator-signature chain did not verify"},
      {5, "rejected: proof_boc virtual root not bound to verified block"},
      {6, "rejected: no pinned checkpoint (fresh firmware, fail-closed)"},
      {7, "rejected: data-cell parsing not implemented (phase-4 not implemented)"},
      {8, "rejected: bundle is stale"},
      {9, "rejected: block_utime too far in the future"},
      {10, "rejected: bundle is not monotonic vs. last checkpoint"},
      {11, "unknown"},
      {-1, "unknown"},
  };
  // STREQ compares the text of the C strings, not their pointers.
  for (const auto& [status, text] : texts) EXPECT_STREQ(verifyStatusText(status), text);
  // Bytes are written in index order as two lowercase digits each. Byte 0 (0xab) gives "ab", the
  // 30 zero bytes give 60 zeros, and byte 31 (0x0f) keeps its leading zero as "0f".
  Bytes32 h{};
  h[0] = 0xab;
  h[31] = 0x0f;
  EXPECT_EQ(hashToHex(h), "ab" + std::string(60, '0') + "0f");
}

TEST(UnverifiedParse, ChecksOnlyWhatTheAccountBagShows) {
  const ProofCase base = accepted();
  StateProofBundle b = base.bundle;
  // Both proof bags are cleared and the parse still succeeds, so it reads only the account bag.
  b.proof_boc.clear();
  b.block_proof_boc.clear();
  UnverifiedAccountState u = parseAccountStateUnverified(b);
  EXPECT_TRUE(u.ok) << u.error;
  // The accepted bundle's device data holds two owners.
  EXPECT_EQ(u.state.owners.size(), 2u);

  b.contract_address = "not an address";
  EXPECT_TRUE(parseAccountStateUnverified(b).ok) << "a malformed address skips the comparison";

  b.contract_address = base.bundle.contract_address;
  // A well-formed address that differs from the account's own address is refused.
  b.contract_address[5] = b.contract_address[5] == '0' ? '1' : '0';
  u = parseAccountStateUnverified(b);
  EXPECT_FALSE(u.ok);
  EXPECT_EQ(u.error,
            "account_state_boc's own address != bundle.contract_address (unverified sanity check)");

  // An account whose code hash is every byte 0x42. The expected error is the allowlist one, which
  // names that hash as 64 lowercase hex digits.
  AccountPlan other;
  other.codeHash.fill(0x42);
  other.data = deviceDataCell();
  b.account_state_boc = bagOf(accountCell(other));
  b.contract_address = "-1:" + std::string(64, '0');
  u = parseAccountStateUnverified(b);
  // Thirty-two repetitions of "42" give the 64-digit text of the filled hash.
  std::string hex42;
  for (int k = 0; k < 32; ++k) hex42 += "42";
  EXPECT_EQ(u.error, "code_hash not in the allowlist: " + hex42);

  // Three bytes fail the bag parse, and the error gains the "account_state_boc parse: " prefix.
  b.account_state_boc = {1, 2, 3};
  EXPECT_EQ(parseAccountStateUnverified(b).error,
            "account_state_boc parse: BoC too short for magic+flags");
  // An inactive account is refused by its status, not by its code.
  AccountPlan inactive;
  inactive.active = false;
  b.account_state_boc = bagOf(accountCell(inactive));
  EXPECT_EQ(parseAccountStateUnverified(b).error,
            "account is not active (account_status != active)");
}

// Library references stand for cells the proof does not carry: their hash serves where only a
// hash is needed (code), and no reader takes their bytes for the cell they name.
TEST(LibraryReferences, AreHashedNeverRead) {
  // The hash the library reference names, distinct from the reference cell's own hash.
  Bytes32 target;
  target.fill(0x6c);
  AccountPlan plan;
  plan.code = libraryCell(target);
  plan.data = deviceDataCell();
  const auto account = parseBoc(bagOf(accountCell(plan))).singleRoot();
  const AccountStateInfo info = parseAccountState(account);
  EXPECT_TRUE(info.active);
  // The code hash is the library cell's own level-0 hash, so the account is accepted without the
  // named cell.
  EXPECT_EQ(info.codeHash, plan.code->hash(0));
  EXPECT_NE(info.codeHash, target) << "the reference's own hash, not the hash it names";

  const std::string refused = "CellSlice: library reference (its cell is not in the proof)";
  const auto library = parseBoc(bagOf(libraryCell(target))).singleRoot();
  // Asserts the bag kept the Library type, so the refusals below are about that type.
  ASSERT_EQ(library->type, CellType::Library);
  // The device-data reader, the shard-state reader, the hashmap walk and the accounts lookup all
  // fail with the same CellSlice text. None of them reads the reference's bytes as the cell it
  // names.
  EXPECT_EQ(boctest::errorOf([&] { parseDeviceDataCellV2(library); }), refused);
  EXPECT_EQ(boctest::errorOf([&] { parseShardStateAccounts(library); }), refused);
  EXPECT_EQ(boctest::errorOf([&] {
              // The callback does nothing because the walk throws before any leaf is reached.
              hashmapForEach(
                  library, 16, [](const HashmapLeaf&) {}, 10);
            }),
            refused);
  ShardAccountsLeaf leaf;
  EXPECT_EQ(boctest::errorOf([&] { shardAccountsLookup(library, target, leaf); }), refused);
}

}  // namespace
