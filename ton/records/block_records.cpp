/*
 * Reads the fields a state proof is checked against from a Block cell and the records it
 * references. Each public reader starts with checkBlockCell, then moves a CellSlice through bits
 * and references in schema order, so every skipped field must have its exact width for later reads
 * to land right. readBlockInfo follows reference 0, blockStateUpdateNewHash reference 2, and
 * openMcBlockExtra reference 3 and then BlockExtra's custom reference. findShardDescr takes the
 * cell openMcBlockExtra returns and descends the shard-hash dictionary, then the binary tree, to
 * the shard that holds an account.
 */
#include "ton/records/block_records.h"

#include "ton/boc/errors.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/hashmap.h"

namespace infrastructure::ton::boc {

namespace {

// Caps the shard prefix length and the binary-tree depth in findShardDescr, which keeps the shift
// 63 - bits in shardId at 3 or more.
constexpr uint32_t kMaxShardPrefixBits = 60;

[[noreturn]] void fail(const std::string& what, const char* rule) {
  throw DeviceLayoutError(what + ": " + rule);
}

// Bit 0 is the most significant bit of byte 0.
bool bitAt(const Bytes32& bytes, uint32_t position) {
  return ((bytes[position / 8] >> (7 - position % 8)) & 1) != 0;
}

// 64-bit shard id from a prefix of `bits` bits stored at the top of `prefix`.
uint64_t shardId(uint64_t prefix, uint32_t bits) {
  // Example: bits = 2 and prefix = 0xC000...: tag = 1 << 61 = 0x2000..., the mask clears bit 61
  // and every bit below it, and the result is 0xE000.... With bits = 0 the result is 0x8000....
  const uint64_t tag = uint64_t{1} << (63 - bits);
  return (prefix & ~(tag | (tag - 1))) | tag;
}

}  // namespace

void checkBlockCell(const std::shared_ptr<BocCell>& block, const std::string& what) {
  if (!block) fail(what, "null block root");
  if (block->type == CellType::PrunedBranch) fail(what, "block root is pruned");
  CellSlice s(block);
  // Checking the length first makes a too-short root fail with DeviceLayoutError instead of the
  // slice's CellSliceError.
  if (s.remainingBits() < 32 || s.loadUint(32) != kBlockTag)
    fail(what, "not a Block cell (tag != 0x11ef55aa)");
}

BlockInfoFields readBlockInfo(const std::shared_ptr<BocCell>& block) {
  checkBlockCell(block, "BlockInfo");
  CellSlice b(block);
  b.skipBits(32 + 32);  // tag, global_id
  const auto info = b.loadRef();
  if (info->type == CellType::PrunedBranch) throw DeviceLayoutError("BlockInfo: pruned");
  CellSlice s(info);
  if (s.loadUint(32) != kBlockInfoTag) throw DeviceLayoutError("BlockInfo: unexpected tag");
  BlockInfoFields f;
  s.skipBits(32);  // version
  f.notMaster = s.loadBit() == 1;
  s.skipBits(3);  // after_merge, before_split, after_split
  s.skipBits(2);  // want_split, want_merge
  f.keyBlock = s.loadBit() == 1;
  s.skipBits(1 + 8);  // vert_seqno_incr, flags
  f.seqno = static_cast<uint32_t>(s.loadUint(32));
  s.skipBits(32);  // vert_seq_no
  // shard_ident$00 shard_pfx_bits:(#<= 60) workchain_id:int32 shard_prefix:uint64
  s.skipBits(2);
  // The 6-bit field can hold up to 63, so the values 61 to 63 are read without error and are
  // refused here, before shardId uses them.
  const auto prefixBits = static_cast<uint32_t>(s.loadUint(6));
  if (prefixBits > kMaxShardPrefixBits)
    throw DeviceLayoutError("BlockInfo: shard prefix longer than 60 bits");
  // Going through uint32_t keeps the two's-complement bits, so 0xFFFFFFFF becomes -1.
  f.workchain = static_cast<int32_t>(static_cast<uint32_t>(s.loadUint(32)));
  f.shard = shardId(s.loadUint(64), prefixBits);
  f.genUtime = static_cast<uint32_t>(s.loadUint(32));
  s.skipBits(64 + 64);  // start_lt, end_lt
  f.genValidatorListHashShort = static_cast<uint32_t>(s.loadUint(32));
  f.genCatchainSeqno = static_cast<uint32_t>(s.loadUint(32));
  return f;
}

Bytes32 blockStateUpdateNewHash(const std::shared_ptr<BocCell>& block) {
  checkBlockCell(block, "state_update");
  if (block->refs.size() < 3) throw DeviceLayoutError("state_update: Block has < 3 refs");
  const auto& update = block->refs[2];
  if (update->type != CellType::MerkleUpdate)
    throw DeviceLayoutError("state_update: not a merkle-update cell");
  return update->storedHash2;
}

std::shared_ptr<BocCell> openMcBlockExtra(const std::shared_ptr<BocCell>& block,
                                          const std::string& what) {
  checkBlockCell(block, what);
  if (block->refs.size() < 4) fail(what, "Block has < 4 refs (extra pruned)");
  const auto& extra = block->refs[3];
  if (extra->type == CellType::PrunedBranch) fail(what, "BlockExtra pruned/absent");
  // block_extra in_msg_descr:^InMsgDescr out_msg_descr:^OutMsgDescr
  //   account_blocks:^ShardAccountBlocks rand_seed:bits256 created_by:bits256
  //   custom:(Maybe ^McBlockExtra)
  CellSlice s(extra);
  if (s.loadUint(32) != kBlockExtraTag) fail(what, "BlockExtra tag != 0x4a33f6fd");
  // These are rand_seed and created_by. The three descriptor references are never loaded, so
  // custom's reference is refs[3].
  s.skipBits(256 + 256);
  if (s.loadBit() == 0 || extra->refs.size() < 4)
    fail(what, "McBlockExtra absent (not a masterchain block?)");
  const auto& mc = extra->refs[3];
  if (mc->type == CellType::PrunedBranch) fail(what, "McBlockExtra pruned");
  return mc;
}

bool findShardDescr(const std::shared_ptr<BocCell>& mcBlockExtra, int32_t workchain,
                    const Bytes32& accountId, ShardDescrFields& out) {
  CellSlice s(mcBlockExtra);
  if (s.loadUint(16) != kMcBlockExtraTag) throw DeviceLayoutError("McBlockExtra tag != 0xcca5");
  s.skipBits(1);                       // key_block
  // This is the HashmapE bit of shard_hashes. A 0 means an empty dictionary, which the hashmap
  // readers do not recognise on their own.
  if (s.loadBit() == 0) return false;  // no shard hashes at all
  // shard_hashes: HashmapE 32 ^(BinTree ShardDescr), keyed by workchain.
  HashmapLeaf leaf;
  // The cast keeps the two's-complement bits, so workchain -1 is looked up as key 0xFFFFFFFF.
  if (!hashmapLookup(s.loadRef(), 32, static_cast<uint32_t>(workchain), leaf)) return false;
  CellSlice value = CellSlice::atPosition(leaf);
  auto node = value.loadRef();
  uint64_t prefix = 0;
  for (uint32_t depth = 0;; ++depth) {
    if (node->type == CellType::PrunedBranch) return false;
    CellSlice t(node);
    if (t.loadBit() == 0) {  // bt_leaf$0 leaf:ShardDescr
      const auto tag = t.loadUint(4);
      if (tag != 0xa && tag != 0xb) throw DeviceLayoutError("ShardDescr: unexpected tag");
      out.shard = shardId(prefix, depth);
      out.seqno = static_cast<uint32_t>(t.loadUint(32));
      t.skipBits(32 + 64 + 64);  // reg_mc_seqno, start_lt, end_lt
      out.rootHash = t.loadBytes32();
      out.fileHash = t.loadBytes32();
      return true;
    }
    // The check runs only at a fork, so a leaf at depth 60 is still read. Deeper forks stop here,
    // which keeps the shift and bitAt in range.
    if (depth >= kMaxShardPrefixBits)
      throw DeviceLayoutError("shard hashes: binary tree deeper than 60");
    // bt_fork$1 left:^(BinTree X) right:^(BinTree X): the account id's next bit chooses.
    auto left = t.loadRef();
    auto right = t.loadRef();
    // Example: account bits 1 then 0, then a leaf. Depth 0 sets bit 63, depth 1 sets nothing, and
    // the leaf at depth 2 gives shardId(0x8000..., 2) = 0xA000....
    const bool one = bitAt(accountId, depth);
    if (one) prefix |= uint64_t{1} << (63 - depth);
    node = one ? std::move(right) : std::move(left);
  }
}

}  // namespace infrastructure::ton::boc
