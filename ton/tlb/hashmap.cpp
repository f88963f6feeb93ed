/*
 * Reads TON dictionary labels and walks or looks up dictionary tries. Keys of up to 64 bits are
 * held in a uint64_t and wider keys in a 256-bit buffer. readLabel is written once over a key
 * type, NarrowKey or WideKey, that appends label bits. walk serves both forEach variants through
 * overloads of readItemLabel and appendItemBit, and it rebuilds a slice at each item's stored
 * position. hashmapLookup follows a single path and treats a pruned branch as not found, where
 * walk throws.
 */
#include "ton/tlb/hashmap.h"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "ton/boc/errors.h"

namespace infrastructure::ton::boc {

namespace {

// Appends label bits to a key of at most 64 bits.
struct NarrowKey {
  uint64_t& key;
  uint32_t& keyBits;
  void append(uint64_t value, uint32_t count) {
    // A shift by 64 is undefined for uint64_t, so a 64-bit label replaces the key. With keys of at
    // most 64 bits, that happens only when no bits came before it.
    key = count == 64 ? value : (key << count) | value;
    keyBits += count;
  }
};

// Appends label bits to a 256-bit key buffer.
struct WideKey {
  Bytes32& key;
  uint32_t& keyBits;
  void append(uint64_t value, uint32_t count) { appendKeyBits(key, keyBits, value, count); }
};

template <class Key>
void copyBits(CellSlice& slice, uint32_t n, Key& key) {
  while (n > 0) {
    // loadUint reads at most 64 bits, so longer wide-key labels are copied in 64-bit chunks.
    const uint32_t chunk = std::min<uint32_t>(n, 64);
    key.append(slice.loadUint(chunk), chunk);
    n -= chunk;
  }
}

template <class Key>
void repeatBit(int bit, uint32_t n, Key& key) {
  while (n > 0) {
    const uint32_t chunk = std::min<uint32_t>(n, 64);
    // This builds an all-ones mask of chunk bits, and chunk 64 is special-cased because 1 << 64 is
    // undefined. Example: chunk 3 with bit 1 appends 0b111.
    key.append(bit ? (chunk == 64 ? ~uint64_t{0} : (uint64_t{1} << chunk) - 1) : 0, chunk);
    n -= chunk;
  }
}

// HmLabel ~n m: hml_short$0, hml_long$10, hml_same$11.
template <class Key>
uint32_t readLabel(CellSlice& slice, uint32_t m, Key& key) {
  if (slice.loadBit() == 0) {
    uint32_t n = 0;
    // The length is unary, one 1 bit per key bit and ended by a 0; the bound stops a run of 1s
    // longer than the key. Example: 0, 1, 1, 0 and then two key bits gives n = 2.
    while (slice.loadBit() == 1) {
      if (++n > m) throw HashmapError("hml_short: unary length exceeds key width");
    }
    copyBits(slice, n, key);
    return n;
  }
  // The length field is as wide as m needs: 0 bits for m = 0, 9 bits for m = 256.
  const auto width = static_cast<uint32_t>(std::bit_width(m));
  if (slice.loadBit() == 0) {
    const auto n = slice.loadUint(width);
    if (n > m) throw HashmapError("hml_long: length exceeds key width");
    copyBits(slice, static_cast<uint32_t>(n), key);
    return static_cast<uint32_t>(n);
  }
  const int v = slice.loadBit();
  const auto n = slice.loadUint(width);
  if (n > m) throw HashmapError("hml_same: length exceeds key width");
  repeatBit(v, static_cast<uint32_t>(n), key);
  return static_cast<uint32_t>(n);
}

CellSlice sliceAt(const std::shared_ptr<BocCell>& cell, uint64_t bitPos, uint64_t refPos) {
  CellSlice s(cell);
  s.skipBits(bitPos > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bitPos));
  for (uint64_t k = 0; k < refPos; ++k) s.loadRef();
  return s;
}

void checkEdgeCell(const std::shared_ptr<BocCell>& cell) {
  if (!cell) throw HashmapError("hashmap: null cell on path");
  if (cell->type == CellType::PrunedBranch)
    throw HashmapError("hashmap: pruned branch on path — proof does not contain this subtree");
}

void checkLeafCount(uint64_t& leaves, uint64_t maxLeaves) {
  if (++leaves > maxLeaves) throw HashmapError("hashmap: leaf count exceeds device bound");
}

uint32_t readItemLabel(CellSlice& s, HashmapWalkItem& item) {
  return parseHashmapLabel(s, item.remainingBits, item.key, item.keyBits);
}

uint32_t readItemLabel(CellSlice& s, HashmapWalkItemWide& item) {
  return parseHashmapLabelWide(s, item.remainingBits, item.key, item.keyBits);
}

void appendItemBit(HashmapWalkItem& item, unsigned bit) {
  item.key = (item.key << 1) | bit;
  ++item.keyBits;
}

void appendItemBit(HashmapWalkItemWide& item, unsigned bit) {
  appendKeyBits(item.key, item.keyBits, bit, 1);
}

// The walk shared by both key widths: an explicit stack holding at most one pending right sibling
// per key bit, the left child always popped first so leaves come in ascending key order.
template <class Item, class Leaf>
void walk(Item first, const std::function<void(const Leaf&)>& callback, uint64_t maxLeaves) {
  std::vector<Item> stack;
  // Each fork pops one item and pushes two items that have fewer remaining bits, so the stack
  // depth follows the key width.
  stack.reserve(first.remainingBits + 1);
  stack.push_back(std::move(first));
  uint64_t leaves = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    checkEdgeCell(item.cell);
    CellSlice s = sliceAt(item.cell, item.bitPos, item.refPos);
    const uint32_t n = readItemLabel(s, item);
    const uint32_t rest = item.remainingBits - n;
    if (rest > 0) {
      auto left = s.loadRef();
      auto right = s.loadRef();
      // The rest - 1 is there because the fork's branch bit is itself the next key bit. A child
      // edge starts at bit 0 and reference 0 of its own cell.
      Item rightItem{std::move(right), rest - 1, item.key, item.keyBits, 0, 0};
      appendItemBit(rightItem, 1);
      Item leftItem{std::move(left), rest - 1, item.key, item.keyBits, 0, 0};
      appendItemBit(leftItem, 0);
      // Right is pushed before left so that left pops first.
      stack.push_back(std::move(rightItem));
      stack.push_back(std::move(leftItem));
      continue;
    }
    // The count rises before the callback, so the error comes on the leaf after maxLeaves
    // callbacks.
    checkLeafCount(leaves, maxLeaves);
    callback(Leaf{item.key, std::move(item.cell), s.bitPos, s.refPos});
  }
}

}  // namespace

