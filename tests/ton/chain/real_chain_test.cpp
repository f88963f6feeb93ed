// Agreement with real chain data: every root hash and Merkle virtual root that the fixtures list,
// the validator dictionaries of configuration parameter 34 walked with the hashmap walker, and the
// basechain accounts found in their pruned state proofs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/test_support.h"
#include "ton/boc/boc_parser.h"
#include "ton/boc/errors.h"
#include "ton/chain/validator_set.h"
#include "ton/records/account_state.h"
#include "ton/support/boc_test_util.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/hashmap.h"
#include "ton/tlb/tlb_readers.h"

namespace {

using namespace infrastructure::ton::boc;
using namespace boctest;

std::shared_ptr<BocCell> rootOf(const std::string& file) {
  return parseBoc(chainFixture(file)).singleRoot();
}

// ------------------------------------------------------------------ hashes and virtual roots

struct RootCase {
  // Path of the bag, relative to the chain data directory that chainFixture reads from.
  const char* file;
  const char* rootHash;  // level-0 hash of the root; for a Merkle proof its virtual root
};

// Value-parameterised suite: each RootCase listed below becomes one instance of AgreeWithTheChain.
class RootHashes : public ::testing::TestWithParam<RootCase> {};

// A Merkle proof root carries its virtual root as its stored hash, so that hex is compared
// directly and also passed back, as bytes from hash32, to checkMerkleProof. For any other root the
// hex is compared with the computed level-0 hash of the whole subtree.
TEST_P(RootHashes, AgreeWithTheChain) {
  const auto root = rootOf(GetParam().file);
  const Bytes32 expected = hash32(GetParam().rootHash);
  if (root->type == CellType::MerkleProof) {
    EXPECT_EQ(toHex(root->storedHash), GetParam().rootHash);
    EXPECT_EQ(checkMerkleProof(*root, expected), kMerkleOk);
  } else {
    EXPECT_EQ(toHex(root->hash(0)), GetParam().rootHash);
  }
}

// The expected values come from the fixtures' expected.json files (see the comment per group).
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RootHashes,
    ::testing::Values(
        // configinfo_26309435/expected.json: the Block proof's virtual root is the block's root
        // hash; the state proof's is the state root hash.
        RootCase{"mainnet/configinfo_26309435/state_proof_block.boc",
                 "6fb254367a7db4fa56bcf1c7aa0c5783a648e1f1ea9fafd72bd612d71fb5f5cd"},
        RootCase{"mainnet/configinfo_26309435/config_proof_state.boc",
                 "4ba142bd0fc799696af9c897a904e724b840cf7a8857750144e2e92558a0568e"},
        // tongo_config_proofs: param34_*.summary.json stateVirtualHash.
        RootCase{"mainnet/tongo_config_proofs/config_proof_33651872.boc",
                 "a9e24bd6d8ab0c40663ae9660d548e48acfbb0a1c6ad1337c4ae79c5312bee40"},
        RootCase{"mainnet/tongo_config_proofs/config_proof_65466080.boc",
                 "ed4059fded52a6d6a8a61f76b211cfc26fcc3c0cabd7e012e9857c3ad4917d88"},
        RootCase{"mainnet/tongo_config_proofs/config_proof_4324374.boc",
                 "8834f24e6d58eed18c924c8f3ffbe2a2299c3fadd56a30d5fa710b4d069465ab"},
        // tonutils_go/expected.json.
        RootCase{"mainnet/tonutils_go/proof_test_TestProofCheck_state_proof.boc",
                 "6ab76d71145811e08f772ec93c4159c29ca7512d3e4688b75b08382d47abd5f5"},
        RootCase{"mainnet/tonutils_go/proof_test_TestProofCreateLevel3_double_proof.boc",
                 "27fcb2cceef7159510bb08f96e037f910a38c1723d08b1fefbba43d73e660e3d"},
        RootCase{"mainnet/tonutils_go/proof_test_TestCheckCascadeProof_triple_proof.boc",
                 "6fc7808e1921ac8352cc61b1f66c6e3f08c44f17b26c9619329dc637875af5fd"},
        RootCase{"mainnet/tonutils_go/cell_test_BlockHashUniTest_block.boc",
                 "af5d3e57d0488a95de590d84c309c16b33e53961a35e24583072c39cbdbbdbcc"},
        RootCase{"mainnet/tonutils_go/cell_test_ShardStateProof_level1_block.boc",
                 "bfaa5fc9b4588a4fd58b497e809570c75a01a369a1233817ff16c7360c1755be"},
        RootCase{"mainnet/tonutils_go/cell_test_TxWithMerkleBody.boc",
                 "ca676f0f30d21c8828d1094424797085b603e991d26943ee17ee5d77ac4b0896"},
        RootCase{"mainnet/tonutils_go/block_test_TestBlockMaster_mc_24374597.boc",
                 "1908d071c508674d205fae80f3793faf9448202166f9189769e45d506d1e0b56"},
        // basechain_71398500_accounts/expected.json: the pruned proofs' virtual root, the
        // Account cells' hashes.
        RootCase{"mainnet/basechain_71398500_accounts/state_proof_0116acf8.boc",
                 "e84b20e20d049345242f5467746edf23fbac09318f8fdcb7d5df6b9174dad30f"},
        RootCase{"mainnet/basechain_71398500_accounts/state_proof_019cfcdc.boc",
                 "e84b20e20d049345242f5467746edf23fbac09318f8fdcb7d5df6b9174dad30f"},
        RootCase{"mainnet/basechain_71398500_accounts/state_proof_01c05e01.boc",
                 "e84b20e20d049345242f5467746edf23fbac09318f8fdcb7d5df6b9174dad30f"},
        RootCase{"mainnet/basechain_71398500_accounts/account_0116acf8.boc",
                 "780e544e0cc482e49afeda77272e0c9b37d602d1d3743afaea3608bf68ae3092"},
        RootCase{"mainnet/basechain_71398500_accounts/account_019cfcdc.boc",
                 "991d4b2e003106ebc9f9334dd5c951811ddf16faf87a96ace551d2a839fb56d6"},
        RootCase{"mainnet/basechain_71398500_accounts/account_01c05e01.boc",
                 "514403f3816a6adf747cd8f4de1e47e806ddac33ae1e158a3c7be9d3e8e5be31"},
        // testnet/rsquad/expected.json: block files hash to the block's root hash, and the
        // pruned proofs of them have it as virtual root.
        RootCase{"testnet/rsquad/init_block.boc",
                 "a00cfe0f5608c370d3084d031d977b0bd452d2d61f1e4da2d024843f493bb091"},
        RootCase{"testnet/rsquad/new_key_block.boc",
                 "90a2ef5f918f72dc00725e2968c524256d54cfb1d8abd93b1932a92d3701f0e9"},
        RootCase{"testnet/rsquad/1_keyblock.boc",
                 "acb8eeecba8447a84f71f696005c60abd50946c2c4fbac5eaac2bd1b60a4caa6"},
        RootCase{"testnet/rsquad/1_keyblock_pruned.boc",
                 "acb8eeecba8447a84f71f696005c60abd50946c2c4fbac5eaac2bd1b60a4caa6"},
        RootCase{"testnet/rsquad/1_check_block.boc",
                 "76305341f2f3a3ff35a7769b9533ed79accb778ce9281aa80dba877e81d8711e"},
        RootCase{"testnet/rsquad/1_check_block_pruned.boc",
                 "76305341f2f3a3ff35a7769b9533ed79accb778ce9281aa80dba877e81d8711e"},
        RootCase{"testnet/rsquad/1_check_random_block.boc",
                 "5402440ddf4b2007d1e3a61defeb8e044c21d47193f1a41e4885b81e6dfe4a8e"},
        RootCase{"testnet/rsquad/1_check_random_block_pruned.boc",
                 "5402440ddf4b2007d1e3a61defeb8e044c21d47193f1a41e4885b81e6dfe4a8e"},
        RootCase{"testnet/rsquad/2_keyblock_36.boc",
                 "c1996610d132867594ec5940c8de0e39a618bbe015179f7de298a38b04de863a"},
        RootCase{"testnet/rsquad/2_keyblock_36_pruned.boc",
                 "c1996610d132867594ec5940c8de0e39a618bbe015179f7de298a38b04de863a"},
        RootCase{"testnet/rsquad/2_check_block.boc",
                 "432affe30516c5c9be70ca34944bb4cef49e1cf4cea212ca47a5acf508c1a94b"},
        RootCase{"testnet/rsquad/2_check_block_pruned.boc",
                 "432affe30516c5c9be70ca34944bb4cef49e1cf4cea212ca47a5acf508c1a94b"},
        RootCase{"testnet/rsquad/3_keyblock.boc",
                 "2fa495fd870980a371e31f2b43404319f49e4146fa5b37c50806ef07f7581b41"},
        RootCase{"testnet/rsquad/3_keyblock_pruned.boc",
                 "2fa495fd870980a371e31f2b43404319f49e4146fa5b37c50806ef07f7581b41"},
        RootCase{"testnet/rsquad/3_check_block.boc",
                 "b4c57b02367a42abe27b3124de591b1d4fd5143f78fbf8cb29edb90dff006358"},
        RootCase{"testnet/rsquad/3_check_block_pruned.boc",
                 "b4c57b02367a42abe27b3124de591b1d4fd5143f78fbf8cb29edb90dff006358"},
        RootCase{"testnet/rsquad/pruned_block_27626103.boc",
                 "fe48da5050192e5b19fd2a0dff10932e7cb5650e71f58a266ef1023e541d95dd"}));

