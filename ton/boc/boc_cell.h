// A TON cell as read from a bag of cells, with its per-level hashes and depths.
//
// A cell holds up to 1023 data bits and up to four references to other cells. Exotic cells carry a
// type tag in their first data byte: a pruned branch stands for a subtree that a proof left out
// (it stores that subtree's hashes and depths), a Merkle proof and a Merkle update wrap subtrees
// whose hashes they store. The hashes and depths computed here are TON's: at level 0 an ordinary
// cell's hash is the standard cell hash, below a pruned branch the stored hash stands in for the
// missing subtree, and a sound Merkle proof stores the level-0 hash of its child (the proof's
// "virtual root").
//
// Cells are always held by std::shared_ptr (made with std::make_shared); a parent keeps its
// children alive. Cells made by parseBoc (boc_parser.h) arrive with their level masks, hashes and
// depths already computed. A cell assembled by hand computes them on first use, from the leaves
// up, without recursion.
//
// Thread safety: the caches below are filled on first use without a lock, so one cell graph must
// not be hashed from two threads at once. Parsed cells are complete on return and only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace infrastructure::ton::boc {

using Bytes32 = std::array<uint8_t, 32>;

// TON's exotic cell tags. A library reference stands for a cell kept in the chain's library by its
// hash; it is a leaf here, hashed as it stands and never looked up.
enum class CellType : uint8_t {
  Ordinary = 0,
  PrunedBranch = 1,
  Library = 2,
  MerkleProof = 3,
  MerkleUpdate = 4,
};

// Deepest cell graph accepted: TON's own limit. Depths are computed in 32 bits and refused above
// it, so a stored uint16 depth can never wrap.
inline constexpr uint32_t kMaxCellDepth = 1024;

struct LevelHash {
  int32_t level = 0;
  Bytes32 hash{};
  uint16_t depth = 0;
};

// Operations on a 3-bit level mask. Bit i set means level i + 1 is significant; a cell's level is
// the bit length of its mask (0 to 3).
struct LevelMask {
  // The part of the mask that a hash at `level` depends on: 0 below level 1, the low `level` bits
  // for levels 1 and 2, the whole mask from level 3 on.
  static uint8_t apply(uint8_t mask, int level);
  // Which of a cell's stored hashes answers `level`: the number of set bits of apply(mask, level).
  static int hashIndex(uint8_t mask, int level);
  // Bit length of the mask: the cell's level.
  static int levelOf(uint8_t mask);
};

struct BocCell {
  // The data bytes as read; for a cell whose bit length is not a multiple of 8, the completion bit
  // is cleared, so every bit after the last data bit is zero.
  std::vector<uint8_t> data;
  uint64_t bitLength = 0;
  std::vector<std::shared_ptr<BocCell>> refs;  // children in order, 0 to 4
  CellType type = CellType::Ordinary;
  uint8_t storedLevelMask = 0;  // the mask written in the cell's first descriptor byte (d1 >> 5)
  // Pruned branch: its stored hashes and depths, one per set bit of its mask, lowest level first.
  std::vector<Bytes32> prunedHashes;
  std::vector<uint16_t> prunedDepths;
  // Merkle proof: the virtual root hash and depth; Merkle update: the old hash and depth; pruned
  // branch: its first stored hash and depth.
  Bytes32 storedHash{};
  uint16_t storedDepth = 0;
  // Merkle update: the new hash and depth.
  Bytes32 storedHash2{};
  uint16_t storedDepth2 = 0;
  // Caches, filled by computeHashes / levelMask. levelHashes holds one entry per significant level,
  // in ascending level order.
  mutable std::vector<LevelHash> levelHashes;
  mutable bool hashesComputed = false;
  mutable uint8_t cachedLevelMask = 0;
  mutable bool levelMaskKnown = false;

  BocCell() = default;
  BocCell(const BocCell&) = default;
  BocCell& operator=(const BocCell&) = default;
  // Releases a long chain of children one by one instead of through nested destructors.
  ~BocCell();

  bool isExotic() const { return type != CellType::Ordinary; }

  // The cell's level mask: a pruned branch's stored mask; otherwise the OR of the children's masks,
  // shifted right by one for a Merkle proof or update.
  uint8_t levelMask() const;

  // TON's hash and depth of the cell at `level` (clamped to 0..3). Callers outside the proof code
  // ask for level 0. Throws BocParseError when a hand-built graph cannot be hashed (a pruned branch
  // whose stored hashes do not match its mask, a depth above kMaxCellDepth or a cycle).
  Bytes32 hash(int level = 0) const;
  uint16_t depth(int level = 0) const;

  // First descriptor byte of the representation at `level`:
  // refs + 8 if exotic + 32 * LevelMask::apply(levelMask(), level).
  uint8_t descriptorD1(int level) const;
  // Second descriptor byte: floor(bitLength / 8) + ceil(bitLength / 8).
  uint8_t descriptorD2() const;
  // `data` cut or padded to ceil(bitLength / 8) bytes, with the completion bit set after the last
  // data bit when bitLength is not a multiple of 8.
  std::vector<uint8_t> dataWithCompletionTag() const;
  // SHA-256 of the cell's own representation at its own level, data included: for a pruned branch
  // descriptorD1(level) || d2 || dataWithCompletionTag(); for any other cell its hash at level 3.
  Bytes32 representationHash() const;
  // Fills levelMask and levelHashes for this cell and every descendant not yet done (children
  // first, on an explicit stack). Idempotent.
  void computeHashes() const;
};

// Results of checkMerkleProof.
enum MerkleCheck : int {
  kMerkleOk = 0,
  kMerkleNotProof = 1,      // the cell is not a Merkle-proof cell
  kMerkleInconsistent = 2,  // stored hash/depth do not match the child, or not exactly one child
  kMerkleRootMismatch = 3,  // the virtual root differs from the expected hash
};

// Checks that `cell` is a sound Merkle proof: a Merkle-proof cell with one child whose level-0 hash
// and depth are the stored ones; with `expected`, also that the stored (virtual root) hash equals
// it. Returns one of MerkleCheck.
int checkMerkleProof(const BocCell& cell, const std::optional<Bytes32>& expected = std::nullopt);
// "ok", "root is not a merkle-proof cell", ..., or "unknown" for any other code. Static text.
const char* merkleCheckText(int code);

}  // namespace infrastructure::ton::boc
