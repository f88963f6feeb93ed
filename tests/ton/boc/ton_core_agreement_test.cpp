// Agreement with @ton/core: the fixtures written by tests/ton/gen/gen_cells.mjs.
#include <gtest/gtest.h>

#include <string>

#include "ton/boc/boc_parser.h"
#include "ton/boc/errors.h"
#include "ton/records/account_state.h"
#include "ton/records/device_data.h"
#include "ton/support/boc_test_util.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/hashmap.h"

namespace {

using namespace infrastructure::ton::boc;
using namespace boctest;
using nlohmann::json;

// Reads the fixture with localJson and returns its "cases" array, one element per test instance;
// at() throws if the key is missing.
std::vector<json> casesOf(const char* file) {
  const json all = localJson(file);
  return all.at("cases").get<std::vector<json>>();
}

// gtest parameter names may hold only letters, digits and underscores, so every other character is
// replaced; "owners-513" becomes "owners_513".
std::string caseName(const ::testing::TestParamInfo<json>& info) {
  std::string name = info.param.at("name").get<std::string>();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// ------------------------------------------------------------------ random trees and DAGs

class RandomCells : public ::testing::TestWithParam<json> {};

TEST_P(RandomCells, EveryVariantParsesToTheSameHashesAndDepths) {
  const json& c = GetParam();
  const auto& cells = c.at("cells");
  // The four variants encode the same graph with no index, with an index, with a CRC32C checksum,
  // and with both. Each must meet the same expectations.
  for (const char* variant : {"plain", "idx", "crc", "idx_crc"}) {
    SCOPED_TRACE(variant);
    const Bytes boc = fromBase64(c.at("boc").at(variant));
    const ParsedBoc bag = parseBoc(boc);
    ASSERT_EQ(bag.cells.size(), cells.size());
    // Expected rows are in preorder from the single root. Each row holds the level-0 hash in hex,
    // the depth, the bit length and the reference count.
    const auto order = preorder(bag.singleRoot());
    ASSERT_EQ(order.size(), cells.size());
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(toHex(order[i]->hash(0)), cells[i][0]) << "cell " << i;
      EXPECT_EQ(order[i]->depth(0), cells[i][1].get<uint16_t>()) << "cell " << i;
      EXPECT_EQ(order[i]->bitLength, cells[i][2].get<uint64_t>()) << "cell " << i;
      EXPECT_EQ(order[i]->refs.size(), cells[i][3].get<size_t>()) << "cell " << i;
    }
  }
  // Re-serialised by our own writer, the graph parses back to the same root hash.
  const ParsedBoc bag = parseBoc(fromBase64(c.at("boc").at("plain")));
  // Only root hashes are compared, so the test does not depend on writeBoc producing the fixture's
  // exact bytes.
  EXPECT_EQ(parseBoc(writeBoc(bag.singleRoot())).singleRoot()->hash(0), bag.singleRoot()->hash(0));
}

INSTANTIATE_TEST_SUITE_P(TonCore, RandomCells, ::testing::ValuesIn(casesOf("cells.json")),
                         caseName);

// ------------------------------------------------------------------ dictionaries

class Dictionaries : public ::testing::TestWithParam<json> {};

TEST_P(Dictionaries, WalkerDeliversEveryEntryInKeyOrder) {
  const json& c = GetParam();
  const auto root = parseBoc(fromBase64(c.at("boc"))).singleRoot();
  const uint32_t keyBits = c.at("keyBits");
  const uint32_t valueBits = c.at("valueBits");
  // startBit and startRef locate the dictionary root inside the parsed cell and are passed
  // identically to both walkers.
  const uint64_t startBit = c.at("startBit"), startRef = c.at("startRef");
  std::vector<std::pair<std::string, std::string>> got;
  // The narrow walker gives the key as a uint64_t, so it runs only for keys of up to 64 bits; the
  // wide walker runs for every case.
  if (keyBits <= 64) {
    hashmapForEach(
        root, keyBits,
        [&](const HashmapLeaf& leaf) {
          CellSlice v = CellSlice::atPosition(leaf);
          // Produces keyBits / 4 zero-padded hex digits; 17 bytes fit the 16 digits of a 64-bit
          // key plus the terminator.
          char key[17];
          std::snprintf(key, sizeof key, "%0*llx", static_cast<int>(keyBits / 4),
                        static_cast<unsigned long long>(leaf.key));
          got.emplace_back(key, std::to_string(v.loadUint(valueBits)));
          // The value fills the leaf after the key, so nothing may remain once valueBits are read.
          EXPECT_EQ(v.remainingBits(), 0u);
        },
        c.at("entries").size(), startBit, startRef);
  }
  std::vector<std::pair<std::string, std::string>> wide;
  hashmapForEachWide(
      root, keyBits,
      [&](const HashmapLeafWide& leaf) {
        CellSlice v = CellSlice::atPosition(leaf);
        // The wide key is a 256-bit big-endian buffer; its first keyBits / 4 hex digits are
        // compared as the key.
        wide.emplace_back(toHex(leaf.key).substr(0, keyBits / 4),
                          std::to_string(v.loadUint(valueBits)));
        // Bits after the key stay zero.
        for (uint32_t b = keyBits; b < 256; ++b) {
          EXPECT_EQ((leaf.key[b / 8] >> (7 - b % 8)) & 1, 0);
        }
      },
      c.at("entries").size(), startBit, startRef);
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& e : c.at("entries")) expected.emplace_back(e[0], e[1]);
  EXPECT_EQ(wide, expected);
  if (keyBits <= 64) {
    EXPECT_EQ(got, expected);
  }

