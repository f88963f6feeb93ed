#include "ton/cell.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace infrastructure::ton {

namespace {

struct Computed {
  std::array<uint8_t, 32> hash{};
  int depth = 0;
};

// SHA-256 of the representation of one level-0 ordinary cell whose children are already known.
// The representation is at most 2 + 128 + 4 * 2 + 4 * 32 bytes, so it is built on the stack.
std::array<uint8_t, 32> representationHash(const std::vector<uint8_t>& data, uint64_t bitLength,
                                           const std::vector<const Computed*>& children) {
  uint8_t buf[2 + 128 + Cell::kMaxRefs * (2 + 32)];
  size_t len = 0;
  buf[len++] = static_cast<uint8_t>(children.size());
  buf[len++] = static_cast<uint8_t>((bitLength + 7) / 8 + bitLength / 8);
  std::copy(data.begin(), data.end(), buf + len);
  len += data.size();
  if (bitLength % 8 != 0) {
    // The completion tag marks where the data ends inside the last byte.
    buf[len - 1] |= static_cast<uint8_t>(0x80u >> (bitLength % 8));
  }
  for (const Computed* child : children) {
    buf[len++] = static_cast<uint8_t>(child->depth >> 8);
    buf[len++] = static_cast<uint8_t>(child->depth & 0xff);
  }
  for (const Computed* child : children) {
    std::copy(child->hash.begin(), child->hash.end(), buf + len);
    len += child->hash.size();
  }
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), buf, len);
  return out;
}

// Hash and depth share one walk. It is iterative, so a deep chain cannot exhaust the stack, and
// it remembers every cell it has finished, so a cell shared by several parents is computed once
// instead of once per path. storeRef keeps the cells acyclic, so the walk ends.
Computed walk(const Cell& root, bool withHash) {
  std::unordered_map<const Cell*, Computed> seen;
  struct Frame {
    const Cell* cell;
    size_t next;
  };
  std::vector<Frame> path;
  seen.try_emplace(&root);
  path.push_back({&root, 0});
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next < top.cell->refs().size()) {
      const Cell* child = top.cell->refs()[top.next++].get();
      if (seen.try_emplace(child).second) path.push_back({child, 0});
      continue;
    }
    const Cell* cell = top.cell;
    path.pop_back();
    std::vector<const Computed*> children;
    children.reserve(cell->refs().size());
    int depth = 0;
    for (const auto& ref : cell->refs()) {
      const Computed* c = &seen.at(ref.get());
      children.push_back(c);
      depth = std::max(depth, c->depth + 1);
    }
    Computed& mine = seen.at(cell);
    mine.depth = depth;
    if (withHash) {
      if (depth > Cell::kMaxDepth) throw std::invalid_argument("Cell::hash: depth exceeds 1024");
      mine.hash = representationHash(cell->data(), cell->bitLength(), children);
    }
  }
  return seen.at(&root);
}

// True when "target" is "from" or among the cells reachable from it.
bool reaches(const Cell* from, const Cell* target) {
  std::unordered_set<const Cell*> seen{from};
  std::vector<const Cell*> pending{from};
  while (!pending.empty()) {
    const Cell* cell = pending.back();
    pending.pop_back();
    if (cell == target) return true;
    for (const auto& ref : cell->refs()) {
      if (seen.insert(ref.get()).second) pending.push_back(ref.get());
    }
  }
  return false;
}

}  // namespace

void Cell::requireRoom(uint64_t bits, const char* where) const {
  if (bits > kMaxBits - bitLength_) {
    throw std::invalid_argument(std::string(where) + ": cell would exceed 1023 bits");
  }
}

void Cell::appendBit(bool bit) {
  if (bitLength_ % 8 == 0) data_.push_back(0);
  if (bit) data_[bitLength_ / 8] |= static_cast<uint8_t>(0x80u >> (bitLength_ % 8));
  ++bitLength_;
}

void Cell::storeUint(uint64_t value, unsigned n) {
  if (n == 0 || n > 64) {
    throw std::invalid_argument("Cell::storeUint: width must be 1..64 bits, got " +
                                std::to_string(n));
  }
  requireRoom(n, "Cell::storeUint");
  for (unsigned i = n; i-- > 0;) appendBit(((value >> i) & 1u) != 0);
}

void Cell::storeBytes(const uint8_t* bytes, size_t length) {
  // Compared before multiplying so a huge length cannot wrap around.
  if (length > kMaxBits / 8 || length * 8 > kMaxBits - bitLength_) {
    throw std::invalid_argument("Cell::storeBytes: cell would exceed 1023 bits");
  }
  for (size_t i = 0; i < length; ++i) storeUint(bytes[i], 8);
}

void Cell::storeAddress(int8_t workchain, const std::array<uint8_t, 32>& hash) {
  requireRoom(267, "Cell::storeAddress");
  storeUint(0b100, 3);  // addr_std$10, anycast: nothing$0
  storeUint(static_cast<uint8_t>(workchain), 8);
  storeBytes(hash.data(), hash.size());
}

void Cell::storeRef(std::shared_ptr<Cell> child) {
  if (!child) throw std::invalid_argument("Cell::storeRef: null cell");
  if (refs_.size() >= kMaxRefs) {
    throw std::invalid_argument("Cell::storeRef: cell would exceed 4 references");
  }
  // A cycle would never end a hash and, through shared_ptr, never be freed. Only a cell that
  // some cell already references can be reached from "child", so a cell built bottom-up (the
  // usual way) skips the search.
  if (child.get() == this || (referenced_ && reaches(child.get(), this))) {
    throw std::invalid_argument("Cell::storeRef: reference would form a cycle");
  }
  child->referenced_ = true;
  refs_.push_back(std::move(child));
}

std::array<uint8_t, 32> Cell::hash() const { return walk(*this, true).hash; }

int Cell::depth() const { return walk(*this, false).depth; }

std::shared_ptr<Cell> cellFromBytes(const std::string& text) {
  auto cell = std::make_shared<Cell>();
  cell->storeBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return cell;
}

}  // namespace infrastructure::ton
