// Parser for TON bags of cells (BoC), the serialisation in which the node sends state proofs.
//
// parseBoc turns the bytes of one bag into its cells, linked to their children, and the root
// indices. It is strict and bounded, because its input comes from the network:
//   - only the serialisation with magic b5ee9c72, and only complete bags (no absent cells);
//   - at most kMaxBocCells cells and kMaxBocCellDataBytes bytes of cell data, checked against the
//     header before anything is allocated;
//   - a cell depth of at most kMaxCellDepth (boc_cell.h);
//   - the exotic cells that proofs use (pruned branch, Merkle proof, Merkle update), each with the
//     layout its type needs, and every cell's level mask equal to the one its children imply.
// The CRC32C and the offset index, when present, are skipped and not checked. Cached hashes stored
// with a cell are skipped; hashes are always recomputed.
//
// Level masks, hashes and depths are computed while parsing, in one pass over the cells from the
// last to the first (the format orders children after their parents), so every returned cell is
// complete and reading its hashes does no further work.
//
// Every refusal throws BocParseError with a fixed text naming the rule that broke (see the .cpp
// for the full list). No partial result is returned. The parser keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ton/boc/boc_cell.h"

namespace infrastructure::ton::boc {

inline constexpr uint64_t kMaxBocCells = 4096;
inline constexpr uint64_t kMaxBocCellDataBytes = 1048576;  // 1 MiB: the tot_cells_size bound

struct ParsedBoc {
  std::vector<std::shared_ptr<BocCell>> cells;  // every cell of the bag, in index order
  std::vector<size_t> roots;                    // root indices into `cells`, in the order written

  // The cell of the only root. Throws BocParseError
  // "ParsedBoc::singleRoot: expected exactly 1 root, got <n>" otherwise.
  std::shared_ptr<BocCell> singleRoot() const;
};

// A bounded cursor over the input bytes. need(n) throws "truncated BoC" when fewer than n bytes
// remain; the read functions call it first. The bytes must outlive the reader.
class BocReader {
 public:
  BocReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  void need(size_t n) const;
  // n (1..8) bytes as an unsigned big-endian number.
  uint64_t readUint(size_t n);
  // Moves past n bytes and returns where they start.
  const uint8_t* skip(size_t n);

  size_t position() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }

 private:
  const uint8_t* bytes_;
  size_t size_;
  size_t pos_ = 0;
};

// n bytes (at most 8) as an unsigned big-endian number.
uint64_t readBigEndian(const uint8_t* bytes, size_t n);

// Parses one bag of cells. `bytes` may be null when `size` is 0.
ParsedBoc parseBoc(const uint8_t* bytes, size_t size);
ParsedBoc parseBoc(const std::vector<uint8_t>& bytes);

}  // namespace infrastructure::ton::boc