  // One leaf fewer than the dictionary holds: refused after exactly that many callbacks.
  if (expected.size() > 1) {
    // With a limit one below the entry count, the walker must deliver exactly that many entries
    // and then throw HashmapError; seen confirms the count.
    size_t seen = 0;
    EXPECT_THROW(hashmapForEachWide(
                     root, keyBits, [&](const HashmapLeafWide&) { ++seen; }, expected.size() - 1,
                     startBit, startRef),
                 HashmapError);
    EXPECT_EQ(seen, expected.size() - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(TonCore, Dictionaries, ::testing::ValuesIn(casesOf("dicts.json")),
                         caseName);

// ------------------------------------------------------------------ Merkle proofs and updates

class MerkleCells : public ::testing::TestWithParam<json> {};

TEST_P(MerkleCells, ExoticCellsHashAtEveryLevel) {
  const json& c = GetParam();
  const auto root = parseBoc(fromBase64(c.at("boc"))).singleRoot();
  const auto order = preorder(root);
  const auto& cells = c.at("cells");
  ASSERT_EQ(order.size(), cells.size());
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE("cell " + std::to_string(i));
    const auto& e = cells[i];
    EXPECT_EQ(static_cast<int>(order[i]->type), e.at("type").get<int>());
    EXPECT_EQ(LevelMask::levelOf(order[i]->levelMask()), e.at("level").get<int>());
    const auto& hashes = e.at("hashes");
    const auto& depths = e.at("depths");
    for (int level = 0; level < 4; ++level) {
      // Levels above the cell's own repeat its top hash and depth.
      const size_t k = std::min<size_t>(static_cast<size_t>(level), hashes.size() - 1);
      EXPECT_EQ(toHex(order[i]->hash(level)), hashes[k]) << "level " << level;
      EXPECT_EQ(order[i]->depth(level), depths[k].get<uint16_t>()) << "level " << level;
    }
  }
  if (root->type == CellType::MerkleProof) {
    // For a proof, the fixture's virtualRoot is the hash the proof must vouch for.
    EXPECT_EQ(checkMerkleProof(*root, hash32(c.at("virtualRoot"))), kMerkleOk);
  }
  if (root->type == CellType::MerkleUpdate) {
    // A Merkle update's two stored hashes and depths must equal its two children's level-0 values.
    EXPECT_EQ(root->storedHash, root->refs[0]->hash(0));
    EXPECT_EQ(root->storedHash2, root->refs[1]->hash(0));
    EXPECT_EQ(root->storedDepth, root->refs[0]->depth(0));
    EXPECT_EQ(root->storedDepth2, root->refs[1]->depth(0));
  }
}

INSTANTIATE_TEST_SUITE_P(TonCore, MerkleCells, ::testing::ValuesIn(casesOf("merkle.json")),
                         caseName);

// ------------------------------------------------------------------ Account cells

class Accounts : public ::testing::TestWithParam<json> {};

TEST_P(Accounts, AccountStateReadsWhatStoreAccountWrote) {
  const json& c = GetParam();
  const auto root = parseBoc(fromBase64(c.at("boc"))).singleRoot();
  // Cases with an "error" key must be refused by a DeviceLayoutError with exactly that text; any
  // other exception type escapes and fails the test.
  if (c.contains("error")) {
    try {
      parseAccountState(root);
      FAIL() << "accepted";
    } catch (const DeviceLayoutError& e) {
      EXPECT_EQ(e.what(), c.at("error").get<std::string>());
    }
    return;
  }
  const AccountStateInfo info = parseAccountState(root);
  EXPECT_EQ(info.active, c.at("active").get<bool>());
  EXPECT_EQ(info.workchain, c.at("workchain").get<int32_t>());
  EXPECT_EQ(toHex(info.address), c.at("address"));
  // Only active accounts report a code hash and a data cell; the data cell is compared through its
  // level-0 hash.
  if (info.active) {
    EXPECT_EQ(toHex(info.codeHash), c.at("codeHash"));
    ASSERT_TRUE(info.dataCell);
    EXPECT_EQ(toHex(info.dataCell->hash(0)), c.at("dataHash"));
  } else {
    EXPECT_FALSE(info.dataCell);
    EXPECT_EQ(info.codeHash, Bytes32{});
  }
}

INSTANTIATE_TEST_SUITE_P(TonCore, Accounts, ::testing::ValuesIn(casesOf("accounts.json")),
                         caseName);

// ------------------------------------------------------------------ device data cells

class DeviceData : public ::testing::TestWithParam<json> {};

TEST_P(DeviceData, ParsesTheContractLayout) {
  const json& c = GetParam();
  const auto root = parseBoc(fromBase64(c.at("boc"))).singleRoot();
  // Here any std::runtime_error counts as the refusal, so only the text tells which check fired.
  if (c.contains("error")) {
    try {
      parseDeviceDataCellV2(root);
      FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.at("error").get<std::string>());
    }
    return;
  }
  const DeviceDataV2 d = parseDeviceDataCellV2(root);
  EXPECT_EQ(toHex(d.devicePublicKey), c.at("devicePublicKey"));
  EXPECT_EQ(d.lock, c.at("lock").get<bool>());
  EXPECT_EQ(d.stat, c.at("stat").get<bool>());
  EXPECT_EQ(d.events, c.at("events").get<bool>());
  EXPECT_EQ(d.hasNode, c.at("hasNode").get<bool>());
  EXPECT_EQ(d.nodeWorkchain, c.at("nodeWorkchain").get<int32_t>());
  EXPECT_EQ(toHex(d.nodeHash), c.at("nodeHash"));
  EXPECT_EQ(d.cronSchedule, c.at("cronSchedule"));
  std::map<std::string, uint8_t> owners;
  // The fixture's owners object is rebuilt as a std::map of one-byte values, so the comparison
  // does not depend on the order of the JSON keys.
  for (const auto& [k, v] : c.at("owners").items()) owners[k] = v.get<uint8_t>();
  EXPECT_EQ(d.owners, owners);
}

INSTANTIATE_TEST_SUITE_P(TonCore, DeviceData, ::testing::ValuesIn(casesOf("device_data.json")),
                         caseName);

TEST(DeviceDataBound, OwnerDictionaryOf513EntriesAtTheBound) {
  // The 513-owner dictionary of the fixture walks completely with a bound of 513 and fails at the
  // device's bound of 512 after 512 callbacks.
  for (const auto& c : casesOf("device_data.json")) {
    if (c.at("name") != "owners-513") continue;
    const auto root = parseBoc(fromBase64(c.at("boc"))).singleRoot();
    // Each refs.at throws if that reference is absent, so a fixture with a different layout fails
    // rather than walking the wrong cell.
    const auto owners = root->refs.at(0)->refs.at(3)->refs.at(1);
    size_t seen = 0;
    hashmapForEachWide(
        owners, 256, [&](const HashmapLeafWide&) { ++seen; }, 513);
    EXPECT_EQ(seen, 513u);
    seen = 0;
    // With kMaxOwnerKeys as the bound, the walker must stop after 512 callbacks on this 513-entry
    // dictionary.
    EXPECT_THROW(hashmapForEachWide(
                     owners, 256, [&](const HashmapLeafWide&) { ++seen; }, kMaxOwnerKeys),
                 HashmapError);
    EXPECT_EQ(seen, 512u);
    // The first matching case ends the test; reaching the FAIL below means the named case is
    // absent.
    return;
  }
  FAIL() << "owners-513 missing from device_data.json";
}

}  // namespace