void appendKeyBits(Bytes32& buffer, uint32_t& position, uint64_t value, uint32_t count) {
  // The check is written as a subtraction so position + count cannot overflow, and position is
  // clamped to keep that subtraction from going negative.
  if (count > 64 || count > 256 - std::min<uint32_t>(position, 256))
    throw HashmapError("appendKeyBits: key longer than 256 bits");
  // k counts down from count - 1, so the value's most significant bit is written first.
  for (uint32_t k = count; k-- > 0; ++position) {
    if ((value >> k) & 1) buffer[position / 8] |= static_cast<uint8_t>(0x80u >> (position % 8));
  }
}

uint32_t parseHashmapLabel(CellSlice& slice, uint32_t m, uint64_t& key, uint32_t& keyBits) {
  NarrowKey k{key, keyBits};
  return readLabel(slice, m, k);
}

uint32_t parseHashmapLabelWide(CellSlice& slice, uint32_t m, Bytes32& key, uint32_t& keyBits) {
  WideKey k{key, keyBits};
  return readLabel(slice, m, k);
}

void hashmapForEach(const std::shared_ptr<BocCell>& root, uint32_t keyBits,
                    const std::function<void(const HashmapLeaf&)>& callback, uint64_t maxLeaves,
                    uint64_t startBit, uint64_t startRef) {
  if (keyBits > 64) throw HashmapError("hashmapForEach: keyBits > 64 unsupported");
  walk(HashmapWalkItem{root, keyBits, 0, 0, startBit, startRef}, callback, maxLeaves);
}

void hashmapForEachWide(const std::shared_ptr<BocCell>& root, uint32_t keyBits,
                        const std::function<void(const HashmapLeafWide&)>& callback,
                        uint64_t maxLeaves, uint64_t startBit, uint64_t startRef) {
  if (keyBits > 256) throw HashmapError("hashmapForEachWide: keyBits > 256 unsupported");
  walk(HashmapWalkItemWide{root, keyBits, {}, 0, startBit, startRef}, callback, maxLeaves);
}

bool hashmapLookup(const std::shared_ptr<BocCell>& root, uint32_t keyBits, uint64_t key,
                   HashmapLeaf& leaf) {
  if (keyBits > 64) throw HashmapError("hashmapLookup: keyBits > 64 unsupported");
  std::shared_ptr<BocCell> cell = root;
  uint32_t remaining = keyBits;
  uint64_t gathered = 0;
  for (;;) {
    if (!cell) throw HashmapError("hashmap: null cell on path");
    // Unlike walk, this returns false here instead of throwing.
    if (cell->type == CellType::PrunedBranch) return false;
    CellSlice s(cell);
    uint64_t label = 0;
    uint32_t labelBits = 0;
    const uint32_t n = parseHashmapLabel(s, remaining, label, labelBits);
    // The key's next n bits, right-aligned, against the label's.
    const uint32_t shift = remaining - n;
    // Example: keyBits 32, remaining 32 and n 3 give shift 29, so wanted is the key's top 3 bits.
    const uint64_t wanted =
        n == 0 ? 0 : (n == 64 ? key : (key >> shift) & ((uint64_t{1} << n) - 1));
    if (label != wanted) return false;
    gathered = n == 64 ? label : (gathered << n) | label;
    remaining -= n;
    if (remaining == 0) {
      leaf = HashmapLeaf{gathered, cell, s.bitPos, s.refPos};
      return true;
    }
    // The fork bit is the key bit just below the label's bits. Appending it to gathered makes
    // gathered equal key once the leaf is reached.
    const int next = static_cast<int>((key >> (remaining - 1)) & 1);
    auto left = s.loadRef();
    auto right = s.loadRef();
    cell = next ? std::move(right) : std::move(left);
    gathered = (gathered << 1) | static_cast<uint64_t>(next);
    --remaining;
  }
}

}  // namespace infrastructure::ton::boc
