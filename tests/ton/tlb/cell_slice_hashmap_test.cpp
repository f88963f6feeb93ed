// Cell slices, dictionary labels and the bounded dictionary walkers on hand-made cells.
#include <gtest/gtest.h>

#include <string>

#include "ton/boc/errors.h"
#include "ton/support/boc_test_util.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/hashmap.h"

namespace {

using namespace infrastructure::ton::boc;
using namespace boctest;

// A cell holding the bits of `text` ('0' and '1'; anything else is ignored) and `refs`.
std::shared_ptr<BocCell> bits(const std::string& text,
                              std::vector<std::shared_ptr<BocCell>> refs = {}) {
  // Characters other than '0' and '1' only space the text, so "1011 0010" is eight bits.
  Builder b;
  for (char c : text) {
    if (c == '0' || c == '1') b.bit(c == '1');
  }
  for (auto& r : refs) b.ref(std::move(r));
  return b.build();
}

// ------------------------------------------------------------------ CellSlice

TEST(CellSlice, ReadsBitsMostSignificantFirst) {
  const auto cell = bits("1011 0010 1111 0000 1", {bits("1"), bits("0")});
  CellSlice s(cell);
  EXPECT_EQ(s.loadBit(), 1);
  // After the first bit, the next three bits "011" are read as one number, with the first bit as
  // the most significant.
  EXPECT_EQ(s.loadUint(3), 0b011u);
  // peekUint reads "0010 1111" without moving, as the bitPos check then shows.
  EXPECT_EQ(s.peekUint(8), 0b00101111u);
  EXPECT_EQ(s.bitPos, 4u);
  EXPECT_EQ(s.loadUint(0), 0u);
  s.skipBits(4);
  // After skipping "0010", the last nine bits "1111 0000 1" are left, so the slice ends with no
  // bits remaining.
  EXPECT_EQ(s.loadUint(9), 0b111100001u);
  EXPECT_EQ(s.remainingBits(), 0u);
  EXPECT_EQ(s.remainingRefs(), 2);
  EXPECT_EQ(s.loadRef().get(), cell->refs[0].get());
  EXPECT_EQ(s.remainingRefs(), 1);

  Builder wide;
  // Two 64-bit values in a row: full-width loads and peeks must neither lose nor mask the top bit.
  wide.uint(0xfedcba9876543210u, 64).uint(0x0123456789abcdefu, 64);
  const auto wideCell = wide.build();
  CellSlice w(wideCell);
  EXPECT_EQ(w.loadUint(64), 0xfedcba9876543210u);
  EXPECT_EQ(w.peekUint(64), 0x0123456789abcdefu);
}

TEST(CellSlice, FailuresNameTheOperationAndDoNotMove) {
  const auto cell = bits("101", {bits("")});
  struct Case {
    const char* name;
    std::function<void(CellSlice&)> op;
    const char* text;
  };
  // Each failing call must throw with its own message and leave bitPos where it was. loadUint(4)
  // on three bits fails inside loadBit after reading all three, so the slice has to restore its
  // position.
  const Case cases[] = {
      {"loadUint 65 with bits left", [](CellSlice& s) { s.loadUint(65); },
       "CellSlice::loadUint: n>64"},
      {"loadUint past the end", [](CellSlice& s) { s.loadUint(4); },
       "CellSlice::loadBit: out of bits"},
      {"peekUint past the end", [](CellSlice& s) { s.peekUint(4); },
       "CellSlice::peekUint: out of bits"},
      {"skipBits past the end", [](CellSlice& s) { s.skipBits(4); },
       "CellSlice::skipBits: out of bits"},
      {"loadBytes32 past the end", [](CellSlice& s) { s.loadBytes32(); },
       "CellSlice::loadBit: out of bits"},
      {"second ref",
       [](CellSlice& s) {
         s.loadRef();
         s.loadRef();
       },
       "CellSlice::loadRef: out of refs"},
  };
  for (const auto& c : cases) {
    CellSlice s(cell);
    // A skip of zero bits must succeed even at the start.
    s.skipBits(0);
    const auto before = s.bitPos;
    EXPECT_EQ(errorOf([&] { c.op(s); }), c.text) << c.name;
    EXPECT_EQ(s.bitPos, before) << c.name;
  }
  CellSlice s(cell);
  s.skipBits(3);
  EXPECT_EQ(errorOf([&] { s.loadBit(); }), "CellSlice::loadBit: out of bits");
  // A raw null pointer and an empty shared_ptr are both refused when the slice is built.
  EXPECT_EQ(errorOf([] { CellSlice(static_cast<const BocCell*>(nullptr)); }),
            "CellSlice: null cell");
  const std::shared_ptr<BocCell> none;
  EXPECT_THROW(CellSlice{none}, CellSliceError);
}

TEST(CellSlice, AtPositionForBothLeafKinds) {
  const auto cell = bits("1100 1010", {bits("1"), bits("0")});
  // The leaf starts 4 bits and 1 reference into the cell, so the slice reads "1010" and then
  // refs[1].
  HashmapLeaf leaf{0, cell, 4, 1};
  CellSlice s = CellSlice::atPosition(leaf);
  EXPECT_EQ(s.loadUint(4), 0b1010u);
  EXPECT_EQ(s.loadRef().get(), cell->refs[1].get());
  // Starting at bit 2 leaves the six bits "001010", and starting at ref 2 leaves no references.
  HashmapLeafWide wide{{}, cell, 2, 2};
  CellSlice w = CellSlice::atPosition(wide);
  EXPECT_EQ(w.loadUint(6), 0b001010u);
  EXPECT_EQ(w.remainingRefs(), 0);
  // A start position past the bits or past the references fails through the same skip or load that
  // would reach it.
  EXPECT_EQ(errorOf([&] {
              CellSlice::atPosition(HashmapLeaf{0, cell, 9, 0});
            }),
            "CellSlice::skipBits: out of bits");
  EXPECT_EQ(errorOf([&] {
              CellSlice::atPosition(HashmapLeafWide{{}, cell, 0, 3});
            }),
            "CellSlice::loadRef: out of refs");
}

// ------------------------------------------------------------------ labels

struct LabelCase {
  const char* name;
  const char* bits;  // the label, then anything after it
  uint32_t m;
  uint32_t n;         // expected label length
  uint64_t key;       // expected key bits (right-aligned)
  const char* error;  // or the refusal
};

// Examples: "0 1110 101" is a short label with unary length 3 and key 101. With m = 16 the long
// form's length field is bit_width(16) = 5 bits wide, so "10000" is 16. With m = 256 or 300 that
// field is 9 bits wide.
TEST(HashmapLabel, ReadsEveryLabelForm) {
  const LabelCase cases[] = {
      // hml_short$0 len:(Unary ~n) s:(n * Bit)
      {"short empty", "0 0", 16, 0, 0, nullptr},
      {"short 3", "0 1110 101", 16, 3, 0b101, nullptr},
      {"short of full width", "0 11110 1011", 4, 4, 0b1011, nullptr},
      {"short of m+1 ones", "0 11111111111111111 0", 16, 0, 0,
       "hml_short: unary length exceeds key width"},
      // hml_long$10 n:(#<= m) s:(n * Bit): the length field is bit_width(m) wide.
      {"long, 0-bit length (m=0)", "10", 0, 0, 0, nullptr},
      {"long, 5-bit length (m=16)", "10 10000 1010101010101010", 16, 16, 0xaaaa, nullptr},
      {"long, 5-bit length too long", "10 10001 1010101010101010 1", 16, 0, 0,
       "hml_long: length exceeds key width"},
      {"long, 9-bit length (m=256)", "10 000000011 101", 256, 3, 0b101, nullptr},
      // hml_same$11 v:Bit n:(#<= m)
      {"same ones, n = m", "11 1 10000", 16, 16, 0xffff, nullptr},
      {"same zeros, 9-bit length", "11 0 000000101", 300, 5, 0, nullptr},
      {"same, 0-bit length", "11 1", 0, 0, 0, nullptr},
      {"same too long", "11 1 10001", 16, 0, 0, "hml_same: length exceeds key width"},
      {"long cut short", "10 10000 1010", 16, 0, 0, "CellSlice::loadBit: out of bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cell = bits(c.bits);
    CellSlice s(cell);
    uint64_t key = 0;
    uint32_t keyBits = 0;
    if (c.error) {
      EXPECT_EQ(errorOf([&] { parseHashmapLabel(s, c.m, key, keyBits); }), c.error);
      continue;
    }
    EXPECT_EQ(parseHashmapLabel(s, c.m, key, keyBits), c.n);
    EXPECT_EQ(keyBits, c.n);
    EXPECT_EQ(key, c.key);
    // The wide reader reads the same label into the top of its buffer.
    CellSlice w(cell);
    Bytes32 wide{};
    uint32_t wideBits = 0;
    EXPECT_EQ(parseHashmapLabelWide(w, c.m, wide, wideBits), c.n);
    EXPECT_EQ(w.bitPos, s.bitPos);
    uint64_t top = 0;
    // Rebuilds the first n bits of the wide buffer, first bit highest, so they can be compared
    // with the narrow reader's right-aligned key.
    for (uint32_t b = 0; b < c.n && b < 64; ++b)
      top = (top << 1) | ((wide[b / 8] >> (7 - b % 8)) & 1);
    EXPECT_EQ(top, c.key);
  }
}

TEST(HashmapLabel, WideLabelsUpTo256Bits) {
  // hml_same with v = 1 and n = 256 fills the whole key; appended after 0 bits it is refused.
  const auto cell = bits("11 1 100000000");
  CellSlice s(cell);
  Bytes32 key{};
  uint32_t keyBits = 0;
  // "100000000" is the 9-bit length 256, so all 256 key bits are ones.
  EXPECT_EQ(parseHashmapLabelWide(s, 256, key, keyBits), 256u);
  EXPECT_EQ(key, hash32(std::string(64, 'f')));
  EXPECT_EQ(keyBits, 256u);
  uint32_t pos = 256;
  // The key is already full at 256 bits, so adding even one more bit is refused.
  EXPECT_EQ(errorOf([&] { appendKeyBits(key, pos, 1, 1); }),
            "appendKeyBits: key longer than 256 bits");
  Bytes32 buf{};
  pos = 4;
  // At bit 4, "1011" fills the low nibble of byte 0, giving 0x0b. The 64 ones then cover bits 8 to
  // 71, which are bytes 1 to 8, and leave byte 9 at zero.
  appendKeyBits(buf, pos, 0b1011, 4);
  appendKeyBits(buf, pos, 0xffffffffffffffffu, 64);
  EXPECT_EQ(pos, 72u);
  EXPECT_EQ(buf[0], 0x0b);
  EXPECT_EQ(buf[1], 0xff);
  EXPECT_EQ(buf[8], 0xff);
  EXPECT_EQ(buf[9], 0x00);
}

// ------------------------------------------------------------------ walkers

std::vector<uint64_t> keysOf(const std::shared_ptr<BocCell>& root, uint32_t keyBits,
                             uint64_t maxLeaves = 1000) {
  std::vector<uint64_t> keys;
  hashmapForEach(
      root, keyBits, [&](const HashmapLeaf& l) { keys.push_back(l.key); }, maxLeaves);
  return keys;
}

TEST(HashmapWalk, ZeroBitKeysHaveOneLeaf) {
  // The tag bit and the empty unary length take two bits, so the value starts at bit 2 in the root
  // itself.
  const auto root = bits("0 0 1010");  // empty short label, then the value
  std::vector<HashmapLeaf> leaves;
  hashmapForEach(
      root, 0, [&](const HashmapLeaf& l) { leaves.push_back(l); }, 1);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].key, 0u);
  EXPECT_EQ(leaves[0].bitPos, 2u);
  EXPECT_EQ(leaves[0].cell.get(), root.get());
  EXPECT_EQ(CellSlice::atPosition(leaves[0]).loadUint(4), 0b1010u);
}

