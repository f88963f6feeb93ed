// Helpers for the cell tests: hex and base64, fixture files, a builder for hand-made cells and a
// raw bag-of-cells writer that can write bags the parser must refuse.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ton/boc/boc_cell.h"

namespace boctest {

using infrastructure::ton::boc::BocCell;
using infrastructure::ton::boc::Bytes32;
using infrastructure::ton::boc::CellType;
using Bytes = std::vector<uint8_t>;
using testsupport::errorOf;

std::string toHex(const uint8_t* data, size_t size);
std::string toHex(const Bytes32& bytes);
std::string toHex(const Bytes& bytes);
Bytes fromHex(const std::string& text);
Bytes32 hash32(const std::string& hex);
Bytes fromBase64(const std::string& text);

// A file of the real chain data under tests/ton/fixtures/chain/.
Bytes chainFixture(const std::string& relative);
nlohmann::json chainJson(const std::string& relative);
// A fixture written by tests/ton/gen/gen_cells.mjs.
nlohmann::json localJson(const std::string& name);

// Builds a cell bit by bit, as TON's builders do.
class Builder {
 public:
  Builder& bit(bool b);
  Builder& uint(uint64_t value, unsigned bits);
  Builder& bytes(const Bytes& data);
  Builder& bytes(const Bytes32& data);
  Builder& ref(std::shared_ptr<BocCell> cell);
  // addr_std without anycast.
  Builder& address(int8_t workchain, const Bytes32& hash);
  // Grams (VarUInteger 16): a byte count in 4 bits, then the amount's bytes, big-endian, minimal.
  Builder& coins(uint64_t amount);
  Builder& coinsBytes(const Bytes& bigEndian);
  std::shared_ptr<BocCell> build() const;

  size_t bitCount() const { return bits_.size(); }

 private:
  std::vector<bool> bits_;
  std::vector<std::shared_ptr<BocCell>> refs_;
};

// One cell in serialised form, ready to be placed in a bag.
struct RawCell {
  Bytes bytes;
};

// d1, d2, data bytes (exactly as given) and child indices of `refSize` bytes.
RawCell rawCell(uint8_t d1, uint8_t d2, const Bytes& data, const std::vector<uint64_t>& refs,
                size_t refSize);

// A bag of cells with every header field under the test's control.
struct RawBag {
  size_t refSize = 1;
  size_t offBytes = 2;
  bool hasIndex = false;
  bool hasCrc32c = false;
  std::vector<uint64_t> roots{0};
  std::vector<RawCell> cells;
  uint64_t absent = 0;
  std::optional<uint64_t> cellCount;  // default: cells.size()
  std::optional<uint64_t> rootCount;  // default: roots.size()
  std::optional<uint64_t> totalSize;  // default: the sum of the cells' sizes
  Bytes trailer;                      // bytes appended after everything
};

Bytes encode(const RawBag& bag);
// Splits a well-formed bag into its cells and header fields (the inverse of encode).
RawBag decode(const Bytes& boc);

// Serialises a hand-made graph (single root) into a bag: cells in breadth-first order from the
// root, duplicates by pointer written once. d1 carries the level mask the children imply (a pruned
// branch's own storedLevelMask).
Bytes writeBoc(const std::shared_ptr<BocCell>& root, size_t refSize = 2);
// As above for a bag of several roots, written in the order given.
Bytes writeBoc(const std::vector<std::shared_ptr<BocCell>>& roots, size_t refSize = 2);

// A pruned branch standing for `subject` (mask 1, the subject's level-0 hash and depth), made by
// parsing its serialised form.
std::shared_ptr<BocCell> prunedFor(const BocCell& subject);

// Cells of a parsed bag in the order gen_cells.mjs lists them: depth-first pre-order from the
// root, each distinct cell (by level-3 hash) once.
std::vector<std::shared_ptr<BocCell>> preorder(const std::shared_ptr<BocCell>& root);

}  // namespace boctest
