#include "ton/boc/boc_parser.h"

#include <bit>
#include <string>

#include "ton/boc/errors.h"

namespace infrastructure::ton::boc {

namespace {

constexpr uint32_t kMagic = 0xb5ee9c72;

struct Header {
  bool hasIndex = false;
  bool hasCrc32c = false;
  size_t refSize = 0;   // bytes per cell index
  size_t offBytes = 0;  // bytes per byte offset
  uint64_t cells = 0;
  uint64_t roots = 0;
  uint64_t absent = 0;
  uint64_t totCellsSize = 0;
};

// A cell's child indices, held until every cell exists and they can be linked.
struct PendingRefs {
  uint8_t count = 0;
  uint32_t index[4] = {};
};

void checkHeaderCounts(const Header& h) {
  if (h.cells == 0) throw BocParseError("zero cells");
  if (h.cells > kMaxBocCells) throw BocParseError("cell count exceeds device limit");
  if (h.roots == 0) throw BocParseError("zero roots");
  if (h.roots > h.cells) throw BocParseError("root count exceeds cell count");
  if (h.absent != 0) throw BocParseError("absent cells not supported (need full proof)");
  if (h.totCellsSize < 2 || h.totCellsSize > kMaxBocCellDataBytes)
    throw BocParseError("implausible total cells size");
  // Every cell needs at least its two descriptor bytes: refuse a cell count that the data cannot
  // hold before reserving anything for it.
  if (2 * h.cells > h.totCellsSize)
    throw BocParseError("total cells size too small for cell count");
}

Header readHeader(BocReader& in) {
  if (in.size() < 5) throw BocParseError("BoC too short for magic+flags");
  if (in.readUint(4) != kMagic)
    throw BocParseError("unsupported BoC magic (only reach_boc#b5ee9c72 is supported)");
  Header h;
  const auto flags = static_cast<uint8_t>(in.readUint(1));
  h.hasIndex = (flags & 0x80) != 0;
  h.hasCrc32c = (flags & 0x40) != 0;
  h.refSize = flags & 7;
  if (h.refSize < 1 || h.refSize > 4) throw BocParseError("invalid ref-index byte size");
  if (in.remaining() == 0) throw BocParseError("truncated: off_bytes");
  h.offBytes = static_cast<size_t>(in.readUint(1));
  if (h.offBytes < 1 || h.offBytes > 8) throw BocParseError("invalid offset byte size");
  h.cells = in.readUint(h.refSize);
  h.roots = in.readUint(h.refSize);
  h.absent = in.readUint(h.refSize);
  h.totCellsSize = in.readUint(h.offBytes);
  checkHeaderCounts(h);
  return h;
}

// Exotic layouts: the type tag is the first data byte; the sizes are minimums on the byte length.
void readExotic(BocCell& cell, size_t refCount) {
  const auto& d = cell.data;
  if (d.empty()) throw BocParseError("exotic cell with no type tag");
  const uint8_t tag = d[0];
  if (tag == 3) {
    cell.type = CellType::MerkleProof;
    if (d.size() < 35) throw BocParseError("merkle-proof cell too short");
    std::copy(d.begin() + 1, d.begin() + 33, cell.storedHash.begin());
    cell.storedDepth = static_cast<uint16_t>(readBigEndian(d.data() + 33, 2));
    if (refCount != 1) throw BocParseError("merkle-proof cell must have exactly one ref");
    return;
  }
  if (tag == 4) {
    cell.type = CellType::MerkleUpdate;
    if (d.size() < 69) throw BocParseError("merkle-update cell too short");
    std::copy(d.begin() + 1, d.begin() + 33, cell.storedHash.begin());
    std::copy(d.begin() + 33, d.begin() + 65, cell.storedHash2.begin());
    cell.storedDepth = static_cast<uint16_t>(readBigEndian(d.data() + 65, 2));
    cell.storedDepth2 = static_cast<uint16_t>(readBigEndian(d.data() + 67, 2));
    if (refCount != 2) throw BocParseError("merkle-update cell must have exactly two refs");
    return;
  }
  if (tag == 2) {
    // Real accounts and blocks hold library references; the hash is all a proof needs of them.
    // The level mask is checked with every other cell's (a leaf's mask is 0).
    cell.type = CellType::Library;
    if (cell.bitLength != 8 + 256 || refCount != 0)
      throw BocParseError("library cell must hold exactly a 256-bit hash and no refs");
    return;
  }
  if (tag != 1) throw BocParseError("unknown exotic cell type " + std::to_string(tag));
  cell.type = CellType::PrunedBranch;
  if (refCount != 0) throw BocParseError("pruned-branch cell must have no refs");
  if (d.size() < 2) throw BocParseError("pruned-branch cell too short (no mask)");
  // The whole byte is compared: with spare high bits accepted, one proof could be written several
  // ways, each with another cell hash.
  const uint8_t mask = d[1];
  if (mask != cell.storedLevelMask) throw BocParseError("pruned-branch mask byte != d1 level mask");
  if (mask == 0) throw BocParseError("pruned-branch cell with zero level mask");
  const size_t n = static_cast<size_t>(std::popcount(mask));
  if (d.size() < 2 + 34 * n)
    throw BocParseError("pruned-branch cell too short for stored hashes/depths");
  cell.prunedHashes.resize(n);
  cell.prunedDepths.resize(n);
  for (size_t k = 0; k < n; ++k) {
    std::copy(d.begin() + 2 + 32 * k, d.begin() + 2 + 32 * (k + 1), cell.prunedHashes[k].begin());
    cell.prunedDepths[k] = static_cast<uint16_t>(readBigEndian(d.data() + 2 + 32 * n + 2 * k, 2));
  }
  cell.storedHash = cell.prunedHashes[0];
  cell.storedDepth = cell.prunedDepths[0];
}

// The bytes of cell area `area` (size `areaSize`) from `off`; `off` never exceeds `areaSize`.
class CellReader {
 public:
  CellReader(const uint8_t* area, size_t areaSize, const Header& h)
      : area_(area), size_(areaSize), h_(h) {}