TEST(HashmapWalk, SingleLeafLabels) {
  // hml_long with n = 16 and hml_same of ones, each a one-leaf dictionary with 16-bit keys.
  EXPECT_EQ(keysOf(bits("10 10000 0001001000110100 11"), 16), (std::vector<uint64_t>{0x1234}));
  EXPECT_EQ(keysOf(bits("11 1 10000 11"), 16), (std::vector<uint64_t>{0xffff}));
  std::vector<Bytes32> wide;
  hashmapForEachWide(
      bits("11 1 100000000"), 256, [&](const HashmapLeafWide& l) { wide.push_back(l.key); }, 1);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0][0], 0xff);
}

TEST(HashmapWalk, ForkOrderAndPrunedChildren) {
  // Keys 0b00, 0b01, 0b11 (2 bits): root fork (empty label), left fork (empty label) with leaves
  // 0 and 1, right leaf with label "1".
  const auto leaf = [](const char* label) { return bits(label); };
  // Each empty label leaves one key bit for the fork, and that bit is taken from which reference
  // is followed. The right leaf's label "0 10 1" has unary length 1 and bit 1, which gives key
  // 0b11.
  const auto left = bits("0 0", {leaf("0 0"), leaf("0 0")});
  const auto right = leaf("0 10 1");
  EXPECT_EQ(keysOf(bits("0 0", {left, right}), 2), (std::vector<uint64_t>{0b00, 0b01, 0b11}));

  const auto pruned = prunedFor(*right);
  std::vector<uint64_t> seen;
  EXPECT_EQ(errorOf([&] {
              hashmapForEach(
                  bits("0 0", {left, pruned}), 2,
                  [&](const HashmapLeaf& l) { seen.push_back(l.key); }, 100);
            }),
            "hashmap: pruned branch on path — proof does not contain this subtree");
  // The walk is depth first with the left reference first, so the left leaves are already
  // delivered before the pruned right branch is met.
  EXPECT_EQ(seen, (std::vector<uint64_t>{0b00, 0b01})) << "the left subtree comes first";
  seen.clear();
  EXPECT_EQ(errorOf([&] {
              hashmapForEach(
                  bits("0 0", {prunedFor(*left), right}), 2,
                  [&](const HashmapLeaf& l) { seen.push_back(l.key); }, 100);
            }),
            "hashmap: pruned branch on path — proof does not contain this subtree");
  // With the left branch pruned, the walk fails before reaching any leaf.
  EXPECT_TRUE(seen.empty());
}

