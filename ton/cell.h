// Builder cells: the minimal TON cell that the device needs to build its contract messages.
//
// A Cell is an ordinary (non-exotic) cell of level 0: up to 1023 data bits and up to 4
// references to other cells. It is filled front to back with the store* methods and hashed with
// the standard representation hash, so the digest the device signs is the one the contract and
// the node compute from the same fields.
//
// Every store* method checks its argument and the cell's bounds before it changes anything: a
// call that throws leaves the cell exactly as it was. Cells are shared through shared_ptr; a child
// belongs to every parent that holds it. A Cell is a plain value with no locks: do not change one
// while another thread reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace infrastructure::ton {

class Cell {
 public:
  // Bounds of an ordinary TON cell; a node refuses anything larger.
  static constexpr uint64_t kMaxBits = 1023;
  static constexpr size_t kMaxRefs = 4;
  // Deepest tree the chain accepts; the hash stores each child's depth in two bytes.
  static constexpr int kMaxDepth = 1024;

  Cell() = default;

  // Appends the low "n" bits of "value", most significant first.
  // Throws std::invalid_argument "Cell::storeUint: ..." when n is 0 or above 64, or when the cell
  // would hold more than 1023 bits.
  void storeUint(uint64_t value, unsigned n);

  // Appends each of the "length" bytes at "bytes" as 8 bits ("bytes" may be null when length is 0).
  // Throws std::invalid_argument "Cell::storeBytes: ..." when the cell would exceed 1023 bits.
  void storeBytes(const uint8_t* bytes, size_t length);

  // Appends an addr_std (267 bits): the bits 1 0 (addr_std), 0 (no anycast), the workchain as
  // 8 bits two's complement, then the 256-bit account hash.
  // Throws std::invalid_argument "Cell::storeAddress: ..." when the cell would exceed 1023 bits.
  void storeAddress(int8_t workchain, const std::array<uint8_t, 32>& hash);

  // Appends a reference to "child".
  // Throws std::invalid_argument "Cell::storeRef: ..." when child is null, the cell already
  // holds 4 references, or "child" is this cell or reaches it (a cycle). So cells are always
  // acyclic.
  void storeRef(std::shared_ptr<Cell> child);

  // The standard representation hash of this cell as an ordinary cell of level 0: SHA-256 of
  // the descriptor bytes, the data (with the completion tag after a partial last byte), the
  // depth of each child (2 bytes big-endian) and the hash of each child.
  // The tree is walked without recursion and each distinct cell is hashed once per call.
  // Throws std::invalid_argument "Cell::hash: depth exceeds 1024" for a deeper tree, whose
  // depths the hash could not represent and the chain would refuse.
  std::array<uint8_t, 32> hash() const;

  // 0 for a cell without references, else 1 + the largest depth of its references.
  int depth() const;

  // The bits written so far, most significant bit of each byte first; exactly
  // ceil(bitLength()/8) bytes, and the bits of the last byte that hold no data are zero.
  const std::vector<uint8_t>& data() const { return data_; }
  uint64_t bitLength() const { return bitLength_; }
  const std::vector<std::shared_ptr<Cell>>& refs() const { return refs_; }

 private:
  // Throws "<where>: cell would exceed 1023 bits" unless "bits" more bits fit.
  void requireRoom(uint64_t bits, const char* where) const;
  // Appends one bit; the caller has checked the room.
  void appendBit(bool bit);

  std::vector<uint8_t> data_;
  uint64_t bitLength_ = 0;
  std::vector<std::shared_ptr<Cell>> refs_;
  // Set once another cell references this one (never cleared; a copy keeps it). While it is
  // false nothing reachable from a new child can be this cell.
  bool referenced_ = false;
};

// A new cell holding the bytes of "text", 8 bits each, with no length prefix.
// Throws std::invalid_argument "Cell::storeBytes: ..." for a text of more than 127 bytes.
std::shared_ptr<Cell> cellFromBytes(const std::string& text);

}  // namespace infrastructure::ton