  std::shared_ptr<BocCell> read(size_t i, PendingRefs& pending);
  size_t offset() const { return off_; }

 private:
  size_t left() const { return size_ - off_; }

  const uint8_t* area_;
  size_t size_;
  const Header& h_;
  size_t off_ = 0;
};

std::shared_ptr<BocCell> CellReader::read(size_t i, PendingRefs& pending) {
  if (2 > left()) throw BocParseError("truncated cell descriptor");
  const uint8_t d1 = area_[off_];
  const uint8_t d2 = area_[off_ + 1];
  off_ += 2;
  const unsigned refs = d1 & 7;
  const bool exotic = (d1 & 8) != 0;
  const bool withHashes = (d1 & 16) != 0;
  const auto mask = static_cast<uint8_t>(d1 >> 5);
  if (refs > 4) throw BocParseError("cell has more than 4 refs");
  if (withHashes) {
    const size_t stored = static_cast<size_t>(std::popcount(mask) + 1) * 34;
    if (stored > left()) throw BocParseError("truncated cached hashes");
    off_ += stored;
  }
  const size_t dataBytes = (d2 + 1u) / 2;
  if (dataBytes > left()) throw BocParseError("truncated cell data");
  const uint8_t* data = area_ + off_;
  off_ += dataBytes;

  auto cell = std::make_shared<BocCell>();
  cell->data.assign(data, data + dataBytes);
  cell->bitLength = 8 * static_cast<uint64_t>(dataBytes);
  if (d2 % 2 != 0) {
    uint8_t& last = cell->data.back();
    if (last == 0) throw BocParseError("missing completion bit in non-aligned cell data");
    const int t = std::countr_zero(last);
    last = static_cast<uint8_t>(last & ~(1u << t));
    cell->bitLength = 8 * static_cast<uint64_t>(dataBytes - 1) + static_cast<uint64_t>(7 - t);
  }

  pending.count = static_cast<uint8_t>(refs);
  for (unsigned k = 0; k < refs; ++k) {
    if (h_.refSize > left()) throw BocParseError("truncated ref index");
    const uint64_t index = readBigEndian(area_ + off_, h_.refSize);
    off_ += h_.refSize;
    if (index <= i) throw BocParseError("ref index does not increase (broken topological order)");
    if (index >= h_.cells) throw BocParseError("ref index out of range");
    pending.index[k] = static_cast<uint32_t>(index);
  }

  cell->storedLevelMask = mask;
  if (exotic) readExotic(*cell, refs);
  return cell;
}

}  // namespace

std::shared_ptr<BocCell> ParsedBoc::singleRoot() const {
  if (roots.size() != 1)
    throw BocParseError("ParsedBoc::singleRoot: expected exactly 1 root, got " +
                        std::to_string(roots.size()));
  return cells.at(roots[0]);
}

void BocReader::need(size_t n) const {
  if (n > size_ - pos_) throw BocParseError("truncated BoC");
}

uint64_t BocReader::readUint(size_t n) {
  need(n);
  const uint64_t v = readBigEndian(bytes_ + pos_, n);
  pos_ += n;
  return v;
}

const uint8_t* BocReader::skip(size_t n) {
  need(n);
  const uint8_t* at = bytes_ + pos_;
  pos_ += n;
  return at;
}

uint64_t readBigEndian(const uint8_t* bytes, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | bytes[k];
  return v;
}

ParsedBoc parseBoc(const uint8_t* bytes, size_t size) {
  BocReader in(bytes, size);
  const Header h = readHeader(in);
  const auto cellCount = static_cast<size_t>(h.cells);

  std::vector<uint64_t> rootIndex(static_cast<size_t>(h.roots));
  for (auto& r : rootIndex) r = in.readUint(h.refSize);
  if (h.hasIndex) in.skip(h.offBytes * cellCount);
  const auto areaSize = static_cast<size_t>(h.totCellsSize);
  const uint8_t* area = in.skip(areaSize);
  if (h.hasCrc32c) in.skip(4);
  if (in.remaining() != 0) throw BocParseError("trailing bytes after BoC");

  ParsedBoc out;
  out.cells.reserve(cellCount);
  std::vector<PendingRefs> pending(cellCount);
  CellReader reader(area, areaSize, h);
  for (size_t i = 0; i < cellCount; ++i) out.cells.push_back(reader.read(i, pending[i]));
  if (reader.offset() != areaSize) throw BocParseError("trailing bytes after cell data");

  for (size_t i = 0; i < cellCount; ++i) {
    auto& refs = out.cells[i]->refs;
    refs.reserve(pending[i].count);
    for (unsigned k = 0; k < pending[i].count; ++k) refs.push_back(out.cells[pending[i].index[k]]);
  }

  // Children always come after their parents, so walking backwards finds every child complete:
  // each cell is hashed once, from its children's results, without recursion. A level mask that
  // disagrees with the children is reported only once the whole graph is known to be within the
  // depth limit, so a bag that breaks both rules is refused for its depth wherever the two lie.
  bool maskMismatch = false;
  for (size_t i = cellCount; i-- > 0;) {
    const BocCell& cell = *out.cells[i];
    cell.computeHashes();
    if (cell.type != CellType::PrunedBranch && cell.levelMask() != (cell.storedLevelMask & 7))
      maskMismatch = true;
  }
  if (maskMismatch)
    throw BocParseError("cell level mask (d1) does not match canonical mask from children");

  out.roots.reserve(rootIndex.size());
  for (uint64_t r : rootIndex) {
    if (r >= h.cells) throw BocParseError("root index out of range");
    out.roots.push_back(static_cast<size_t>(r));
  }
  return out;
}

ParsedBoc parseBoc(const std::vector<uint8_t>& bytes) {
  return parseBoc(bytes.data(), bytes.size());
}

}  // namespace infrastructure::ton::boc