TEST(RealChain, EveryRealBagParsesAndItsExoticCellsAgreeWithTheirSubtrees) {
  // Every bag of the real data, also those without listed hashes (transaction proofs, signature
  // dictionaries, pruned blocks): it parses, and every Merkle proof and update in it stores the
  // level-0 hashes and depths of its children, which ties each hash rule to the chain's own
  // answer.
  const auto base = testsupport::chainData("");
  // Collects every .boc under the chain data tree. recursive_directory_iterator gives no order, so
  // the paths are sorted to make the run order and the failure traces the same on every file
  // system.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(base)) {
    if (e.path().extension() == ".boc") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  // The lower bound on the bag count makes a moved or emptied data directory fail here instead of
  // passing with nothing checked.
  ASSERT_GE(files.size(), 63u);
  size_t proofs = 0, updates = 0;
  for (const auto& path : files) {
    // The path relative to the base is both the name chainFixture expects and the label
    // SCOPED_TRACE attaches to any failure inside this iteration.
    const std::string name = std::filesystem::relative(path, base).string();
    SCOPED_TRACE(name);
    if (name.find("9565cells") != std::string::npos) continue;  // refused by the cell limit
    ParsedBoc bag;
    ASSERT_NO_THROW(bag = parseBoc(chainFixture(name)));
    for (const auto& c : bag.cells) {
      // Called without an expected hash, checkMerkleProof only compares the proof's stored hash
      // and depth with its child's subtree, as MerkleCheckCodes shows, so every proof cell in
      // every bag is checked, nested ones included.
      if (c->type == CellType::MerkleProof) {
        ++proofs;
        EXPECT_EQ(checkMerkleProof(*c), kMerkleOk);
      } else if (c->type == CellType::MerkleUpdate) {
        ++updates;
        EXPECT_EQ(c->storedHash, c->refs[0]->hash(0));
        EXPECT_EQ(c->storedDepth, c->refs[0]->depth(0));
        EXPECT_EQ(c->storedHash2, c->refs[1]->hash(0));
        EXPECT_EQ(c->storedDepth2, c->refs[1]->depth(0));
      }
    }
  }
  // Lower bounds on the exotic cells seen, so that a parser that typed them as ordinary cells
  // would fail here rather than skip every check.
  EXPECT_GE(proofs, 33u);
  EXPECT_GE(updates, 15u);
}

