// Parser for TON bags of cells (BoC), the serialisation in which the node sends state proofs.
//
// parseBoc turns the bytes of one bag into its cells, linked to their children, and the root
// indices. It is strict and bounded, because its input comes from the network:
//   - only the serialisation with magic b5ee9c72, and only complete bags (no absent cells);
//   - at most kMaxBocCells cells and kMaxBocCellDataBytes bytes of cell data, checked against the
//     header before anything is allocated;
//   - a cell depth of at most kMaxCellDepth (boc_cell.h);
//   - the exotic cells that proofs use (pruned branch, Merkle proof, Merkle update) and library
//     references (leaves holding a 256-bit hash, never looked up), each with the layout its type
//     needs, and every cell's level mask equal to the one its children imply; a pruned branch's
//     mask byte must equal its level mask exactly, so a proof has one serialisation only.
// The CRC32C and the offset index, when present, are skipped and not checked. Cached hashes stored
// with a cell are skipped; hashes are always recomputed.
//
// Level masks, hashes and depths are computed while parsing, in one pass over the cells from the
// last to the first (the format orders children after their parents), so every returned cell is
// complete and reading its hashes does no further work.
//
// Every refusal throws BocParseError with a fixed text naming the rule that broke; no partial
// result is returned and the parser keeps no state between calls. The texts:
//   header:  "BoC too short for magic+flags", "unsupported BoC magic (only reach_boc#b5ee9c72 is
//            supported)", "invalid ref-index byte size", "truncated: off_bytes", "invalid offset
//            byte size", "truncated BoC" (any read past the input), "zero cells", "cell count
//            exceeds device limit", "zero roots", "root count exceeds cell count", "absent cells
//            not supported (need full proof)", "implausible total cells size", "total cells size
//            too small for cell count", "trailing bytes after BoC";
//   cells:   "truncated cell descriptor", "cell has more than 4 refs", "truncated cached hashes",
//            "truncated cell data", "missing completion bit in non-aligned cell data", "truncated
//            ref index", "ref index does not increase (broken topological order)", "ref index out
//            of range", "exotic cell with no type tag", "merkle-proof cell too short",
//            "merkle-proof cell must have exactly one ref", "merkle-update cell too short",
//            "merkle-update cell must have exactly two refs", "library cell must hold exactly a
//            256-bit hash and no refs", "unknown exotic cell type <tag>",
//            "pruned-branch cell must have no refs", "pruned-branch cell too short (no mask)",
//            "pruned-branch mask byte != d1 level mask", "pruned-branch cell with zero level mask",
//            "pruned-branch cell too short for stored hashes/depths";
//   graph:   "trailing bytes after cell data", "cell tree exceeds max depth", "cell level mask
//            (d1) does not match canonical mask from children", "root index out of range" (checked
//            last, so a bad root index is reported only for an otherwise sound bag).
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
