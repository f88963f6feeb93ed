#include "ton/cell.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "ton_test_support.h"

namespace {

using infrastructure::ton::Cell;
using infrastructure::ton::cellFromBytes;
using tontest::hexOf;
using tontest::thrown;

std::string sha256Hex(const std::vector<uint8_t>& bytes) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return hexOf(out);
}

TEST(CellHash, DescriptorDataAndCompletionTag) {
  Cell empty;
  EXPECT_EQ(hexOf(empty.hash()), sha256Hex({0x00, 0x00}));

  Cell oneBit;  // d2 = 1 (one partial byte); the completion tag follows the single 1 bit
  oneBit.storeUint(1, 1);
  EXPECT_EQ(hexOf(oneBit.data()), "80");
  EXPECT_EQ(hexOf(oneBit.hash()), sha256Hex({0x00, 0x01, 0xc0}));

  Cell byte;  // d2 = 2 (one whole byte): no completion tag
  byte.storeUint(0xa5, 8);
  EXPECT_EQ(hexOf(byte.hash()), sha256Hex({0x00, 0x02, 0xa5}));

  Cell elevenBits;  // 1010 0101 110 -> a5 c0 stored, a5 d0 hashed
  elevenBits.storeUint(0x52e, 11);
  EXPECT_EQ(hexOf(elevenBits.data()), "a5c0");
  EXPECT_EQ(hexOf(elevenBits.hash()), sha256Hex({0x00, 0x03, 0xa5, 0xd0}));
}

TEST(CellHash, ReferencesContributeDepthThenHash) {
  auto leaf = std::make_shared<Cell>();
  leaf->storeUint(0xff, 8);
  auto mid = std::make_shared<Cell>();
  mid->storeRef(leaf);
  Cell root;
  root.storeUint(0x1, 4);
  root.storeRef(mid);
  root.storeRef(leaf);
  EXPECT_EQ(leaf->depth(), 0);
  EXPECT_EQ(mid->depth(), 1);
  EXPECT_EQ(root.depth(), 2);

  std::vector<uint8_t> repr = {0x02, 0x01, 0x18,         // two refs; half a byte of data + tag
                               0x00, 0x01, 0x00, 0x00};  // depths of mid and leaf
  const auto midHash = mid->hash();
  const auto leafHash = leaf->hash();
  repr.insert(repr.end(), midHash.begin(), midHash.end());
  repr.insert(repr.end(), leafHash.begin(), leafHash.end());
  EXPECT_EQ(hexOf(root.hash()), sha256Hex(repr));
}