TEST(RealChain, BlockProofHoldsTheStateUpdateThatBindsTheStateProof) {
  // configinfo_26309435: the Block (level 1 under its proof) holds the state_update MerkleUpdate,
  // whose new hash is the state proof's virtual root; its children are pruned with mask 3.
  const auto& expected = chainJson("mainnet/configinfo_26309435/expected.json");
  const ParsedBoc bag = parseBoc(chainFixture("mainnet/configinfo_26309435/state_proof_block.boc"));
  // The cell count must equal the count in expected.json before the layout below is trusted.
  ASSERT_EQ(bag.cells.size(), expected["stateProofBlock"]["cells"].get<size_t>());
  // The proof's only child is the Block, whose level is 1 because it sits under the proof.
  const auto block = bag.singleRoot()->refs.at(0);
  EXPECT_EQ(LevelMask::levelOf(block->levelMask()), expected["stateProofBlock"]["blockLevel"]);
  // The Block's third reference is taken as the state_update. at() throws when there are fewer
  // references, and gtest records that as a failure.
  const auto update = block->refs.at(2);
  ASSERT_EQ(update->type, CellType::MerkleUpdate);
  EXPECT_EQ(toHex(update->storedHash), expected["stateProofBlock"]["stateUpdateOldHash"]);
  EXPECT_EQ(toHex(update->storedHash2), expected["stateProofBlock"]["stateUpdateNewHash"]);
  // The update's new hash equals the state root hash, which ties this block proof to the state
  // proof loaded further down.
  EXPECT_EQ(toHex(update->storedHash2), expected["stateRootHash"]);
  // Pruned branches with level mask 3 are counted over the whole bag; both children of the update
  // are expected to be such cells, hence 2.
  int prunedMask3 = 0;
  for (const auto& c : bag.cells) {
    if (c->type == CellType::PrunedBranch && c->levelMask() == 3) ++prunedMask3;
  }
  EXPECT_EQ(prunedMask3, 2);
  const auto state = parseBoc(chainFixture("mainnet/configinfo_26309435/config_proof_state.boc"));
  EXPECT_EQ(state.cells.size(), expected["configProofState"]["cells"].get<size_t>());
  // This closes the link: the state proof's virtual root is exactly the hash that the block's
  // state_update names as new.
  EXPECT_EQ(state.singleRoot()->storedHash, update->storedHash2);
}

