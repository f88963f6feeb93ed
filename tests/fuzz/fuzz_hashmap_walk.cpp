// Fuzzes the dictionary walkers and label readers on parsed cells. The first input byte chooses
// the key width (and the start bit within the root cell), the rest is a bag of cells whose first
// root holds the dictionary. Only the TON code's own exceptions are expected.
#include <cstddef>
#include <cstdint>

#include "ton/boc/boc_parser.h"
#include "ton/boc/errors.h"
#include "ton/records/account_state.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/hashmap.h"
#include "ton_fuzz_support.h"

using namespace infrastructure::ton::boc;
using tonfuzz::expectOwnErrors;

namespace {

constexpr uint64_t kLeafBound = 4096;

// Key widths that matter: 0, the validator list's 16, the configuration's 32, the narrow limit 64,
// the account and owner keys' 256, and a few odd ones.
constexpr uint32_t kWidths[16] = {0, 1, 2, 7, 8, 15, 16, 17, 32, 63, 64, 65, 96, 255, 256, 257};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t keyBits = kWidths[data[0] & 15];
  const uint64_t startBit = data[0] >> 4;
  ParsedBoc bag;
  try {
    bag = parseBoc(data + 1, size - 1);
  } catch (const BocParseError&) {
    return 0;
  }
  const auto root = bag.cells.at(bag.roots.at(0));
  uint64_t previous = 0;
  bool first = true;
  expectOwnErrors([&] {
    hashmapForEach(
        root, keyBits,
        [&](const HashmapLeaf& leaf) {
          // Keys arrive in strictly ascending order.
          if (!first && leaf.key <= previous) __builtin_trap();
          first = false;
          previous = leaf.key;
          CellSlice value = CellSlice::atPosition(leaf);
          if (value.remainingBits() >= 8) value.loadUint(8);
        },
        kLeafBound, startBit, 0);
  });
  expectOwnErrors([&] {
    hashmapForEachWide(
        root, keyBits,
        [&](const HashmapLeafWide& leaf) {
          CellSlice value = CellSlice::atPosition(leaf);
          if (value.remainingRefs() > 0) value.loadRef();
        },
        kLeafBound, startBit, 0);
  });
  expectOwnErrors([&] {
    ShardAccountsLeaf leaf;
    shardAccountsLookup(root, root->hash(0), leaf);
  });
  return 0;
}