TEST(HashmapWalk, RefusalsAndBounds) {
  const auto one = bits("0 0 1");
  struct Case {
    const char* name;
    std::function<void()> walk;
    const char* text;
  };
  const auto nop = [](const HashmapLeaf&) {};
  const auto nopWide = [](const HashmapLeafWide&) {};
  // A bound of zero refuses even a single leaf. A 1-bit key with an empty label makes "0 0" a fork
  // that needs two references. A start at bit 4 lies past the three-bit cell. An exception from
  // the callback passes through unchanged.
  const Case cases[] = {
      {"65-bit keys", [&] { hashmapForEach(one, 65, nop, 1); },
       "hashmapForEach: keyBits > 64 unsupported"},
      {"257-bit keys", [&] { hashmapForEachWide(one, 257, nopWide, 1); },
       "hashmapForEachWide: keyBits > 256 unsupported"},
      {"null root", [&] { hashmapForEach(nullptr, 8, nop, 1); }, "hashmap: null cell on path"},
      {"null root, wide", [&] { hashmapForEachWide(nullptr, 8, nopWide, 1); },
       "hashmap: null cell on path"},
      {"pruned root", [&] { hashmapForEach(prunedFor(*one), 0, nop, 1); },
       "hashmap: pruned branch on path — proof does not contain this subtree"},
      {"bound of zero", [&] { hashmapForEach(one, 0, nop, 0); },
       "hashmap: leaf count exceeds device bound"},
      {"fork without children", [&] { hashmapForEach(bits("0 0"), 1, nop, 5); },
       "CellSlice::loadRef: out of refs"},
      {"start past the cell", [&] { hashmapForEach(one, 0, nop, 1, 4, 0); },
       "CellSlice::skipBits: out of bits"},
      {"callback error passes through",
       [&] {
         hashmapForEach(
             one, 0, [](const HashmapLeaf&) { throw std::logic_error("mine"); }, 1);
       },
       "mine"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.walk), c.text) << c.name;
  // An empty std::function is called as given, so the standard bad_function_call surfaces.
  EXPECT_THROW(hashmapForEach(one, 0, std::function<void(const HashmapLeaf&)>(), 1),
               std::bad_function_call);
  EXPECT_THROW(hashmapForEachWide(one, 0, std::function<void(const HashmapLeafWide&)>(), 1),
               std::bad_function_call);
}