TEST(RealChain, NestedProofsStoreTheirChildrensHashes) {
  // The triple proof nests three Merkle proofs (levels 0, 1, 2) over a level-3 state, with pruned
  // branches of masks 1, 3 and 5 (the last one not contiguous).
  const auto& expected = chainJson("mainnet/tonutils_go/expected.json");
  // Stored hashes in the JSON, listed from the outermost proof inward and indexed by k below.
  const auto& stored = expected["proof_test_TestCheckCascadeProof_triple_proof.boc"]
                               ["expected_stored_hashes_outer_to_inner"];
  const ParsedBoc bag = parseBoc(
      chainFixture("mainnet/tonutils_go/proof_test_TestCheckCascadeProof_triple_proof.boc"));
  auto proof = bag.singleRoot();
  // Walks down through the three proofs via refs[0]. Each step goes one level up, so after the
  // loop `proof` is the level-3 state under the innermost proof.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(proof->type, CellType::MerkleProof);
    EXPECT_EQ(LevelMask::levelOf(proof->levelMask()), k);
    EXPECT_EQ(toHex(proof->storedHash), stored[k].get<std::string>());
    EXPECT_EQ(checkMerkleProof(*proof), kMerkleOk);
    proof = proof->refs[0];
  }
  EXPECT_EQ(LevelMask::levelOf(proof->levelMask()), 3);
  // A set collects the distinct masks, so repeated pruned cells with the same mask count once.
  // Mask 5 has bits 0 and 2 set, which is why it is not contiguous.
  std::set<uint8_t> masks;
  for (const auto& c : bag.cells) {
    if (c->type == CellType::PrunedBranch) masks.insert(c->levelMask());
  }
  EXPECT_EQ(masks, (std::set<uint8_t>{1, 3, 5}));

  // The double proof's inner proof stores the inner virtual root and must also agree with its own
  // subtree.
  const auto dbl = rootOf("mainnet/tonutils_go/proof_test_TestProofCreateLevel3_double_proof.boc");
  EXPECT_EQ(toHex(dbl->refs[0]->storedHash),
            expected["proof_test_TestProofCreateLevel3_double_proof.boc"]["inner_virtual_root"]);
  EXPECT_EQ(checkMerkleProof(*dbl->refs[0]), kMerkleOk);
}

TEST(RealChain, LevelOneBlockHashesAtBothLevels) {
  // Above level 0 the previous level's hash takes the data's place: @ton/core's level-1 hash.
  const auto& expected = chainJson("mainnet/tonutils_go/expected.json");
  const auto block = rootOf("mainnet/tonutils_go/cell_test_ShardStateProof_level1_block.boc");
  // Level mask 1 means the cell has hashes at levels 0 and 1.
  EXPECT_EQ(block->levelMask(), 1);
  EXPECT_EQ(toHex(block->hash(1)),
            expected["cell_test_ShardStateProof_level1_block.boc"]["hash_level1_by_ton_core"]);
  // The test expects levels above the cell's own level to repeat its top hash, so level 2 gives
  // the level-1 value, and that same value is the representation hash.
  EXPECT_EQ(block->hash(2), block->hash(1));
  EXPECT_EQ(block->representationHash(), block->hash(1));
}

TEST(RealChain, MerkleCheckCodes) {
  const auto proof = rootOf("mainnet/configinfo_26309435/config_proof_state.boc");
  EXPECT_EQ(checkMerkleProof(*proof), kMerkleOk);
  EXPECT_EQ(checkMerkleProof(*proof, Bytes32{}), kMerkleRootMismatch);
  // The proof's child is an ordinary cell, so checking it must give the not-a-proof code, not a
  // hash failure.
  EXPECT_EQ(checkMerkleProof(*proof->refs[0]), kMerkleNotProof);
  // A proof whose stored hash was altered no longer matches its subtree.
  BocCell altered = *proof;
  // Flipping one bit of the stored hash is enough to break agreement with the subtree.
  altered.storedHash[0] ^= 1;
  EXPECT_EQ(checkMerkleProof(altered), kMerkleInconsistent);
  altered = *proof;
  altered.storedDepth += 1;
  EXPECT_EQ(checkMerkleProof(altered), kMerkleInconsistent);
  altered = *proof;
  // With the children removed the cell is still typed MerkleProof, so the result is the
  // inconsistent code rather than the not-a-proof code.
  altered.refs.clear();
  EXPECT_EQ(checkMerkleProof(altered), kMerkleInconsistent);
  EXPECT_STREQ(merkleCheckText(kMerkleOk), "ok");
  EXPECT_STREQ(merkleCheckText(kMerkleNotProof), "root is not a merkle-proof cell");
  EXPECT_STREQ(merkleCheckText(kMerkleInconsistent),
               "merkle proof is internally inconsistent (stored hash/depth does not match its "
               "subtree)");
  EXPECT_STREQ(merkleCheckText(kMerkleRootMismatch),
               "virtual root hash does not match the expected hash");
  // Codes on either side of the named ones have no text of their own and map to "unknown".
  EXPECT_STREQ(merkleCheckText(4), "unknown");
  EXPECT_STREQ(merkleCheckText(-1), "unknown");
}

TEST(RealChain, TheFullStateProofExceedsTheCellLimit) {
  const Bytes full =
      chainFixture("mainnet/basechain_71398500_accounts/state_proof_full_9565cells.boc");
  // try/catch is used instead of EXPECT_THROW so that the exact message can be compared as well.
  try {
    parseBoc(full);
    FAIL() << "a 9565-cell bag was accepted";
  } catch (const BocParseError& e) {
    EXPECT_STREQ(e.what(), "cell count exceeds device limit");
  }
}

