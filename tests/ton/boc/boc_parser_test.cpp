// The bag-of-cells parser on hostile input: every refusal text reached by a mutated real bag, every
// prefix of valid bags, the limits, and the hashing of hand-made cells.
#include "ton/boc/boc_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/test_support.h"
#include "ton/boc/errors.h"
#include "ton/support/boc_test_util.h"

namespace {

using namespace infrastructure::ton::boc;
using namespace boctest;

// Returns the text of a BocParseError, or "(accepted)" when parsing succeeds. Any other exception
// type escapes and fails the calling test, so a refusal thrown through the wrong class is not
// hidden behind a text mismatch.
std::string parseError(const Bytes& boc) {
  try {
    parseBoc(boc);
  } catch (const BocParseError& e) {
    return e.what();
  }
  return "(accepted)";
}

// The parts of one serialised cell, for mutation (cells without stored hashes).
struct Parts {
  // First descriptor byte. As the mutations below set it, the low three bits are the ref count
  // (split reads d1 & 7), bit 3 marks an exotic cell, bit 4 marks stored hashes, and the bits from
  // 5 up are the level mask.
  uint8_t d1 = 0;
  // Second descriptor byte: d2 = 2n for n whole data bytes, and 2n - 1 when the last of the n
  // bytes carries a completion bit. split recovers n as (d2 + 1) / 2.
  uint8_t d2 = 0;
  Bytes data;
  std::vector<uint64_t> refs;
};

// Reads a cell serialised without stored hashes: two descriptor bytes, (d2 + 1) / 2 data bytes,
// then d1 & 7 reference indices of refSize big-endian bytes each. With d2 = 72 and refSize 1, the
// data is bytes 2..37 and the first ref is byte 38. Only cells without stored hashes fit this
// layout.
Parts split(const RawCell& c, size_t refSize) {
  Parts p;
  p.d1 = c.bytes.at(0);
  p.d2 = c.bytes.at(1);
  const size_t n = (p.d2 + 1u) / 2;
  p.data.assign(c.bytes.begin() + 2, c.bytes.begin() + 2 + static_cast<long>(n));
  for (size_t k = 0; k < (p.d1 & 7u); ++k) {
    uint64_t v = 0;
    for (size_t j = 0; j < refSize; ++j) v = (v << 8) | c.bytes.at(2 + n + k * refSize + j);
    p.refs.push_back(v);
  }
  return p;
}

// Rebuilds the cell from its parts with rawCell at the given index width. withCell relies on split
// and join round-tripping a cell that was not changed.
RawCell join(const Parts& p, size_t refSize) {
  return rawCell(p.d1, p.d2, p.data, p.refs, refSize);
}

// state_proof_block.boc: 9 cells, one byte per index. Cell 0 is the Merkle proof, 1 the Block
// (level 1), 2 and 6 ordinary cells, 3 and 5 pruned branches of mask 1, 4 the state update,
// 7 and 8 pruned branches of mask 3.
const char* kBlockProof = "mainnet/configinfo_26309435/state_proof_block.boc";

// Each call decodes the fixture afresh, so every mutation starts from an unmodified bag.
RawBag blockProof() { return decode(chainFixture(kBlockProof)); }

// Applies `change` to the parts of cell `i` of the block proof.
Bytes withCell(size_t i, const std::function<void(Parts&)>& change) {
  // The cell is split and joined at the bag's own index width, so only the fields that `change`
  // touches differ; encode then writes the whole bag again.
  RawBag bag = blockProof();
  Parts p = split(bag.cells.at(i), bag.refSize);
  change(p);
  bag.cells[i] = join(p, bag.refSize);
  return encode(bag);
}

// Header-level changes (counts, flags, sizes, roots, trailer) are made on the decoded bag and
// re-encoded, so no case has to patch byte offsets by hand.
Bytes withBag(const std::function<void(RawBag&)>& change) {
  RawBag bag = blockProof();
  change(bag);
  return encode(bag);
}

// The first n bytes of the raw fixture, without re-encoding; used for cuts inside the header.
Bytes prefix(size_t n) {
  const Bytes b = chainFixture(kBlockProof);
  return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// Overwrites one byte of the raw fixture. As the cases that patch it show, byte 3 is the last
// magic byte, byte 4 holds the flags and the ref-index size, and byte 5 the offset size.
Bytes patched(size_t at, uint8_t value) {
  Bytes b = chainFixture(kBlockProof);
  b.at(at) = value;
  return b;
}

// One hostile input: a label for failures, a builder run lazily inside the test, and the exact
// refusal text expected.
struct MutationCase {
  const char* name;
  std::function<Bytes()> make;
  const char* text;
};

std::vector<MutationCase> mutations() {
  // Each case breaks exactly one rule of a bag that otherwise parses, so the text shows which
  // check fired. Header checks come in reading order: magic, ref-index size (0 and 5 refused; 1, 2
  // and 4 are accepted elsewhere), offset size (0 and 9 refused; 8 accepted), then the counts.
  return {
      // Header.
      {"four bytes", [] { return prefix(4); }, "BoC too short for magic+flags"},
      {"magic changed", [] { return patched(3, 0x73); },
       "unsupported BoC magic (only reach_boc#b5ee9c72 is supported)"},
      {"older magic 68ff65f3",
       [] {
         // The whole magic is replaced, not one byte, so a different but complete magic is shown
         // to get the same refusal.
         Bytes b = chainFixture(kBlockProof);
         b[0] = 0x68, b[1] = 0xff, b[2] = 0x65, b[3] = 0xf3;
         return b;
       },
       "unsupported BoC magic (only reach_boc#b5ee9c72 is supported)"},
      {"ref size 0", [] { return patched(4, 0x00); }, "invalid ref-index byte size"},
      {"ref size 5", [] { return patched(4, 0x05); }, "invalid ref-index byte size"},
      {"exactly five bytes", [] { return prefix(5); }, "truncated: off_bytes"},
      {"offset size 0", [] { return patched(5, 0); }, "invalid offset byte size"},
      {"offset size 9", [] { return patched(5, 9); }, "invalid offset byte size"},
      {"header cut in the counts", [] { return prefix(7); }, "truncated BoC"},
      {"zero cells", [] { return withBag([](RawBag& b) { b.cellCount = 0; }); }, "zero cells"},
      {"4097 cells",
       [] {
         // 4097 does not fit in a one-byte cell count, so the index width is raised to two bytes;
         // without that the count could not be written and the limit check would not be reached.
         return withBag([](RawBag& b) {
           b.refSize = 2;
           b.cellCount = 4097;
         });
       },
       "cell count exceeds device limit"},
      {"zero roots",
       [] {
         // Both the count and the list are emptied, so no root indices are written after a zero
         // count.
         return withBag([](RawBag& b) {
           b.rootCount = 0;
           b.roots.clear();
         });
       },
       "zero roots"},
      {"more roots than cells", [] { return withBag([](RawBag& b) { b.rootCount = 10; }); },
       "root count exceeds cell count"},
      {"absent cells", [] { return withBag([](RawBag& b) { b.absent = 1; }); },
       "absent cells not supported (need full proof)"},
      {"total size 1", [] { return withBag([](RawBag& b) { b.totalSize = 1; }); },
       "implausible total cells size"},
      {"total size 1048577",
       [] {
         // 1048577 needs three bytes, so the offset width is widened to four. The value is one
         // above 1 MiB, which the next test shows passes the plausibility check. Likewise, the 17
         // in the case after this is one below the 18 bytes that nine cells of two descriptor
         // bytes each need.
         return withBag([](RawBag& b) {
           b.offBytes = 4;
           b.totalSize = 1048577;
         });
       },
       "implausible total cells size"},
      {"total size below two bytes per cell",
       [] { return withBag([](RawBag& b) { b.totalSize = 17; }); },
       "total cells size too small for cell count"},
      {"total size beyond the input", [] { return withBag([](RawBag& b) { b.totalSize = 4000; }); },
       "truncated BoC"},
      {"checksum flag without checksum",
       [] {
         // The checksum flag (0x40) makes the parser expect four CRC32C bytes that the fixture
         // does not have, so reading runs past the end; the index flag (0x80) below does the same
         // with an offset index.
         Bytes b = chainFixture(kBlockProof);
         b[4] |= 0x40;
         return b;
       },
       "truncated BoC"},
      {"index flag without index",
       [] {
         Bytes b = chainFixture(kBlockProof);
         b[4] |= 0x80;
         return b;
       },
       "truncated BoC"},
      {"one byte after the end", [] { return withBag([](RawBag& b) { b.trailer = {0}; }); },
       "trailing bytes after BoC"},
      // Cells.
      {"last cell cut to one byte",
       [] { return withBag([](RawBag& b) { b.cells.back().bytes.resize(1); }); },
       "truncated cell descriptor"},
      {"five refs", [] { return withCell(2, [](Parts& p) { p.d1 = (p.d1 & ~7) | 5; }); },
       "cell has more than 4 refs"},
      {"stored hashes beyond the area", [] { return withCell(8, [](Parts& p) { p.d1 |= 16; }); },
       "truncated cached hashes"},
      {"data beyond the area", [] { return withCell(8, [](Parts& p) { p.d2 = 255; }); },
       "truncated cell data"},
      {"no completion bit",
       [] {
         // An odd d2 marks the data as non-aligned, so the last data byte must hold a set
         // completion bit; zeroing that byte removes it.
         return withCell(6, [](Parts& p) {
           p.d2 = 151;
           p.data.back() = 0;
         });
       },
       "missing completion bit in non-aligned cell data"},
      {"ref index cut off",
       [] { return withCell(8, [](Parts& p) { p.d1 = static_cast<uint8_t>(p.d1 + 1); }); },
       "truncated ref index"},
      {"reference to itself", [] { return withCell(2, [](Parts& p) { p.refs[0] = 2; }); },
       "ref index does not increase (broken topological order)"},
      {"reference backwards", [] { return withCell(2, [](Parts& p) { p.refs[0] = 1; }); },
       "ref index does not increase (broken topological order)"},
      {"reference past the last cell", [] { return withCell(2, [](Parts& p) { p.refs[0] = 9; }); },
       "ref index out of range"},
      {"exotic without data",
       [] {
         // Setting the exotic bit on an ordinary cell while emptying its data leaves no first byte
         // to read as the exotic type.
         return withCell(6, [](Parts& p) {
           p.d1 |= 8;
           p.d2 = 0;
           p.data.clear();
         });
       },
       "exotic cell with no type tag"},
      {"merkle proof of 34 bytes",
       [] {
         // A Merkle proof holds the type byte, a 32-byte hash and a 2-byte depth: 35 bytes, or d2
         // 70, as MerkleProofLowersTheLevelOfItsChild builds one. Here d2 68 declares 34 bytes,
         // one short.
         return withCell(0, [](Parts& p) {
           p.d2 = 68;
           p.data.resize(34);
         });
       },
       "merkle-proof cell too short"},
      {"merkle proof with two refs",
       [] {
         // Raising the ref count and appending index 2 gives the proof a second reference in valid
         // order, so only the one-ref rule can fail.
         return withCell(0, [](Parts& p) {
           p.d1 = static_cast<uint8_t>(p.d1 + 1);
           p.refs.push_back(2);
         });
       },
       "merkle-proof cell must have exactly one ref"},
      {"merkle update of 68 bytes",
       [] {
         // A Merkle update holds the type byte, two 32-byte hashes and two 2-byte depths: 69
         // bytes. Here d2 136 declares 68.
         return withCell(4, [](Parts& p) {
           p.d2 = 136;
           p.data.resize(68);
         });
       },
       "merkle-update cell too short"},
      {"merkle update with one ref",
       [] {
         // Dropping the last reference and lowering the count by one keeps the cell consistent
         // except for the two-ref rule.
         return withCell(4, [](Parts& p) {
           p.d1 = static_cast<uint8_t>(p.d1 - 1);
           p.refs.pop_back();
         });
       },
       "merkle-update cell must have exactly two refs"},
      // A library reference is exactly the tag and a 256-bit hash, with no references.
      {"library cell of a merkle proof's size",
       [] { return withCell(0, [](Parts& p) { p.data[0] = 2; }); },
       "library cell must hold exactly a 256-bit hash and no refs"},
      {"library cell with a ref",
       [] {
         // Type 2 with 33 data bytes (d2 66) matches a library cell's size, but cell 0 keeps its
         // one reference, so the refusal comes from the ref.
         return withCell(0, [](Parts& p) {
           p.data[0] = 2;
           p.data.resize(33);
           p.d2 = 66;
         });
       },
       "library cell must hold exactly a 256-bit hash and no refs"},
      {"exotic tag 255", [] { return withCell(0, [](Parts& p) { p.data[0] = 255; }); },
       "unknown exotic cell type 255"},
      {"pruned branch with a ref",
       [] {
         // Index 6 is after cell 3, so the added reference keeps the topological order and only
         // the no-refs rule is broken.
         return withCell(3, [](Parts& p) {
           p.d1 = static_cast<uint8_t>(p.d1 + 1);
           p.refs.push_back(6);
         });
       },
       "pruned-branch cell must have no refs"},
      {"pruned branch without mask",
       [] {
         // d2 2 with one data byte leaves only the type byte, with no mask byte after it.
         return withCell(3, [](Parts& p) {
           p.d2 = 2;
           p.data.resize(1);
         });
       },
       "pruned-branch cell too short (no mask)"},
      {"pruned mask byte differs", [] { return withCell(7, [](Parts& p) { p.data[1] = 1; }); },
       "pruned-branch mask byte != d1 level mask"},
      // Bits above the three mask bits would give one proof several serialisations and hashes.
      {"pruned mask byte with bit 7 set",
       [] { return withCell(3, [](Parts& p) { p.data[1] = 0x81; }); },
       "pruned-branch mask byte != d1 level mask"},
      {"pruned mask byte with bit 4 set",
       [] { return withCell(7, [](Parts& p) { p.data[1] = 0x13; }); },
       "pruned-branch mask byte != d1 level mask"},
      {"pruned zero mask",
       [] {
         // Clearing the level bits of d1 (d1 & 0x1f) and zeroing the mask byte keeps the two
         // equal. The refusal is therefore for the zero mask itself, not for a mismatch.
         return withCell(3, [](Parts& p) {
           p.d1 &= 0x1f;
           p.data[1] = 0;
         });
       },
       "pruned-branch cell with zero level mask"},
      {"pruned mask 3 with one stored hash",
       [] {
         // Mask 3 needs two stored hashes and two depths after the type and mask bytes: 2 + 2*32 +
         // 2*2 = 70 bytes. Here d2 138 declares 69.
         return withCell(7, [](Parts& p) {
           p.d2 = 2 * 69;
           p.data.resize(69);
         });
       },
       "pruned-branch cell too short for stored hashes/depths"},
      {"area longer than its cells",
       [] { return withBag([](RawBag& b) { b.cells.back().bytes.push_back(0); }); },
       "trailing bytes after cell data"},
      {"pruned depth 1025",
       [] {
         // Bytes 34 and 35 hold the pruned branch's stored depth, big-endian;
         // PrunedBranchOfMaskOne reads depth 7 from 0x00 0x07. Here 0x04 0x01 gives 1025.
         return withCell(3, [](Parts& p) {
           p.data[34] = 0x04;
           p.data[35] = 0x01;
         });
       },
       "cell tree exceeds max depth"},
      {"level mask not implied by children",
       [] { return withCell(6, [](Parts& p) { p.d1 |= 0x20; }); },
       "cell level mask (d1) does not match canonical mask from children"},
      {"block claims level 0", [] { return withCell(1, [](Parts& p) { p.d1 &= 0x1f; }); },
       "cell level mask (d1) does not match canonical mask from children"},
      // The walk from the last cell meets the wrong mask (cell 6) before the excess depth (cell 3);
      // the depth is still the rule reported.
      {"too deep and a wrong mask further down",
       [] {
         // Two cells change in one bag, which withCell, changing a single cell, cannot do.
         RawBag bag = blockProof();
         Parts deep = split(bag.cells.at(3), bag.refSize);
         deep.data[34] = 0x04;
         deep.data[35] = 0x01;
         bag.cells[3] = join(deep, bag.refSize);
         Parts masked = split(bag.cells.at(6), bag.refSize);
         masked.d1 |= 0x20;
         bag.cells[6] = join(masked, bag.refSize);
         return encode(bag);
       },
       "cell tree exceeds max depth"},
      {"root index out of range", [] { return withBag([](RawBag& b) { b.roots = {9}; }); },
       "root index out of range"},
  };
}

TEST(BocParser, EveryRefusalTextFromAMutatedRealBag) {
  // Both the raw fixture and the test encoder's round trip must parse first, so any refusal below
  // is due to the mutation and not to the encoder.
  ASSERT_EQ(parseError(chainFixture(kBlockProof)), "(accepted)");
  ASSERT_EQ(parseError(encode(blockProof())), "(accepted)") << "the test's encoder round trip";
  for (const auto& m : mutations()) {
    EXPECT_EQ(parseError(m.make()), m.text) << m.name;
  }
}

TEST(BocParser, AcceptedVariantsOfARealBag) {
  // The root's stored hash from the unchanged fixture is what every accepted variant must
  // reproduce. An index, a checksum and wider fields change the bytes but not the cells.
  const Bytes32 root = parseBoc(chainFixture(kBlockProof)).singleRoot()->storedHash;
  struct Case {
    const char* name;
    std::function<void(RawBag&)> change;
  };
  const Case cases[] = {
      {"offset index present", [](RawBag& b) { b.hasIndex = true; }},
      {"wrong checksum is not checked", [](RawBag& b) { b.hasCrc32c = true; }},
      {"index and checksum", [](RawBag& b) { b.hasIndex = b.hasCrc32c = true; }},
      {"wide indices and offsets",
       [](RawBag& b) {
         // Each cell is split at the fixture's one-byte index width and joined at four bytes,
         // matching the refSize set after the loop. With eight-byte offsets, this exercises the
         // widest sizes accepted.
         for (auto& c : b.cells) {
           Parts p = split(c, 1);
           c = join(p, 4);
         }
         b.refSize = 4;
         b.offBytes = 8;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawBag bag = blockProof();
    c.change(bag);
    EXPECT_EQ(parseBoc(encode(bag)).singleRoot()->storedHash, root);
  }
  // Flag bits 3..5 (the cache-bits flag among them) are ignored.
  Bytes flagged = chainFixture(kBlockProof);
  // 0x38 sets bits 3, 4 and 5 of the flags byte, between the ref-size bits and the checksum flag.
  flagged[4] |= 0x38;
  EXPECT_EQ(parseBoc(flagged).singleRoot()->storedHash, root);
  // A total size of exactly 1 MiB is not implausible: the refusal is for the missing bytes.
  EXPECT_EQ(parseError(withBag([](RawBag& b) {
              b.offBytes = 4;
              b.totalSize = 1048576;
            })),
            "truncated BoC");
}

TEST(BocParser, EveryPrefixOfValidBagsFailsCleanly) {
  // The last bag comes from cells.json in its variant with both index and checksum, so cuts also
  // land inside those areas.
  const std::vector<Bytes> bags = {
      chainFixture(kBlockProof),
      chainFixture("mainnet/tonutils_go/proof_test_TestCheckCascadeProof_triple_proof.boc"),
      chainFixture("mainnet/tonutils_go/proof_test_TestProofCreateLevel3_double_proof.boc"),
      chainFixture("mainnet/basechain_71398500_accounts/state_proof_0116acf8.boc"),
      chainFixture("mainnet/configinfo_26309435/config_proof_state.boc"),
      fromBase64(localJson("cells.json")["cases"][3]["boc"]["idx_crc"]),
  };
  for (const auto& bag : bags) {
    ASSERT_NO_THROW(parseBoc(bag));
    // n runs from 0 to size - 1, so both the empty input and a bag missing only its last byte are
    // covered; each must raise BocParseError.
    for (size_t n = 0; n < bag.size(); ++n) {
      if (bag.size() > 4096) {
        // Large bag: no copy per prefix (the sanitizer build checks the small ones exactly).
        EXPECT_THROW(parseBoc(bag.data(), n), BocParseError) << "prefix of " << n << " bytes";
        continue;
      }
      const Bytes cut(bag.begin(), bag.begin() + static_cast<long>(n));
      EXPECT_THROW(parseBoc(cut), BocParseError) << "prefix of " << n << " bytes";
    }
  }
  // A null pointer with zero length is refused like any other empty input.
  EXPECT_THROW(parseBoc(nullptr, 0), BocParseError);
}

// ------------------------------------------------------------------ crafted bags

Bytes oneCell(uint8_t d1, uint8_t d2, const Bytes& data) {
  // One cell at one-byte indices in an otherwise default RawBag; singleRoot succeeds on the
  // results below, so that cell is the only root.
  RawBag bag;
  bag.cells.push_back(rawCell(d1, d2, data, {}, 1));
  return encode(bag);
}

TEST(BocParser, NonAlignedDataAndCompletionBit) {
  // d2 1 declares one non-aligned byte. 0x80 is only the completion bit, so the cell has no data
  // bits and stores one zero byte.
  const auto empty = parseBoc(oneCell(0, 1, {0x80})).singleRoot();
  EXPECT_EQ(empty->bitLength, 0u);
  EXPECT_EQ(empty->data, Bytes{0x00});
  // The empty cell's hash is TON's well-known one.
  EXPECT_EQ(toHex(empty->hash(0)),
            "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7");
  // 0xc0 is a 1 data bit followed by the completion bit. The parsed data drops the completion bit
  // (0x80), and dataWithCompletionTag restores it.
  const auto one = parseBoc(oneCell(0, 1, {0xc0})).singleRoot();
  EXPECT_EQ(one->bitLength, 1u);
  EXPECT_EQ(one->data, Bytes{0x80});
  EXPECT_EQ(one->dataWithCompletionTag(), Bytes{0xc0});
  // d2 3 declares two bytes, the last non-aligned: 8 bits from 0xab plus 7 from 0xcd make 15 bits.
  // descriptorD2 recomputes 3 from that length.
  const auto seven = parseBoc(oneCell(0, 3, {0xab, 0xcd})).singleRoot();  // 0xcd = 1100110|1
  EXPECT_EQ(seven->bitLength, 15u);
  EXPECT_EQ(seven->data, (Bytes{0xab, 0xcc}));
  EXPECT_EQ(seven->descriptorD2(), 3);
  // A non-aligned byte of all zeros has no completion bit to find.
  EXPECT_EQ(parseError(oneCell(0, 1, {0x00})), "missing completion bit in non-aligned cell data");
}

TEST(BocParser, PrunedBranchOfMaskOne) {
  // Pruned data: type 1, mask 1, a 32-byte hash whose byte k is k, then depth 0x0007. d1 0x28 is
  // the exotic bit plus level mask 1, and d2 72 declares these 36 bytes.
  Bytes data{0x01, 0x01};
  for (int k = 0; k < 32; ++k) data.push_back(static_cast<uint8_t>(k));
  data.insert(data.end(), {0x00, 0x07});
  const auto pruned = parseBoc(oneCell(0x28, 72, data)).singleRoot();
  EXPECT_EQ(pruned->type, CellType::PrunedBranch);
  EXPECT_EQ(pruned->levelMask(), 1);
  // At level 0 a pruned branch answers with the hash and depth it stores. From level 1 up it
  // answers with its own representation hash and depth 0.
  EXPECT_EQ(pruned->hash(0), pruned->storedHash);
  EXPECT_EQ(pruned->storedHash[31], 31);
  EXPECT_EQ(pruned->depth(0), 7);
  EXPECT_EQ(pruned->hash(1), pruned->representationHash());
  EXPECT_NE(pruned->hash(1), pruned->hash(0));
  EXPECT_EQ(pruned->depth(1), 0);
  // Mask 1 gives only levels 0 and 1, so level 3 repeats level 1. Levels below 0 and above 3 are
  // clamped into range.
  EXPECT_EQ(pruned->hash(3), pruned->hash(1));
  EXPECT_EQ(pruned->hash(-5), pruned->hash(0)) << "levels are clamped";
  EXPECT_EQ(pruned->hash(99), pruned->hash(3));
  // descriptorD1 at level 0 drops the level-mask bits, leaving the exotic bit 0x08; at level 1 the
  // mask bit returns, giving 0x28.
  EXPECT_EQ(pruned->descriptorD1(0), 0x08);
  EXPECT_EQ(pruned->descriptorD1(1), 0x28);
  // Longer data than the mask needs is accepted.
  Bytes longer = data;
  // d2 74 declares 37 bytes including the extra 0xff. Bytes past the stored hash and depth are not
  // refused.
  longer.push_back(0xff);
  EXPECT_EQ(parseError(oneCell(0x28, 74, longer)), "(accepted)");
}

// Known answer from @ton/core 0.63.1: a cell holding 0x05 and a reference to the library cell
// of hash 00 07 0e ... d9 (byte k = 7k mod 256).
TEST(BocParser, LibraryCellIsALeafWithItsStandardHash) {
  const Bytes bag = fromHex(
      "b5ee9c72010102010027000102050108420200070e151c232a31383f464d545b626970777e858c939aa1a8afb6"
      "bdc4cbd2d9");
  const auto root = parseBoc(bag).singleRoot();
  ASSERT_EQ(root->refs.size(), 1u);
  const auto& library = *root->refs[0];
  EXPECT_EQ(library.type, CellType::Library);
  EXPECT_TRUE(library.isExotic());
  EXPECT_EQ(library.levelMask(), 0);
  EXPECT_EQ(library.refs.size(), 0u);
  EXPECT_EQ(toHex(library.hash(0)),
            "4b3b593258c8286e7efa78efee2578936d97b65f46934a01bc71077fec2ca66e");
  EXPECT_EQ(toHex(root->hash(0)),
            "57e956870cf4114b58c89c15cbd38ed534aa2d90c1572ba85bdc4e21fdef086c");
  // A library cell claiming a level is refused like any leaf that does.
  Bytes leveled = bag;
  leveled[15] = 0x28;  // d1 of the library cell: mask 1
  EXPECT_EQ(parseError(leveled),
            "cell level mask (d1) does not match canonical mask from children");
}

TEST(BocParser, MerkleProofLowersTheLevelOfItsChild) {
  // Type and mask bytes, then resize(34, 0x11) fills bytes 2..33 with the stored hash, followed by
  // a stored depth of 0.
  Bytes prunedData{0x01, 0x01};
  prunedData.resize(34, 0x11);
  prunedData.insert(prunedData.end(), {0x00, 0x00});  // stored depth 0
  RawBag bag;
  // 0: Merkle proof -> 1: ordinary cell -> 2: pruned branch (mask 1).
  const auto subject = parseBoc(oneCell(0x28, 72, prunedData)).singleRoot();
  // The Builder rebuilds raw cell 1 — 0xabc in 12 bits, serialised as ab c8 with the completion
  // bit, plus one reference to the pruned branch — so the proof can store that cell's level-0
  // hash.
  Builder holder;
  holder.uint(0xabc, 12).ref(subject);
  const auto child = holder.build();
  Bytes proofData{0x03};
  const Bytes32 h = child->hash(0);
  proofData.insert(proofData.end(), h.begin(), h.end());
  // The depth is written as two big-endian bytes with a zero high byte, which holds while the
  // child's depth is below 256; here it is 1.
  proofData.push_back(0);
  proofData.push_back(static_cast<uint8_t>(child->depth(0)));
  // d1 0x09 is exotic with one ref, and d2 70 declares the 35 proof bytes. Cell 1 uses d1 0x21:
  // level mask 1 from its pruned child, and one ref.
  bag.cells.push_back(rawCell(0x09, 70, proofData, {1}, 1));
  bag.cells.push_back(rawCell(0x21, 3, {0xab, 0xc8}, {2}, 1));
  bag.cells.push_back(rawCell(0x28, 72, prunedData, {}, 1));
  const ParsedBoc parsed = parseBoc(encode(bag));
  const auto proof = parsed.singleRoot();
  // The proof lowers its child's mask by one level, so the proof is level 0 while cell 1 stays at
  // 1, and its stored hash equals the child's level-0 hash.
  EXPECT_EQ(proof->levelMask(), 0);
  EXPECT_EQ(proof->refs[0]->levelMask(), 1);
  EXPECT_EQ(checkMerkleProof(*proof, h), kMerkleOk);
  EXPECT_EQ(proof->refs[0]->hash(0), h);
}

// A chain of `cells` ordinary cells, each referring to the next (refSize 2).
Bytes chain(size_t cells) {
  // Two-byte indices let the chain pass 255 cells. Each cell refers only to the next, so a chain
  // of n cells has root depth n - 1.
  RawBag bag;
  bag.refSize = 2;
  for (size_t i = 0; i + 1 < cells; ++i) bag.cells.push_back(rawCell(1, 0, {}, {i + 1}, 2));
  bag.cells.push_back(rawCell(0, 0, {}, {}, 2));
  return encode(bag);
}

TEST(BocParser, DepthLimit) {
  // kMaxCellDepth + 1 cells put the root exactly at the limit; one more cell goes past it.
  const ParsedBoc deepest = parseBoc(chain(kMaxCellDepth + 1));
  EXPECT_EQ(deepest.singleRoot()->depth(0), kMaxCellDepth);
  EXPECT_EQ(parseError(chain(kMaxCellDepth + 2)), "cell tree exceeds max depth");
}

TEST(BocParser, CellCountLimit) {
  const std::string file = testsupport::readBytes(testsupport::benchData("synthetic_4096.boc"));
  const Bytes synthetic(file.begin(), file.end());
  const ParsedBoc bag = parseBoc(synthetic);
  EXPECT_EQ(bag.cells.size(), kMaxBocCells);
  RawBag more = decode(synthetic);
  // Only the header count changes, so the refusal comes from the count check alone.
  more.cellCount = kMaxBocCells + 1;
  EXPECT_EQ(parseError(encode(more)), "cell count exceeds device limit");
}

TEST(BocParser, RootsInTheOrderWritten) {
  RawBag bag;
  // Cell 0 refers to cell 1, so cell 1 is both a root and a child. Roots are listed 1 then 0, and
  // the parser keeps that order.
  bag.cells.push_back(rawCell(1, 1, {0x80}, {1}, 1));
  bag.cells.push_back(rawCell(0, 2, {0x5a}, {}, 1));
  bag.roots = {1, 0};
  const ParsedBoc parsed = parseBoc(encode(bag));
  EXPECT_EQ(parsed.roots, (std::vector<size_t>{1, 0}));
  try {
    parsed.singleRoot();
    FAIL() << "two roots accepted as one";
  } catch (const BocParseError& e) {
    EXPECT_STREQ(e.what(), "ParsedBoc::singleRoot: expected exactly 1 root, got 2");
  }
  // A copy shares the cells.
  const ParsedBoc copy = parsed;
  EXPECT_EQ(copy.cells[1].get(), parsed.cells[1].get());
  // The root's reference is the same object as cell 1 in the list, not a second copy.
  EXPECT_EQ(parsed.cells[0]->refs[0].get(), parsed.cells[1].get());
}

TEST(BocParser, BigEndianNumbers) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  // Width 0 gives 0. Each further byte shifts the earlier ones up by eight bits, so three bytes
  // give 0x010203.
  EXPECT_EQ(readBigEndian(bytes, 0), 0u);
  EXPECT_EQ(readBigEndian(bytes, 1), 0x01u);
  EXPECT_EQ(readBigEndian(bytes, 3), 0x010203u);
  EXPECT_EQ(readBigEndian(bytes, 8), 0x0102030405060708u);
  BocReader r(bytes, sizeof bytes);
  EXPECT_EQ(r.readUint(2), 0x0102u);
  // need checks without consuming: after two bytes six remain, seven are too many, and the
  // position stays at 2.
  EXPECT_NO_THROW(r.need(6));
  EXPECT_THROW(r.need(7), BocParseError);
  EXPECT_EQ(r.position(), 2u);
}

// ------------------------------------------------------------------ hand-made cells

TEST(BocCell, LevelMaskOperations) {
  struct Case {
    uint8_t mask;
    int level;
    uint8_t applied;
    int index;
  };
  // apply keeps only the mask bits below the level, and hashIndex counts them. Mask 5 (binary 101)
  // at level 2 keeps 1 with index 1; at level 3 it keeps 5 with index 2; higher levels change
  // nothing, and level -1 keeps nothing. levelOf is the highest set bit's position plus one, so 5
  // gives 3.
  const Case cases[] = {
      {5, 0, 0, 0}, {5, 1, 1, 1}, {5, 2, 1, 1}, {5, 3, 5, 2},  {5, 7, 5, 2},
      {7, 2, 3, 2}, {2, 1, 0, 0}, {2, 2, 2, 1}, {6, -1, 0, 0}, {1, 3, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LevelMask::apply(c.mask, c.level), c.applied) << int(c.mask) << "@" << c.level;
    EXPECT_EQ(LevelMask::hashIndex(c.mask, c.level), c.index) << int(c.mask) << "@" << c.level;
  }
  EXPECT_EQ(LevelMask::levelOf(0), 0);
  EXPECT_EQ(LevelMask::levelOf(1), 1);
  EXPECT_EQ(LevelMask::levelOf(2), 2);
  EXPECT_EQ(LevelMask::levelOf(5), 3);
}

TEST(BocCell, HandMadeCellsHashLikeParsedOnes) {
  // A 17-bit leaf is referenced twice by a 3-bit root. The leaves are ordinary, so the root has
  // depth 1 and mask 0, and writing then parsing it must reproduce the Builder's hash.
  Builder leaf;
  leaf.uint(0x1234, 16).bit(true);
  Builder root;
  root.uint(7, 3).ref(leaf.build()).ref(leaf.build());
  const auto made = root.build();
  const auto parsed = parseBoc(writeBoc(made)).singleRoot();
  EXPECT_EQ(made->hash(0), parsed->hash(0));
  EXPECT_EQ(made->depth(0), 1);
  EXPECT_EQ(made->levelMask(), 0);
  // Pruning a subtree keeps the parent's level-0 hash and raises its level.
  Builder pruneParent;
  // prunedFor puts a pruned branch in place of one leaf. The parent's level-0 hash is unchanged,
  // while its level mask rises to 1 and its level-1 hash differs.
  pruneParent.uint(7, 3).ref(prunedFor(*leaf.build())).ref(leaf.build());
  const auto withPruned = pruneParent.build();
  EXPECT_EQ(withPruned->hash(0), made->hash(0));
  EXPECT_EQ(withPruned->levelMask(), 1);
  EXPECT_NE(withPruned->hash(1), made->hash(1));
}

TEST(BocCell, HandMadeGraphsAreBounded) {
  // A chain at the depth limit hashes; one cell more is refused, without recursion either way.
  auto deepest = Builder().build();
  // Each step wraps the previous cell in a new parent, so after kMaxCellDepth steps the outer cell
  // has that depth; the second loop runs once more.
  for (uint32_t i = 0; i < kMaxCellDepth; ++i) deepest = Builder().ref(deepest).build();
  EXPECT_EQ(deepest->depth(0), kMaxCellDepth);
  auto tooDeep = Builder().build();
  for (uint32_t i = 0; i <= kMaxCellDepth; ++i) tooDeep = Builder().ref(tooDeep).build();
  EXPECT_THROW(tooDeep->hash(0), BocParseError);

  // A cycle cannot come from the parser; made by hand it is refused instead of looping.
  auto a = Builder().build();
  auto b = Builder().ref(a).build();
  a->refs.push_back(b);
  EXPECT_THROW(a->hash(0), BocParseError);
  a->refs.clear();  // break the cycle so both cells are freed

  // Malformed hand-made cells are refused rather than read out of bounds.
  auto wide = Builder().build();
  // 1024 bits is one more than the 1023 data bits a TON cell can hold.
  wide->bitLength = 1024;
  EXPECT_THROW(wide->hash(0), BocParseError);
  // Two 8-bit values give type byte 1 and mask byte 1, but not the stored hash and depth that mask
  // 1 needs.
  auto pruned = Builder().uint(1, 8).uint(1, 8).build();
  pruned->type = CellType::PrunedBranch;
  pruned->storedLevelMask = 1;  // but no stored hashes
  EXPECT_THROW(pruned->hash(0), BocParseError);
  auto nullRef = Builder().build();
  nullRef->refs.push_back(nullptr);
  EXPECT_THROW(nullRef->hash(0), BocParseError);
}

TEST(BocCell, LongChainsAreFreedWithoutDeepRecursion) {
  // Far deeper than any bag allows: dropping the head must not unwind 200000 destructors.
  auto head = std::make_shared<BocCell>();
  for (int i = 0; i < 200000; ++i) {
    auto next = std::make_shared<BocCell>();
    next->refs.push_back(std::move(head));
    head = std::move(next);
  }
  EXPECT_TRUE(testsupport::runWithTimeout([&] { head.reset(); }, std::chrono::seconds(20)));
}

}  // namespace
