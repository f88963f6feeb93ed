#include "ton/boc/boc_cell.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "ton/boc/errors.h"

namespace infrastructure::ton::boc {

namespace {

// d1, d2, up to 128 data bytes (or a 32-byte hash), 4 depths and 4 hashes.
constexpr size_t kMaxRepresentation = 2 + 128 + 4 * 2 + 4 * 32;
constexpr uint64_t kMaxDataBits = 1023;

bool isMerkle(CellType t) { return t == CellType::MerkleProof || t == CellType::MerkleUpdate; }

bool levelIsSignificant(uint8_t mask, int level) {
  return level == 0 || ((mask >> (level - 1)) & 1) != 0;
}

// The entry that answers `level`: the greatest significant level not above it. Entry 0 (level 0)
// always exists once the cell is computed.
const LevelHash& entryAt(const BocCell& cell, int level) {
  const LevelHash* best = &cell.levelHashes.front();
  for (const auto& e : cell.levelHashes) {
    if (e.level <= level) best = &e;
  }
  return *best;
}

int clampLevel(int level) { return std::clamp(level, 0, 3); }

size_t dataBytesFor(uint64_t bits) { return static_cast<size_t>((bits + 7) / 8); }

// Writes dataWithCompletionTag() at `out` and returns its length.
size_t writeTaggedData(const BocCell& cell, uint8_t* out) {
  const size_t n = dataBytesFor(cell.bitLength);
  const size_t have = std::min(n, cell.data.size());
  if (have > 0) std::memcpy(out, cell.data.data(), have);
  if (n > have) std::memset(out + have, 0, n - have);
  const unsigned used = static_cast<unsigned>(cell.bitLength % 8);
  if (used != 0) {
    // Keep the data bits, set the one right after them, clear the rest of the byte.
    const uint8_t tag = static_cast<uint8_t>(0x80u >> used);
    out[n - 1] = static_cast<uint8_t>((out[n - 1] & ~(tag * 2 - 1) & 0xff) | tag);
  }
  return n;
}

void checkShape(const BocCell& cell) {
  if (cell.refs.size() > 4) throw BocParseError("cell has more than 4 refs");
  if (cell.bitLength > kMaxDataBits) throw BocParseError("BocCell: more than 1023 data bits");
  for (const auto& r : cell.refs) {
    if (!r) throw BocParseError("BocCell: null reference");
  }
}

uint8_t ownLevelMask(const BocCell& cell) {
  if (cell.type == CellType::PrunedBranch) return cell.storedLevelMask & 7;
  uint8_t mask = 0;
  for (const auto& r : cell.refs) mask |= r->cachedLevelMask;
  if (isMerkle(cell.type)) mask >>= 1;
  return mask;
}

void checkDepth(uint32_t depth) {
  if (depth > kMaxCellDepth) throw BocParseError("cell tree exceeds max depth");
}

// A pruned branch answers its lower levels from the stored hashes; only its own top level is
// hashed, from its own data.
void computePrunedLevels(const BocCell& cell, uint8_t mask, std::vector<LevelHash>& out) {
  const size_t n = static_cast<size_t>(std::popcount(mask));
  if (mask == 0 || cell.prunedHashes.size() != n || cell.prunedDepths.size() != n)
    throw BocParseError("pruned-branch cell too short for stored hashes/depths");
  const int top = LevelMask::levelOf(mask);
  for (int level = 0; level < top; ++level) {
    if (!levelIsSignificant(mask, level)) continue;
    const auto idx = static_cast<size_t>(LevelMask::hashIndex(mask, level));
    checkDepth(cell.prunedDepths[idx]);
    out.push_back({level, cell.prunedHashes[idx], cell.prunedDepths[idx]});
  }
  uint8_t repr[kMaxRepresentation];
  size_t len = 0;
  repr[len++] = cell.descriptorD1(top);
  repr[len++] = cell.descriptorD2();
  len += writeTaggedData(cell, repr + len);
  LevelHash own{top, {}, 0};
  crypto_hash_sha256(own.hash.data(), repr, len);
  out.push_back(own);
}

// Every other cell: the lowest level hashes the cell's data; each higher significant level puts
// the hash of the previous significant level in place of the data, as the chain does.
void computeOrdinaryLevels(const BocCell& cell, uint8_t mask, std::vector<LevelHash>& out) {
  const int top = LevelMask::levelOf(mask);
  const int childShift = isMerkle(cell.type) ? 1 : 0;
  const uint8_t d2 = cell.descriptorD2();
  for (int level = 0; level <= top; ++level) {
    if (!levelIsSignificant(mask, level)) continue;
    const int childLevel = clampLevel(level + childShift);
    uint8_t repr[kMaxRepresentation];
    size_t len = 0;
    repr[len++] = cell.descriptorD1(level);
    repr[len++] = d2;
    if (out.empty()) {
      len += writeTaggedData(cell, repr + len);
    } else {
      std::memcpy(repr + len, out.back().hash.data(), 32);
      len += 32;
    }
    uint32_t depth = 0;
    for (const auto& r : cell.refs) {
      const uint16_t d = entryAt(*r, childLevel).depth;
      repr[len++] = static_cast<uint8_t>(d >> 8);
      repr[len++] = static_cast<uint8_t>(d);
      depth = std::max(depth, static_cast<uint32_t>(d) + 1);
    }
    for (const auto& r : cell.refs) {
      std::memcpy(repr + len, entryAt(*r, childLevel).hash.data(), 32);
      len += 32;
    }
    checkDepth(depth);
    LevelHash entry{level, {}, static_cast<uint16_t>(depth)};
    crypto_hash_sha256(entry.hash.data(), repr, len);
    out.push_back(entry);
  }
}

// Computes one cell whose children are all computed.
void computeOwn(const BocCell& cell) {
  checkShape(cell);
  const uint8_t mask = ownLevelMask(cell);
  cell.cachedLevelMask = mask;
  cell.levelMaskKnown = true;
  std::vector<LevelHash> levels;
  levels.reserve(static_cast<size_t>(std::popcount(mask)) + 1);
  if (cell.type == CellType::PrunedBranch) {
    computePrunedLevels(cell, mask, levels);
  } else {
    computeOrdinaryLevels(cell, mask, levels);
  }
  cell.levelHashes = std::move(levels);
  cell.hashesComputed = true;
}

}  // namespace

uint8_t LevelMask::apply(uint8_t mask, int level) {
  if (level < 1) return 0;
  if (level >= 3) return mask & 7;
  return static_cast<uint8_t>(mask & ((1u << level) - 1));
}

int LevelMask::hashIndex(uint8_t mask, int level) { return std::popcount(apply(mask, level)); }

int LevelMask::levelOf(uint8_t mask) { return std::bit_width(static_cast<unsigned>(mask & 7)); }

BocCell::~BocCell() {
  if (refs.empty()) return;
  std::vector<std::shared_ptr<BocCell>> pending = std::move(refs);
  while (!pending.empty()) {
    std::shared_ptr<BocCell> cell = std::move(pending.back());
    pending.pop_back();
    // When this is the last owner, take the grandchildren over before the cell dies, so its own
    // destructor has nothing to release and the stack stays flat for any depth.
    if (cell && cell.use_count() == 1) {
      for (auto& r : cell->refs) pending.push_back(std::move(r));
      cell->refs.clear();
    }
  }
}

uint8_t BocCell::levelMask() const {
  if (!levelMaskKnown) computeHashes();
  return cachedLevelMask;
}

Bytes32 BocCell::hash(int level) const {
  computeHashes();
  return entryAt(*this, clampLevel(level)).hash;
}

uint16_t BocCell::depth(int level) const {
  computeHashes();
  return entryAt(*this, clampLevel(level)).depth;
}

uint8_t BocCell::descriptorD1(int level) const {
  return static_cast<uint8_t>(refs.size() + (isExotic() ? 8 : 0) +
                              32 * LevelMask::apply(levelMask(), level));
}

uint8_t BocCell::descriptorD2() const {
  return static_cast<uint8_t>(bitLength / 8 + (bitLength + 7) / 8);
}

std::vector<uint8_t> BocCell::dataWithCompletionTag() const {
  if (bitLength > kMaxDataBits) throw BocParseError("BocCell: more than 1023 data bits");
  std::vector<uint8_t> out(dataBytesFor(bitLength));
  writeTaggedData(*this, out.data());
  return out;
}

Bytes32 BocCell::representationHash() const { return hash(3); }

void BocCell::computeHashes() const {
  if (hashesComputed) return;
  // The parser visits children first, so this is the usual case: no walk needed.
  const bool childrenDone = std::all_of(
      refs.begin(), refs.end(), [](const auto& r) { return r != nullptr && r->hashesComputed; });
  if (childrenDone) {
    computeOwn(*this);
    return;
  }
  struct Frame {
    const BocCell* cell;
    size_t next;
  };
  // The path from this cell down to the one being visited: its length is the depth reached, so a
  // cycle or an overly deep graph is refused instead of looping or exhausting memory.
  std::vector<Frame> path;
  path.push_back({this, 0});
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next < top.cell->refs.size()) {
      const BocCell* child = top.cell->refs[top.next++].get();
      if (child == nullptr) throw BocParseError("BocCell: null reference");
      if (!child->hashesComputed) {
        if (path.size() > kMaxCellDepth) throw BocParseError("cell tree exceeds max depth");
        path.push_back({child, 0});
      }
      continue;
    }
    computeOwn(*top.cell);
    path.pop_back();
  }
}

int checkMerkleProof(const BocCell& cell, const std::optional<Bytes32>& expected) {
  if (cell.type != CellType::MerkleProof) return kMerkleNotProof;
  if (cell.refs.size() != 1 || !cell.refs[0]) return kMerkleInconsistent;
  const BocCell& child = *cell.refs[0];
  if (cell.storedHash != child.hash(0) || cell.storedDepth != child.depth(0))
    return kMerkleInconsistent;
  if (expected && *expected != cell.storedHash) return kMerkleRootMismatch;
  return kMerkleOk;
}

const char* merkleCheckText(int code) {
  switch (code) {
    case kMerkleOk:
      return "ok";
    case kMerkleNotProof:
      return "root is not a merkle-proof cell";
    case kMerkleInconsistent:
      return "merkle proof is internally inconsistent (stored hash/depth does not match its "
             "subtree)";
    case kMerkleRootMismatch:
      return "virtual root hash does not match the expected hash";
    default:
      return "unknown";
  }
}

}  // namespace infrastructure::ton::boc