// ------------------------------------------------------------------ parameter 34

// Looks up a 32-bit key in a Hashmap 32 ^Cell whose root edge is `root`; null when a pruned branch
// or a label mismatch says the key is not there.
std::shared_ptr<BocCell> lookupConfig(std::shared_ptr<BocCell> cell, uint32_t key) {
  // Counts the key bits still to be matched, starting from the dictionary's 32-bit key width.
  uint32_t remaining = 32;
  for (;;) {
    // A pruned branch means the proof left this subtree out, so the key cannot be shown to be
    // present.
    if (cell->type == CellType::PrunedBranch) return nullptr;
    CellSlice s(cell);
    uint64_t label = 0;
    uint32_t labelBits = 0;
    // Reads the edge label: it returns the label's length n and puts its bits in `label`.
    const uint32_t n = parseHashmapLabel(s, remaining, label, labelBits);
    // The n key bits the label must equal, taken from the top of the remaining bits. Example for
    // key 34 (binary 100010), with 32 bits remaining and a 26-bit label: (34 >> 6) & (2^26 - 1) =
    // 0. The n == 0 case is guarded because it would shift a 32-bit key by the full 32.
    const uint64_t expect = n == 0 ? 0 : (key >> (remaining - n)) & ((uint64_t{1} << n) - 1);
    if (label != expect) return nullptr;
    remaining -= n;
    // Once every key bit has been consumed, the leaf's value is a ^Cell, so its reference is
    // returned.
    if (remaining == 0) return s.loadRef();
    // At a fork the next key bit picks the child: 1 goes to refs[1] and 0 to refs[0]. That bit is
    // consumed by the branch itself. For key 34, after the 26-bit label above, 6 bits remain, bit
    // (34 >> 5) & 1 = 1 goes right, and 5 bits remain.
    const bool right = ((key >> (remaining - 1)) & 1) != 0;
    cell = cell->refs.at(right ? 1 : 0);
    remaining -= 1;
  }
}

// The configuration dictionary's root edge inside a ShardStateUnsplit (masterchain).
std::shared_ptr<BocCell> configRootOfState(const std::shared_ptr<BocCell>& state,
                                           std::string* configAddr) {
  // EXPECT rather than ASSERT is used because gtest's ASSERT can only return from void functions.
  // A mismatch is recorded and the reading goes on.
  CellSlice s(state);
  EXPECT_EQ(s.loadUint(32), 0x9023afe2u);
  // Skips 328 bits of fixed-width fields so that the slice reaches the first reference.
  s.skipBits(32 + 2 + 6 + 32 + 64 + 32 + 32 + 32 + 64 + 32);
  s.loadRef();                // out_msg_queue_info
  s.skipBits(1);              // before_split
  s.loadRef();                // accounts
  s.loadRef();                // the other half of the state
  EXPECT_EQ(s.loadBit(), 1);  // custom: McStateExtra
  const auto extraCell = s.loadRef();
  CellSlice extra(extraCell);
  EXPECT_EQ(extra.loadUint(16), 0xcc26u);
  // A set bit means shard_hashes is present as a reference; it is skipped, since the config
  // address and dictionary follow it.
  if (extra.loadBit() == 1) extra.loadRef();  // shard_hashes
  *configAddr = toHex(extra.loadBytes32());
  return extra.loadRef();
}

// One validator entry: its 16-bit dictionary key, the public key as hex, its weight, and the adnl
// as hex, which stays empty for the short descriptor.
struct Validator {
  uint64_t key;
  std::string publicKey;
  uint64_t weight;
  std::string adnl;
};

struct WalkedSet {
  // These header fields are read from both layouts. totalWeight is only set for the 0x12 layout
  // and stays zero otherwise.
  uint32_t utimeSince = 0, utimeUntil = 0, total = 0, main = 0;
  uint64_t totalWeight = 0;
  std::vector<Validator> list;
};

WalkedSet readParam34(const std::shared_ptr<BocCell>& param) {
  WalkedSet set;
  CellSlice s(param);
  const auto tag = s.loadUint(8);
  set.utimeSince = static_cast<uint32_t>(s.loadUint(32));
  set.utimeUntil = static_cast<uint32_t>(s.loadUint(32));
  set.total = static_cast<uint32_t>(s.loadUint(16));
  set.main = static_cast<uint32_t>(s.loadUint(16));
  // For the inline layout the dictionary starts inside the parameter cell itself, right after the
  // header, so the walk begins at the slice's current bit and ref positions.
  std::shared_ptr<BocCell> listCell = param;
  uint64_t startBit = s.bitPos, startRef = s.refPos;
  // The 0x12 layout adds a 64-bit total weight, then a bit that must be 1, after which the list
  // sits in its own referenced cell, starting at position 0.
  if (tag == 0x12) {
    set.totalWeight = s.loadUint(64);
    EXPECT_EQ(s.loadBit(), 1);
    listCell = s.loadRef();
    startBit = startRef = 0;
  } else {
    EXPECT_EQ(tag, 0x11u);  // validators#11 keeps its list inline
  }
  // Walks the 16-bit-keyed list from the given start positions, with a bound of 4096 leaves.
  hashmapForEach(
      listCell, 16,
      [&](const HashmapLeaf& leaf) {
        // Positions a slice at the leaf's value.
        CellSlice v = CellSlice::atPosition(leaf);
        const auto descr = v.loadUint(8);
        // Two descriptor tags are accepted; only 0x73 carries a trailing 32-byte adnl.
        EXPECT_TRUE(descr == 0x53 || descr == 0x73);
        EXPECT_EQ(v.loadUint(32), 0x8e81278au);
        // The braced initialiser evaluates its elements left to right, so the public key is read
        // before the weight, matching their order in the cell.
        Validator val{leaf.key, toHex(v.loadBytes32()), v.loadUint(64), ""};
        if (descr == 0x73) val.adnl = toHex(v.loadBytes32());
        set.list.push_back(val);
      },
      4096, startBit, startRef);
  return set;
}

