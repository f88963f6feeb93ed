#include "ton/tlb/cell_slice.h"

#include "ton/boc/errors.h"
#include "ton/tlb/hashmap.h"

namespace infrastructure::ton::boc {

namespace {

CellSlice positioned(const std::shared_ptr<BocCell>& cell, uint64_t bitPos, uint64_t refPos) {
  CellSlice s(cell);
  // Positions beyond 32 bits cannot lie inside a cell; skipBits then reports them as out of bits.
  s.skipBits(bitPos > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bitPos));
  if (refPos > s.cell->refs.size()) throw CellSliceError("CellSlice::loadRef: out of refs");
  s.refPos = refPos;
  return s;
}

}  // namespace

CellSlice::CellSlice(const BocCell* c) : cell(c) {
  if (c == nullptr) throw CellSliceError("CellSlice: null cell");
  // A library reference holds only the hash of a cell the proof does not carry: reading its bytes
  // as that cell's contents would read the wrong record.
  if (c->type == CellType::Library)
    throw CellSliceError("CellSlice: library reference (its cell is not in the proof)");
}

CellSlice CellSlice::atPosition(const HashmapLeaf& leaf) {
  return positioned(leaf.cell, leaf.bitPos, leaf.refPos);
}

CellSlice CellSlice::atPosition(const HashmapLeafWide& leaf) {
  return positioned(leaf.cell, leaf.bitPos, leaf.refPos);
}

uint64_t CellSlice::readBits(uint32_t n) const {
  uint64_t v = 0;
  const auto& data = cell->data;
  for (uint64_t p = bitPos; p < bitPos + n; ++p) {
    const uint64_t byte = p / 8;
    // A hand-built cell may hold fewer bytes than its bit length implies: those bits read as 0.
    const unsigned bit = byte < data.size() ? (data[byte] >> (7 - p % 8)) & 1u : 0u;
    v = (v << 1) | bit;
  }
  return v;
}

int CellSlice::loadBit() {
  if (bitPos >= cell->bitLength) throw CellSliceError("CellSlice::loadBit: out of bits");
  const auto bit = static_cast<int>(readBits(1));
  ++bitPos;
  return bit;
}

uint64_t CellSlice::loadUint(uint32_t n) {
  if (n > 64) throw CellSliceError("CellSlice::loadUint: n>64");
  if (n > remainingBits()) throw CellSliceError("CellSlice::loadBit: out of bits");
  const uint64_t v = readBits(n);
  bitPos += n;
  return v;
}

uint64_t CellSlice::peekUint(uint32_t n) const {
  if (n > 64) throw CellSliceError("CellSlice::loadUint: n>64");
  if (n > remainingBits()) throw CellSliceError("CellSlice::peekUint: out of bits");
  return readBits(n);
}

void CellSlice::skipBits(uint32_t n) {
  if (n > remainingBits()) throw CellSliceError("CellSlice::skipBits: out of bits");
  bitPos += n;
}

std::shared_ptr<BocCell> CellSlice::loadRef() {
  if (refPos >= cell->refs.size()) throw CellSliceError("CellSlice::loadRef: out of refs");
  return cell->refs[refPos++];
}

Bytes32 CellSlice::loadBytes32() {
  if (256 > remainingBits()) throw CellSliceError("CellSlice::loadBit: out of bits");
  Bytes32 out;
  for (auto& b : out) b = static_cast<uint8_t>(loadUint(8));
  return out;
}

}  // namespace infrastructure::ton::boc
