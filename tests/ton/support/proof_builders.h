// Builders for the proof tests: TON dictionaries, blocks, shard states and accounts laid out as the
// TL-B schema has them, Merkle proofs that keep chosen paths of a cell tree, validator keys and
// the TL encoding of a partial block proof. They write what a node would send, so the tests can
// alter one field at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boc_test_util.h"
#include "ton/chain/tl_proof.h"
#include "ton/chain/validator_set.h"

namespace prooftest {

using boctest::Builder;
using boctest::Bytes;
using infrastructure::ton::boc::BlockIdExt;
using infrastructure::ton::boc::BlockLink;
using infrastructure::ton::boc::BocCell;
using infrastructure::ton::boc::Bytes32;
using infrastructure::ton::boc::PartialBlockProof;
using CellPtr = std::shared_ptr<BocCell>;

// One dictionary entry: the key's bits (first bit first) and a writer of its value.
struct DictEntry {
  std::vector<bool> key;
  std::function<void(Builder&)> value;
};

std::vector<bool> keyBits(uint64_t key, unsigned bits);
std::vector<bool> keyBits(const Bytes32& key);

// Appends the root edge of a (non-empty) Hashmap to `b`: labels in the long form, forks with
// `forkExtra` written after their two references (the augmentation of a HashmapAug).
void appendDict(Builder& b, const std::vector<DictEntry>& entries, unsigned keyBits,
                const std::function<void(Builder&)>& forkExtra = nullptr);
CellPtr dictCell(const std::vector<DictEntry>& entries, unsigned keyBits,
                 const std::function<void(Builder&)>& forkExtra = nullptr);

// A cell of `n` bits of filler, for references whose contents no reader looks at.
CellPtr filler(uint64_t n);
// A library reference to the cell of hash `hash`.
CellPtr libraryCell(const Bytes32& hash);

// An exotic cell built by hand (Merkle proof or update, library reference).
CellPtr merkleProofOf(const CellPtr& root);
// A copy of `root` that keeps the cells on `paths` (each a list of reference indices from the
// root) and prunes every other reference.
CellPtr keepPaths(const CellPtr& root, const std::vector<std::vector<int>>& paths);
// writeBoc, then parsed back, as a node would send it.
Bytes bagOf(const CellPtr& root);
Bytes bagOf(const std::vector<CellPtr>& roots);

struct Validator {
  Bytes32 seed{};
  Bytes32 publicKey{};
  std::vector<uint8_t> secretKey;
  uint64_t weight = 0;
  Bytes32 nodeId() const;
  std::vector<uint8_t> sign(const std::vector<uint8_t>& payload) const;
};

Validator makeValidator(uint8_t seedByte, uint64_t weight);

struct SetPlan {
  uint32_t utimeSince = 1000;
  uint32_t utimeUntil = 2000;
  uint16_t main = 0;  // 0: every validator
  std::vector<Validator> validators;
  std::optional<uint64_t> declaredWeight;  // default: the sum
  uint8_t tag = 0x12;
};
CellPtr param34Cell(const SetPlan& plan);

struct BlockPlan {
  int32_t workchain = -1;
  uint64_t shard = 0x8000000000000000ull;
  uint32_t seqno = 100;
  bool keyBlock = false;
  uint32_t genUtime = 1500;
  uint32_t listHash = 0x11223344;
  uint32_t catchain = 7;
  CellPtr state;    // the state after the block (its hash goes in state_update)
  CellPtr mcExtra;  // McBlockExtra (masterchain), or none
};
CellPtr blockInfoCell(const BlockPlan& plan);
CellPtr blockCell(const BlockPlan& plan);

struct McExtraPlan {
  std::optional<SetPlan> config;  // key block: the configuration with parameter 34
  CellPtr shardHashes;            // the ShardHashes dictionary's root cell, or none
  bool feesWithExtraCurrencies = false;
};
CellPtr mcBlockExtraCell(const McExtraPlan& plan);

// shard_hashes: workchain -> ^(bt_leaf ShardDescr) for one shard covering the whole workchain.
CellPtr shardHashesCell(int32_t workchain, uint32_t seqno, const Bytes32& rootHash,
                        const Bytes32& fileHash);

struct AccountPlan {
  int32_t workchain = -1;
  Bytes32 id{};
  Bytes32 codeHash{};  // the code cell is a pruned branch standing for code of this hash
  CellPtr code;        // or this cell, when set
  CellPtr data;
  bool active = true;
};
CellPtr accountCell(const AccountPlan& plan);

struct StatePlan {
  int32_t workchain = -1;
  uint32_t seqno = 100;
  // account id -> (Account cell, last transaction lt)
  std::vector<std::pair<Bytes32, std::pair<CellPtr, uint64_t>>> accounts;
};
CellPtr shardStateCell(const StatePlan& plan);

BlockIdExt idOf(const CellPtr& block, const BlockPlan& plan, uint8_t fileHashByte = 0xf1);

// The TL bytes of a proof, as the lite server writes them.
Bytes encodeTl(const PartialBlockProof& proof);
void appendBlockIdExt(Bytes& out, const BlockIdExt& id);

// The device contract's data cell from tests/ton/fixtures/device_data.json ("node-and-owners").
CellPtr deviceDataCell();
Bytes32 allowlistedCodeHash();

}  // namespace prooftest