// The device's own reader of parameter 34 against the hand walk: every key, weight and number.
void expectParsedAgrees(const std::shared_ptr<BocCell>& param, const WalkedSet& walked) {
  // The device reader gets the same cell, and its validators are compared with the hand walk by
  // position, so both must yield the same key order.
  const ValidatorSet parsed = parseValidatorSetValue(CellSlice(param), kMaxValidators);
  EXPECT_EQ(parsed.utimeSince, walked.utimeSince);
  EXPECT_EQ(parsed.utimeUntil, walked.utimeUntil);
  EXPECT_EQ(parsed.total, walked.total);
  EXPECT_EQ(parsed.main, walked.main);
  ASSERT_EQ(parsed.validators.size(), walked.list.size());
  uint64_t sum = 0;
  for (size_t i = 0; i < walked.list.size(); ++i) {
    EXPECT_EQ(toHex(parsed.validators[i].publicKey), walked.list[i].publicKey) << i;
    EXPECT_EQ(parsed.validators[i].weight, walked.list[i].weight) << i;
    sum += walked.list[i].weight;
  }
  // Compared with the sum of the walked weights, not with walked.totalWeight, because that field
  // is zero for the inline layout.
  EXPECT_EQ(parsed.totalWeight, sum);
}

struct Param34Case {
  const char* proof;
  const char* summary;        // param34 summary (count, weights, first/last)
  const char* tongoExpected;  // tongo's full decoding (every key and weight), or empty
};

class Param34 : public ::testing::TestWithParam<Param34Case> {};

TEST_P(Param34, ValidatorDictionaryAgrees) {
  const auto proof = rootOf(GetParam().proof);
  ASSERT_EQ(proof->type, CellType::MerkleProof);
  std::string configAddr;
  // The proof's child is the masterchain state; its configuration dictionary root and address come
  // from configRootOfState.
  const auto config = configRootOfState(proof->refs[0], &configAddr);
  // Configuration parameter 34 is looked up by its key; null means the proof does not hold it.
  const auto param = lookupConfig(config, 34);
  ASSERT_TRUE(param);
  const WalkedSet set = readParam34(param);
  expectParsedAgrees(param, set);

  const auto summary = chainJson(GetParam().summary);
  EXPECT_EQ(configAddr, summary["configAddr"]);
  EXPECT_EQ(toHex(proof->storedHash), summary["stateVirtualHash"]);
  EXPECT_EQ(set.utimeSince, summary["utimeSince"]);
  EXPECT_EQ(set.utimeUntil, summary["utimeUntil"]);
  EXPECT_EQ(set.total, summary["total"]);
  EXPECT_EQ(set.main, summary["main"]);
  ASSERT_EQ(set.list.size(), summary["count"].get<size_t>());
  // Weights are compared as decimal strings, since that is how the summary holds them.
  EXPECT_EQ(std::to_string(set.totalWeight), summary["totalWeightDeclared"]);
  uint64_t sum = 0, mainWeight = 0;
  for (size_t i = 0; i < set.list.size(); ++i) {
    EXPECT_EQ(set.list[i].key, i) << "keys arrive in ascending order, 0..count-1";
    sum += set.list[i].weight;
    // The main weight is the sum over the first `main` entries of the key-ordered list.
    if (i < set.main) mainWeight += set.list[i].weight;
  }
  EXPECT_EQ(std::to_string(sum), summary["totalWeightSum"]);
  EXPECT_EQ(std::to_string(mainWeight), summary["mainWeight"]);
  for (const char* end : {"first", "last"}) {
    const auto& v = summary[end];
    // Both ternary branches are lvalues of the same type, so `got` binds to the list element
    // directly.
    const auto& got = std::string(end) == "first" ? set.list.front() : set.list.back();
    EXPECT_EQ(got.key, v["key"]);
    EXPECT_EQ(got.publicKey, v["publicKey"]);
    EXPECT_EQ(std::to_string(got.weight), v["weight"]);
    EXPECT_EQ(got.adnl, v["adnl"]);
  }

  // An empty path means this fixture has no third-party decoding to compare against.
  if (std::string(GetParam().tongoExpected).empty()) return;
  const auto tongo =
      chainJson(GetParam().tongoExpected)["ConfigParam34"]["CurValidators"]["ValidatorsExt"];
  const auto& list = tongo["List"];
  ASSERT_EQ(list.size(), set.list.size());
  for (const auto& v : set.list) {
    // The tongo list is keyed by the decimal key string; at() throws, and the test fails, if a key
    // is missing.
    const auto& t = list.at(std::to_string(v.key))["ValidatorAddr"];
    EXPECT_EQ(v.publicKey, t["PublicKey"]["PubKey"]) << v.key;
    EXPECT_EQ(v.weight, t["Weight"].get<uint64_t>()) << v.key;
    EXPECT_EQ(v.adnl, t["AdnlAddr"]) << v.key;
  }
  EXPECT_EQ(set.totalWeight, tongo["TotalWeight"].get<uint64_t>());
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Param34,
    ::testing::Values(Param34Case{"mainnet/configinfo_26309435/config_proof_state.boc",
                                  "mainnet/configinfo_26309435/param34.summary.json", ""},
                      Param34Case{"mainnet/tongo_config_proofs/config_proof_33651872.boc",
                                  "mainnet/tongo_config_proofs/param34_33651872.summary.json",
                                  "mainnet/tongo_config_proofs/config_33651872.expected.json"},
                      Param34Case{"mainnet/tongo_config_proofs/config_proof_65466080.boc",
                                  "mainnet/tongo_config_proofs/param34_65466080.summary.json",
                                  "mainnet/tongo_config_proofs/config_65466080.expected.json"},
                      Param34Case{"mainnet/tongo_config_proofs/config_proof_4324374.boc",
                                  "mainnet/tongo_config_proofs/param34_4324374.summary.json",
                                  "mainnet/tongo_config_proofs/config_4324374.expected.json"}));

