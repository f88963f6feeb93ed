// Readers of the masterchain and shard block records that bind a state proof to a signed block:
// the BlockInfo of a block (its sequence number, time, shard and signing committee), the new state
// hash of its state_update, the masterchain extra (McBlockExtra) and, in it, the shard hashes that
// name the latest block of each shard.
//
// They read a Block cell (block#11ef55aa, the child of a Merkle-proof root) as TON's TL-B schema
// lays it out; a record the proof pruned where it must be read is refused. Layout faults throw
// DeviceLayoutError with a text that begins with the caller-given `what` or the record's name; a
// record shorter than its type throws the slice's CellSliceError, a broken dictionary HashmapError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ton/boc/boc_cell.h"

namespace infrastructure::ton::boc {

inline constexpr uint32_t kBlockTag = 0x11ef55aa;
inline constexpr uint32_t kBlockInfoTag = 0x9bc7a987;
inline constexpr uint32_t kBlockExtraTag = 0x4a33f6fd;
inline constexpr uint32_t kMcBlockExtraTag = 0xcca5;  // 16 bits

// The fields of BlockInfo that proofs are checked against.
struct BlockInfoFields {
  bool notMaster = false;
  bool keyBlock = false;
  uint32_t seqno = 0;
  int32_t workchain = 0;
  uint64_t shard = 0;  // 64-bit shard id: the prefix bits, then a 1 bit (0x8000... for the root)
  uint32_t genUtime = 0;
  uint32_t genValidatorListHashShort = 0;
  uint32_t genCatchainSeqno = 0;
};

// One shard's latest block as the masterchain lists it.
struct ShardDescrFields {
  uint64_t shard = 0;  // 64-bit shard id of the leaf the account falls in
  uint32_t seqno = 0;
  Bytes32 rootHash{};
  Bytes32 fileHash{};
};

// Checks that `block` is a readable Block cell ("<what>: null block root", "<what>: block root is
// pruned", "<what>: not a Block cell (tag != 0x11ef55aa)").
void checkBlockCell(const std::shared_ptr<BocCell>& block, const std::string& what);

// The BlockInfo (reference 0) of a Block cell. Texts: the checkBlockCell texts with what =
// "BlockInfo", "BlockInfo: pruned", "BlockInfo: unexpected tag", "BlockInfo: shard prefix longer
// than 60 bits".
BlockInfoFields readBlockInfo(const std::shared_ptr<BocCell>& block);

// The new hash of the Block's state_update (reference 2, a Merkle update): the representation
// hash of the shard state after the block. "state_update: not a merkle-update cell" otherwise.
Bytes32 blockStateUpdateNewHash(const std::shared_ptr<BocCell>& block);

// The McBlockExtra cell of a masterchain Block, reached through its BlockExtra (reference 3) and
// BlockExtra's custom field. Texts, each prefixed by `what` and ": ": the checkBlockCell texts,
// "Block has < 4 refs (extra pruned)", "BlockExtra pruned/absent", "BlockExtra tag !=
// 0x4a33f6fd", "McBlockExtra absent (not a masterchain block?)", "McBlockExtra pruned".
std::shared_ptr<BocCell> openMcBlockExtra(const std::shared_ptr<BocCell>& block,
                                          const std::string& what);

// Finds the shard of `workchain` that holds `accountId` in the shard hashes of a McBlockExtra cell
// and returns its descriptor. False when the workchain or the shard is not listed, or the proof
// pruned the way to it. Texts: "McBlockExtra tag != 0xcca5", "ShardDescr: unexpected tag",
// "shard hashes: binary tree deeper than 60".
bool findShardDescr(const std::shared_ptr<BocCell>& mcBlockExtra, int32_t workchain,
                    const Bytes32& accountId, ShardDescrFields& out);

}  // namespace infrastructure::ton::boc