TEST(CellStore, StoreUintAppendsLowBitsMostSignificantFirstAcrossBytes) {
  Cell cell;
  cell.storeUint(0xfffffffffffffff5ULL, 3);  // 101
  cell.storeUint(0x0, 2);                    // 00
  cell.storeUint(0x1ff, 9);                  // 1 1111 1111
  cell.storeUint(0x8000000000000001ULL, 64);
  EXPECT_EQ(cell.bitLength(), 78u);
  // 101 00 111|111111 10|0...0|000001 00 (two zero bits that hold no data)
  const std::vector<uint8_t> want = {0xa7, 0xfe, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
  EXPECT_EQ(cell.data(), want);
}

TEST(CellStore, AddressLayoutWithNegativeWorkchain) {
  Cell cell;
  std::array<uint8_t, 32> hash{};
  hash.fill(0x11);
  cell.storeAddress(-1, hash);
  ASSERT_EQ(cell.bitLength(), 267u);
  // 100 then 0xff then the hash: 1001 1111 111 0 0010 001 ...
  EXPECT_EQ(cell.data()[0], 0x9f);
  EXPECT_EQ(cell.data()[1], 0xe2);
  EXPECT_EQ(cell.data().size(), 34u);
  EXPECT_EQ(cell.data()[33], 0x20);  // the last 3 hash bits 001, then zero padding
}

// A refused store leaves the cell exactly as it was.
TEST(CellStore, RefusesOutOfBoundsBeforeChangingTheCell) {
  Cell cell;
  cell.storeBytes(std::vector<uint8_t>(127, 0x5a).data(), 127);  // 1016 bits
  cell.storeUint(0, 7);                                          // 1023 bits: full
  const auto before = cell.data();
  const std::array<uint8_t, 32> hash{};
  const uint8_t one = 1;
  struct Case {
    const char* name;
    std::function<void(Cell&)> op;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"width 0", [](Cell& c) { c.storeUint(0, 0); },
       "invalid_argument: Cell::storeUint: width must be 1..64 bits, got 0"},
      {"width 65", [](Cell& c) { c.storeUint(0, 65); },
       "invalid_argument: Cell::storeUint: width must be 1..64 bits, got 65"},
      {"bit 1024", [](Cell& c) { c.storeUint(1, 1); },
       "invalid_argument: Cell::storeUint: cell would exceed 1023 bits"},
      {"byte", [&](Cell& c) { c.storeBytes(&one, 1); },
       "invalid_argument: Cell::storeBytes: cell would exceed 1023 bits"},
      {"huge length", [&](Cell& c) { c.storeBytes(&one, SIZE_MAX); },
       "invalid_argument: Cell::storeBytes: cell would exceed 1023 bits"},
      {"address", [&](Cell& c) { c.storeAddress(0, hash); },
       "invalid_argument: Cell::storeAddress: cell would exceed 1023 bits"},
      {"null ref", [](Cell& c) { c.storeRef(nullptr); },
       "invalid_argument: Cell::storeRef: null cell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrown([&] { c.op(cell); }), c.error);
    EXPECT_EQ(cell.bitLength(), 1023u);
    EXPECT_EQ(cell.data(), before);
  }

  // An address that does not fit whole is not stored in part.
  Cell almost;
  almost.storeBytes(std::vector<uint8_t>(95, 0).data(), 95);  // 760 bits; 263 left
  EXPECT_EQ(thrown([&] { almost.storeAddress(0, hash); }),
            "invalid_argument: Cell::storeAddress: cell would exceed 1023 bits");
  EXPECT_EQ(almost.bitLength(), 760u);
  EXPECT_EQ(almost.data().size(), 95u);

  // Width 0 is refused even on an empty cell (it would store nothing and hide a caller's bug).
  Cell empty;
  EXPECT_NE(thrown([&] { empty.storeUint(1, 0); }), "(no exception)");
  EXPECT_EQ(empty.bitLength(), 0u);
}

TEST(CellStore, RefusesAFifthReference) {
  Cell cell;
  for (int i = 0; i < 4; ++i) cell.storeRef(std::make_shared<Cell>());
  EXPECT_EQ(thrown([&] { cell.storeRef(std::make_shared<Cell>()); }),
            "invalid_argument: Cell::storeRef: cell would exceed 4 references");
  EXPECT_EQ(cell.refs().size(), 4u);
}

TEST(CellFromBytes, HoldsTheTextWithoutPrefixUpTo127Bytes) {
  auto cell = cellFromBytes("ab");
  EXPECT_EQ(cell->bitLength(), 16u);
  EXPECT_EQ(hexOf(cell->data()), "6162");
  EXPECT_EQ(cellFromBytes("")->bitLength(), 0u);
  EXPECT_EQ(cellFromBytes(std::string(127, 'x'))->bitLength(), 1016u);
  EXPECT_EQ(thrown([] { cellFromBytes(std::string(128, 'x')); }),
            "invalid_argument: Cell::storeBytes: cell would exceed 1023 bits");
}

// Shared sub-cells: a ladder in which every cell names the one below it four times would take
// 4^depth visits when hashed naively; each cell is hashed once per call instead.
TEST(CellHash, SharedSubCellsAreHashedOnce) {
  auto cell = std::make_shared<Cell>();
  for (int level = 0; level < 200; ++level) {
    auto up = std::make_shared<Cell>();
    up->storeUint(static_cast<uint64_t>(level), 16);
    for (int r = 0; r < 4; ++r) up->storeRef(cell);
    cell = up;
  }
  EXPECT_EQ(cell->depth(), 200);
  EXPECT_EQ(cell->hash().size(), 32u);
}

// The hash keeps each depth in two bytes and the chain refuses trees deeper than 1024; a long
// chain is walked without recursion either way.
TEST(CellHash, DepthLimitAndLongChains) {
  auto build = [](int depth) {
    auto cell = std::make_shared<Cell>();
    for (int i = 0; i < depth; ++i) {
      auto up = std::make_shared<Cell>();
      up->storeRef(cell);
      cell = up;
    }
    return cell;
  };
  EXPECT_EQ(build(1024)->hash().size(), 32u);
  EXPECT_EQ(thrown([&] { build(1025)->hash(); }),
            "invalid_argument: Cell::hash: depth exceeds 1024");
  auto deep = build(200000);
  EXPECT_EQ(deep->depth(), 200000);
  EXPECT_EQ(thrown([&] { deep->hash(); }), "invalid_argument: Cell::hash: depth exceeds 1024");
  // Released from the top one cell at a time: letting 200000 nested cells go at once would
  // recurse through their destructors.
  std::shared_ptr<Cell> chain = std::move(deep);
  while (chain && !chain->refs().empty()) {
    std::shared_ptr<Cell> next = chain->refs()[0];
    chain = std::move(next);
  }
}

TEST(CellStore, RefusesAReferenceThatWouldFormACycle) {
  auto a = std::make_shared<Cell>();
  auto b = std::make_shared<Cell>();
  auto c = std::make_shared<Cell>();
  a->storeRef(b);
  b->storeRef(c);
  a->storeRef(c);  // shared, not a cycle
  const std::string error = "invalid_argument: Cell::storeRef: reference would form a cycle";
  EXPECT_EQ(thrown([&] { c->storeRef(a); }), error);
  EXPECT_EQ(thrown([&] { b->storeRef(a); }), error);
  EXPECT_EQ(thrown([&] { a->storeRef(a); }), error);
  EXPECT_TRUE(c->refs().empty());
  EXPECT_EQ(a->refs().size(), 2u);
  c->storeRef(std::make_shared<Cell>());  // a referenced cell may still grow downwards
  EXPECT_EQ(a->depth(), 3);
}

// Random cells built by @ton/core from the same store operations: bits, hash and depth agree.
TEST(CellFixture, RandomCellsAgreeWithTonCore) {
  const auto& cells = tontest::messagesFixture().at("cells");
  ASSERT_GE(cells.size(), 100u);
  std::vector<std::shared_ptr<Cell>> built;
  for (size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE("cell #" + std::to_string(i));
    const auto& want = cells[i];
    auto cell = std::make_shared<Cell>();
    for (const auto& op : want.at("ops")) {
      const std::string kind = op.at("op");
      if (kind == "uint") {
        cell->storeUint(std::stoull(op.at("value").get<std::string>(), nullptr, 16),
                        op.at("n").get<unsigned>());
      } else if (kind == "bytes") {
        const auto bytes = hex_decode(op.at("hex"));
        cell->storeBytes(bytes.data(), bytes.size());
      } else if (kind == "addr") {
        cell->storeAddress(static_cast<int8_t>(op.at("workchain").get<int>()),
                           hex_decode_fixed(op.at("hash")));
      } else {
        FAIL() << "unknown op " << kind;
      }
    }
    for (const auto& r : want.at("refs")) cell->storeRef(built.at(r.get<size_t>()));
    EXPECT_EQ(cell->bitLength(), want.at("bitLength").get<uint64_t>());
    EXPECT_EQ(hexOf(cell->data()), want.at("data").get<std::string>());
    EXPECT_EQ(hexOf(cell->hash()), want.at("hash").get<std::string>());
    EXPECT_EQ(cell->depth(), want.at("depth").get<int>());
    built.push_back(cell);
  }
}

}  // namespace