TEST(RealChain, MainnetConfigDictionaryHas397Validators) {
  // tonutils_go/expected.json: validators_ext, 397 validators, main 100, utime_since 1776373512,
  // until 1776439048, total_weight 1152921504606846778.
  const auto config = rootOf("mainnet/tonutils_go/blockchain_config_mainnet.boc");
  // This bag is the configuration dictionary itself, not a proof, so the lookup starts at its
  // root.
  const auto param = lookupConfig(config, 34);
  ASSERT_TRUE(param);
  const WalkedSet set = readParam34(param);
  expectParsedAgrees(param, set);
  EXPECT_EQ(set.list.size(), 397u);
  EXPECT_EQ(set.total, 397u);
  EXPECT_EQ(set.main, 100u);
  EXPECT_EQ(set.utimeSince, 1776373512u);
  EXPECT_EQ(set.utimeUntil, 1776439048u);
  EXPECT_EQ(set.totalWeight, 1152921504606846778u);
  uint64_t sum = 0;
  for (size_t i = 0; i < set.list.size(); ++i) {
    EXPECT_EQ(set.list[i].key, i);
    sum += set.list[i].weight;
  }
  EXPECT_EQ(sum, set.totalWeight);
  // The bound is exact: 397 leaves pass a bound of 397 and fail one of 396 after 396 callbacks.
  CellSlice s(param);
  // Skips the 0x12 header (169 bits, ending with the list-present bit) so that the next reference
  // is the validator list.
  s.skipBits(8 + 32 + 32 + 16 + 16 + 64 + 1);
  const auto list = s.loadRef();
  size_t seen = 0;
  hashmapForEach(
      list, 16, [&](const HashmapLeaf&) { ++seen; }, 397);
  EXPECT_EQ(seen, 397u);
  seen = 0;
  try {
    // With a bound one below the leaf count, the walk delivers 396 leaves and throws on the 397th,
    // so callbacks already made are not undone.
    hashmapForEach(
        list, 16, [&](const HashmapLeaf&) { ++seen; }, 396);
    FAIL() << "bound not enforced";
  } catch (const HashmapError& e) {
    EXPECT_STREQ(e.what(), "hashmap: leaf count exceeds device bound");
  }
  EXPECT_EQ(seen, 396u);
}

TEST(RealChain, PrunedAccountsDictionaryStopsTheFullWalk) {
  // A pruned state proof keeps only one account's path: walking the whole accounts dictionary
  // delivers that account at most and then meets a pruned branch.
  const auto proof = rootOf("mainnet/basechain_71398500_accounts/state_proof_0116acf8.boc");
  // Reads the accounts dictionary root from the proof's state.
  const auto dict = parseShardStateAccounts(proof->refs[0]);
  size_t seen = 0;
  try {
    // The wide walker takes 256-bit keys. Here it must throw on the first pruned branch instead of
    // skipping it, since a full walk cannot be completed from a proof.
    hashmapForEachWide(
        dict, 256, [&](const HashmapLeafWide&) { ++seen; }, 4096);
    FAIL() << "pruned branch not refused";
  } catch (const HashmapError& e) {
    EXPECT_STREQ(e.what(), "hashmap: pruned branch on path — proof does not contain this subtree");
  }
  EXPECT_LE(seen, 1u);
}

