// A reading cursor over one cell's data bits and references.
//
// Everything that reads the contents of a parsed cell goes through CellSlice. A slice is three
// words (the cell, the next bit, the next reference) and copies freely. It does not own the cell:
// the caller keeps the cell's shared_ptr alive for as long as the slice is used. Reading a pruned
// branch reads its stored bytes; callers that must not descend into a left-out subtree check the
// type first. A library reference is never read: making a slice over one throws, so no record is
// ever read from the hash that stands in for it.
//
// Every failure throws CellSliceError with the text of the operation, and a failed operation does
// not move the slice.
#pragma once

#include <cstdint>
#include <memory>

#include "ton/boc/boc_cell.h"

namespace infrastructure::ton::boc {

struct HashmapLeaf;
struct HashmapLeafWide;

struct CellSlice {
  const BocCell* cell = nullptr;
  uint64_t bitPos = 0;  // next data bit (0 = most significant bit of data byte 0)
  uint64_t refPos = 0;  // next reference

  // A slice at the start of `cell`. Throws CellSliceError "CellSlice: null cell" for null and
  // "CellSlice: library reference (its cell is not in the proof)" for a library reference.
  explicit CellSlice(const BocCell* cell);
  explicit CellSlice(const BocCell& cell) : CellSlice(&cell) {}
  explicit CellSlice(const std::shared_ptr<BocCell>& cell) : CellSlice(cell.get()) {}
  // A slice over a temporary would outlive its cell.
  explicit CellSlice(std::shared_ptr<BocCell>&&) = delete;
  explicit CellSlice(const BocCell&&) = delete;

  // A slice over a dictionary leaf's cell, positioned at the leaf's value.
  static CellSlice atPosition(const HashmapLeaf& leaf);
  static CellSlice atPosition(const HashmapLeafWide& leaf);

  // The bit at bitPos. "CellSlice::loadBit: out of bits" at the end of the data.
  int loadBit();
  // n bits, the first most significant; 0 for n = 0. "CellSlice::loadUint: n>64" for n > 64
  // (checked first), else "CellSlice::loadBit: out of bits" when fewer than n bits are left.
  uint64_t loadUint(uint32_t n);
  // As loadUint without moving; "CellSlice::peekUint: out of bits" when fewer than n bits are left.
  uint64_t peekUint(uint32_t n) const;
  // Moves n bits on; "CellSlice::skipBits: out of bits" when fewer are left.
  void skipBits(uint32_t n);
  // The next reference (a shared copy); "CellSlice::loadRef: out of refs" when none is left.
  std::shared_ptr<BocCell> loadRef();
  // 32 bytes, each as loadUint(8).
  Bytes32 loadBytes32();

  uint64_t remainingBits() const { return bitPos < cell->bitLength ? cell->bitLength - bitPos : 0; }
  int64_t remainingRefs() const {
    return static_cast<int64_t>(cell->refs.size()) - static_cast<int64_t>(refPos);
  }

 private:
  uint64_t readBits(uint32_t n) const;  // n <= 64 bits at bitPos, range already checked
};

}  // namespace infrastructure::ton::boc