TEST(HashmapWalk, SharedSubtreesCannotMultiplyTheWork) {
  // Sixteen cells whose forks point twice at the same child describe 65536 leaves; the bound
  // stops the walk after exactly that many callbacks, on a stack of at most 17 items.
  auto node = bits("0 0 1");
  // Each level is a fork with an empty label whose two references point at the same cell, so 16
  // levels describe 2^16 leaves with 16-bit keys.
  for (int level = 0; level < 16; ++level) node = bits("0 0", {node, node});
  uint64_t seen = 0;
  EXPECT_EQ(errorOf([&] {
              hashmapForEach(
                  node, 16, [&](const HashmapLeaf&) { ++seen; }, 100);
            }),
            "hashmap: leaf count exceeds device bound");
  EXPECT_EQ(seen, 100u);
  // With a bound of exactly 65536 every leaf is reached. Left-first order makes the keys ascend up
  // to 0xffff.
  std::vector<uint64_t> keys = keysOf(node, 16, 65536);
  ASSERT_EQ(keys.size(), 65536u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.back(), 0xffffu);
}

TEST(HashmapWalk, InlineDictionaryAfterAPrefix) {
  // Bits and a reference before the dictionary: the walk starts at (startBit, startRef).
  const auto value = bits("1");
  // The prefix "111" and the first reference belong to the caller. From bit 3 on, "0 10 1" is a
  // short label of length 1 with key bit 1, which ends at bit 7, where the value bit lies.
  const auto root = bits("111 0 10 1 1", {value});
  std::vector<HashmapLeaf> leaves;
  hashmapForEach(
      root, 1, [&](const HashmapLeaf& l) { leaves.push_back(l); }, 1, 3, 1);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0].key, 1u);
  EXPECT_EQ(leaves[0].bitPos, 7u);
  // The leaf's value begins after the skipped reference, so refPos is 1 and not 0.
  EXPECT_EQ(leaves[0].refPos, 1u);
  EXPECT_EQ(CellSlice::atPosition(leaves[0]).loadBit(), 1);
}

}  // namespace
