// TON dictionaries (TL-B Hashmap n X): label readers and bounded walkers.
//
// A dictionary is a binary trie of edges. Each edge begins with a label (HmLabel) holding some key
// bits; an edge whose label leaves no key bits is a leaf, whose value follows in the same cell;
// otherwise the edge is a fork with two references, left (next key bit 0) and right (1).
//
// The walkers run on untrusted proofs. They keep an explicit stack (at most one pending right
// sibling per key bit) instead of recursing, refuse a pruned branch on their way (the proof left
// that part of the dictionary out), and stop with an error after `maxLeaves` leaves. They visit the
// leaves in ascending key order. An empty dictionary (HashmapE's 0 bit) is the caller's to
// recognise: the walkers always expect at least one edge.
//
// Label and walker faults throw HashmapError; running out of bits or references throws the slice's
// CellSliceError; an exception from the callback passes through unchanged. The callback may have
// seen earlier leaves when a walk fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ton/boc/boc_cell.h"
#include "ton/tlb/cell_slice.h"

namespace infrastructure::ton::boc {

// One entry of a dictionary whose keys have at most 64 bits.
struct HashmapLeaf {
  uint64_t key = 0;  // the key's bits, right-aligned, the first key bit most significant
  std::shared_ptr<BocCell> cell;  // the cell that holds the leaf
  uint64_t bitPos = 0;            // where the value begins in `cell`, just after the label
  uint64_t refPos = 0;
};

// One entry of a dictionary whose keys have at most 256 bits.
struct HashmapLeafWide {
  Bytes32 key{};  // the key's bits from the most significant bit of byte 0 on; later bits zero
  std::shared_ptr<BocCell> cell;
  uint64_t bitPos = 0;
  uint64_t refPos = 0;
};

// Work items of the walkers' stacks.
struct HashmapWalkItem {
  std::shared_ptr<BocCell> cell;
  uint32_t remainingBits = 0;  // key bits still to come below this edge
  uint64_t key = 0;
  uint32_t keyBits = 0;  // key bits gathered above this edge
  uint64_t bitPos = 0;   // where the edge begins in `cell`
  uint64_t refPos = 0;
};

struct HashmapWalkItemWide {
  std::shared_ptr<BocCell> cell;
  uint32_t remainingBits = 0;
  Bytes32 key{};
  uint32_t keyBits = 0;
  uint64_t bitPos = 0;
  uint64_t refPos = 0;
};

// Reads a label for an edge with m key bits left, appends its n bits to `key` (key = key * 2 + bit,
// keyBits + 1 per bit) and returns n, which never exceeds m. Texts: "hml_short: unary length
// exceeds key width", "hml_long: length exceeds key width", "hml_same: length exceeds key width".
uint32_t parseHashmapLabel(CellSlice& slice, uint32_t m, uint64_t& key, uint32_t& keyBits);

// As parseHashmapLabel for a 256-bit key buffer: the bits are written from bit `keyBits` on.
// Throws HashmapError "appendKeyBits: key longer than 256 bits" rather than write past the buffer.
uint32_t parseHashmapLabelWide(CellSlice& slice, uint32_t m, Bytes32& key, uint32_t& keyBits);

// Writes the low `count` (<= 64) bits of `value`, most significant first, at bit `position` of
// `buffer` (bit 7 - position % 8 of byte position / 8; a 1 sets it, a 0 leaves it as it is, so the
// buffer starts zeroed) and advances `position`.
void appendKeyBits(Bytes32& buffer, uint32_t& position, uint64_t value, uint32_t count);

// Calls `callback` for each leaf of the dictionary whose root edge begins at (startBit, startRef)
// in `root` (0, 0 for a dictionary in a cell of its own). keyBits must be at most 64
// ("hashmapForEach: keyBits > 64 unsupported"). More than maxLeaves leaves: "hashmap: leaf count
// exceeds device bound", raised after maxLeaves callbacks. A null cell on the way: "hashmap: null
// cell on path"; a pruned branch: "hashmap: pruned branch on path — proof does not contain this
// subtree". An empty callback raises std::bad_function_call at the first leaf.
void hashmapForEach(const std::shared_ptr<BocCell>& root, uint32_t keyBits,
                    const std::function<void(const HashmapLeaf&)>& callback, uint64_t maxLeaves,
                    uint64_t startBit = 0, uint64_t startRef = 0);

// As hashmapForEach for keys of at most 256 bits ("hashmapForEachWide: keyBits > 256
// unsupported").
void hashmapForEachWide(const std::shared_ptr<BocCell>& root, uint32_t keyBits,
                        const std::function<void(const HashmapLeafWide&)>& callback,
                        uint64_t maxLeaves, uint64_t startBit = 0, uint64_t startRef = 0);

// Looks up one key of `keyBits` (<= 64) bits, most significant first, in the dictionary whose root
// edge begins at the start of `root`. Returns true and fills `leaf` (key, cell, value position)
// when found; false when a label disagrees with the key or a pruned branch hides the path (the
// proof does not show that entry). A null cell on the path: "hashmap: null cell on path"; keyBits
// above 64: "hashmapLookup: keyBits > 64 unsupported". Iterative: one cell per fork.
bool hashmapLookup(const std::shared_ptr<BocCell>& root, uint32_t keyBits, uint64_t key,
                   HashmapLeaf& leaf);

}  // namespace infrastructure::ton::boc