TEST(RealChain, SignatureDictionariesWalkWith256BitKeys) {
  // testnet/rsquad/expected.json signatureChecks: public key -> 512-bit signature, `count` entries.
  const auto expected = chainJson("testnet/rsquad/expected.json");
  // Guards against an empty list, which would make the loop below pass vacuously.
  ASSERT_FALSE(expected["signatureChecks"].empty());
  for (const auto& check : expected["signatureChecks"]) {
    const std::string file = check["sigs"];
    SCOPED_TRACE(file);
    const auto root = rootOf("testnet/rsquad/" + file);
    std::vector<std::string> keys;
    hashmapForEachWide(
        root, 256,
        [&](const HashmapLeafWide& leaf) {
          CellSlice v = CellSlice::atPosition(leaf);
          // At least 512 bits must remain at each leaf's value, the signature's size.
          EXPECT_GE(v.remainingBits(), 512u);  // the signature
          keys.push_back(toHex(leaf.key));
        },
        4096);
    EXPECT_EQ(keys.size(), check["count"].get<size_t>());
    // The keys become hex strings of equal length from toHex, so sorted strings mean the walker
    // delivered the keys in ascending order.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

// ------------------------------------------------------------------ basechain accounts

class BasechainAccounts : public ::testing::TestWithParam<int> {};

TEST_P(BasechainAccounts, FoundInTheirPrunedStateProof) {
  const auto expected = chainJson("mainnet/basechain_71398500_accounts/expected.json");
  const auto& acc = expected["accounts"][static_cast<size_t>(GetParam())];
  const std::string dir = "mainnet/basechain_71398500_accounts/";
  // Preset to 99 so that a parse which does not write the workchain cannot pass the check for 0.
  int32_t workchain = 99;
  Bytes32 id{};
  ASSERT_TRUE(parseContractAddress(acc["address"], workchain, id));
  EXPECT_EQ(workchain, 0);

  const ParsedBoc proofBag =
      parseBoc(chainFixture(dir + acc["derivedStateProof"].get<std::string>()));
  EXPECT_EQ(proofBag.cells.size(), acc["derivedProofCells"].get<size_t>());
  const auto proof = proofBag.singleRoot();
  EXPECT_EQ(toHex(proof->storedHash), acc["derivedProofVirtualHash"]);
  const auto dict = parseShardStateAccounts(proof->refs[0]);
  ASSERT_TRUE(dict);
  ShardAccountsLeaf leaf;
  // Follows the account's 256-bit id through the pruned dictionary and fills `leaf` with the
  // stored account hash and last transaction data.
  ASSERT_TRUE(shardAccountsLookup(dict, id, leaf));
  EXPECT_EQ(toHex(leaf.accountHash), acc["accountRootHash"]);
  EXPECT_EQ(std::to_string(leaf.lastTransLt), acc["lastTransLt"]);
  EXPECT_EQ(toHex(leaf.lastTransHash), acc["lastTransHash"]);

  const auto account = rootOf(dir + acc["accountBoc"].get<std::string>());
  // The hash stored in the proof equals the level-0 hash of the separate account bag, which binds
  // that bag to the state.
  EXPECT_EQ(leaf.accountHash, account->hash(0));
  const AccountStateInfo info = parseAccountState(account);
  EXPECT_TRUE(info.active);
  EXPECT_EQ(info.workchain, 0);
  EXPECT_EQ(info.address, id);
  EXPECT_EQ(toHex(info.codeHash), acc["codeHash"]);
  ASSERT_TRUE(info.dataCell);
  EXPECT_EQ(toHex(info.dataCell->hash(0)), acc["dataHash"]);

  // The proof shows only this account's path: any other id ends in a pruned branch or a label
  // that differs, and is not found; the leaf is left as it was.
  for (const auto& other : expected["accounts"]) {
    if (other["address"] == acc["address"]) continue;
    Bytes32 otherId{};
    ASSERT_TRUE(parseContractAddress(other["address"], workchain, otherId));
    // The sentinel 77 shows that a failed lookup leaves the output leaf as it was.
    ShardAccountsLeaf untouched;
    untouched.lastTransLt = 77;
    EXPECT_FALSE(shardAccountsLookup(dict, otherId, untouched));
    EXPECT_EQ(untouched.lastTransLt, 77u);
  }
  Bytes32 flipped = id;
  // Flipping the lowest bit of the last byte changes only the final key bit, so the path matches
  // until its very end and must still not be found.
  flipped[31] ^= 1;
  EXPECT_FALSE(shardAccountsLookup(dict, flipped, leaf));
}

// Indices into the "accounts" array of expected.json, one test instance per account.
INSTANTIATE_TEST_SUITE_P(Fixtures, BasechainAccounts, ::testing::Values(0, 1, 2));

}  // namespace
