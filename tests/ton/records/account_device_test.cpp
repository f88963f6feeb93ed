// Account, shard-state and device-data readers on hand-made cells: the layouts' edges, pruned
// branches where the readers must read, and the text parsers.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>

#include "ton/boc/errors.h"
#include "ton/records/account_state.h"
#include "ton/records/device_data.h"
#include "ton/support/boc_test_util.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/tlb_readers.h"

namespace {

using namespace infrastructure::ton::boc;
using namespace boctest;

// Returns a hash with every byte set to b, giving recognizable ids and hashes.
Bytes32 filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

// A ref-free cell holding v in the given number of bits; different values give cells with
// different hashes.
std::shared_ptr<BocCell> leafCell(uint64_t v, unsigned bits) {
  return Builder().uint(v, bits).build();
}

// ------------------------------------------------------------------ text parsers

TEST(ContractAddress, ParsesLikeStoi) {
  // The digits mix upper and lower case, while every successful row must read back all-lowercase
  // below, so the parse ignores case.
  const std::string hex64 = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  struct Case {
    std::string text;
    bool ok;
    int32_t workchain;
  };
  // Like std::stoi, leading spaces and a '+' sign are accepted and characters after the number are
  // ignored. A missing number or one beyond the int range fails the whole parse.
  const Case cases[] = {
      {"0:" + hex64, true, 0},
      {"-1:" + hex64, true, -1},
      {"  -1:" + hex64, true, -1},
      {"+7:" + hex64, true, 7},
      {"12abc:" + hex64, true, 12},        // trailing characters after the number are ignored
      {"-129:" + hex64, true, -129},       // the full int value is kept
      {"0:" + hex64.substr(1), false, 0},  // 63 digits
      {"0:" + hex64 + "0", false, 0},      // 65 digits
      {"x:" + hex64, false, 0},            // no number
      {":" + hex64, false, 0},
      {"99999999999:" + hex64, false, 0},  // out of range
      {hex64, false, 0},                   // no colon
      {"0:" + hex64.substr(0, 63) + "g", false, 0},
      {"0:1:" + hex64.substr(2), false, 0},  // ':' is not a hex digit
  };
  for (const auto& c : cases) {
    // Sentinel values let the failure rows prove that neither output was written.
    int32_t wc = 555;
    Bytes32 id = filled(0xee);
    EXPECT_EQ(parseContractAddress(c.text, wc, id), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(wc, c.workchain) << c.text;
      // Every accepted row uses the same 64 digits, so one expected text serves them all.
      EXPECT_EQ(toHex(id), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    } else {
      EXPECT_EQ(wc, 555) << "outputs untouched on failure: " << c.text;
      EXPECT_EQ(id, filled(0xee));
    }
  }
}

TEST(HashFromHex, AcceptsBothCasesAndRefusesTheRest) {
  // Upper-case 'A' pairs decode to 0xaa, and lower-case 'f' pairs to 0xff.
  EXPECT_EQ(hashFromHex(std::string(64, 'A')), filled(0xaa));
  EXPECT_EQ(hashFromHex(std::string(64, 'f')), filled(0xff));
  // The length is checked first: 63 digits fail with the length text.
  EXPECT_EQ(errorOf([] { hashFromHex(std::string(63, '0')); }),
            "hashFromHex: expected 64 hex chars");
  // 63 zeros plus 'z' has the right length of 64, so only the character check can refuse it.
  EXPECT_EQ(errorOf([] { hashFromHex(std::string(63, '0') + "z"); }),
            "hashFromHex: invalid hex char");
  // An empty string fails with the layout error type.
  EXPECT_THROW(hashFromHex(""), DeviceLayoutError);
}

// ------------------------------------------------------------------ TL-B pieces

TEST(TlbReaders, VarUIntegersAndCurrencyCollections) {
  // Grams (VarUInteger 16): amounts 0 and 2^120 - 1 (15 bytes, the most the 4-bit length allows).
  const auto cell = Builder()
                        .coins(0)
                        .coinsBytes(Bytes(15, 0xff))
                        .uint(5, 3)
                        .bytes(Bytes(5, 1))  // VarUInteger 7: 3-bit length
                        .uint(0, 3)
                        .bit(true)
                        .build();
  // After each skip, bitPos is checked against the layout above.
  CellSlice s(cell);
  // For VarUInteger 16 the length field is 4 bits, so an amount of 0 is just its 4-bit zero
  // length.
  skipVarUInteger(s, 16);
  EXPECT_EQ(s.bitPos, 4u);
  skipVarUInteger(s, 16);
  // A length of 15 is followed by 15 × 8 = 120 bits, ending at 4 + 4 + 120 = 128.
  EXPECT_EQ(s.bitPos, 4u + 4 + 120);
  skipVarUInteger(s, 7);
  // For VarUInteger 7 the length field is 3 bits, and 5 bytes give 128 + 3 + 40 = 171.
  EXPECT_EQ(s.bitPos, 128u + 3 + 40);
  skipVarUInteger(s, 7);
  // A zero length uses only its 3 bits, leaving the marker bit next.
  EXPECT_EQ(s.loadBit(), 1);

  // The first collection sets the extra-currency bit and carries a ref, so skipping it consumes
  // one ref. The second has none and leaves no bits.
  const auto extra = leafCell(1, 8);
  const auto withExtra = Builder().coins(1000).bit(true).ref(extra).coins(0).bit(false).build();
  CellSlice c(withExtra);
  skipCurrencyCollection(c);
  EXPECT_EQ(c.refPos, 1u);
  skipCurrencyCollection(c);
  EXPECT_EQ(c.remainingBits(), 0u);
  // With the flag set but no ref present, the skip fails when it loads the ref.
  const auto missingRef = Builder().coins(0).bit(true).build();
  CellSlice m(missingRef);
  EXPECT_EQ(errorOf([&] { skipCurrencyCollection(m); }), "CellSlice::loadRef: out of refs");
  // A length of 3 promises 24 bits but only 8 follow. The skip fails on bits rather than reading
  // past the cell.
  const auto cutAmount = Builder().uint(3, 4).uint(1, 8).build();
  CellSlice t(cutAmount);
  EXPECT_EQ(errorOf([&] { skipVarUInteger(t, 16); }), "CellSlice::skipBits: out of bits");
}

TEST(TlbReaders, Addresses) {
  const auto std_ = Builder().address(-1, filled(0x42)).build();
  CellSlice a(std_);
  // Reading the whole address leaves no bits, so the loader consumed exactly what the builder
  // wrote.
  const AddrStd addr = loadMsgAddressInt(a);
  EXPECT_EQ(addr.workchain, -1);
  EXPECT_EQ(addr.hash, filled(0x42));
  EXPECT_EQ(a.remainingBits(), 0u);

  struct Case {
    const char* name;
    std::shared_ptr<BocCell> cell;
    const char* text;
  };
  // Tags 01 and 11 are refused as not addr_std. Tag 10 followed by a set anycast bit is refused by
  // its own text. The last row has tag 10 but too few bits for the rest of the address.
  const Case cases[] = {
      {"addr_extern", Builder().uint(0b01, 2).uint(0, 9).build(),
       "MsgAddressInt: expected addr_std (tag 10)"},
      {"addr_var", Builder().uint(0b11, 2).uint(0, 300).build(),
       "MsgAddressInt: expected addr_std (tag 10)"},
      {"anycast", Builder().uint(0b101, 3).uint(0, 300).build(),
       "MsgAddressInt: anycast not supported"},
      {"cut short", Builder().uint(0b100, 3).uint(0, 100).build(),
       "CellSlice::loadBit: out of bits"},
  };
  for (const auto& c : cases) {
    CellSlice s(c.cell);
    EXPECT_EQ(errorOf([&] { loadMsgAddressInt(s); }), c.text) << c.name;
  }

  // Tag 00 reads as absent and consumes only its 2 bits, leaving the trailing 1.
  const auto none = Builder().uint(0, 2).bit(true).build();
  CellSlice n(none);
  const MaybeAddrStd absent = loadMaybeMsgAddressInt(n);
  EXPECT_FALSE(absent.present);
  EXPECT_EQ(n.bitPos, 2u);
  CellSlice p(std_);
  EXPECT_TRUE(loadMaybeMsgAddressInt(p).present);
  // addr_var is not taken as absent; it fails like the plain loader.
  const auto var = Builder().uint(0b11, 2).uint(0, 40).build();
  CellSlice v(var);
  EXPECT_EQ(errorOf([&] { loadMaybeMsgAddressInt(v); }),
            "MsgAddressInt: expected addr_std (tag 10)");
  // A single bit cannot supply the 2-bit tag, so the failure comes from the peek.
  const auto oneBit = Builder().bit(false).build();
  CellSlice o(oneBit);
  EXPECT_EQ(errorOf([&] { loadMaybeMsgAddressInt(o); }), "CellSlice::peekUint: out of bits");
}

// A snake string of `cells` cells, each holding `perCell` bytes of the letter 'a' + its index.
std::shared_ptr<BocCell> snake(int cells, size_t perCell, unsigned extraBits = 0) {
  // Cells are built from the last one backward so that each cell can reference the one after it.
  // Zero extraBits writes nothing.
  std::shared_ptr<BocCell> next;
  for (int i = cells - 1; i >= 0; --i) {
    Builder b;
    b.bytes(Bytes(perCell, static_cast<uint8_t>('a' + i))).uint(1, extraBits);
    if (next) b.ref(next);
    next = b.build();
  }
  return next;
}

TEST(TlbReaders, SnakeStrings) {
  // A null root reads as an empty string.
  EXPECT_EQ(readSnakeString(nullptr), "");
  EXPECT_EQ(readSnakeString(snake(2, 3, 5)), "aaabbb") << "trailing bits are ignored";
  // Twenty cells of 127 bytes read back only 16 × 127 characters, ending with the 16th cell's
  // letter.
  const std::string twenty = readSnakeString(snake(20, 127));
  EXPECT_EQ(twenty.size(), 16u * 127);
  EXPECT_EQ(twenty.back(), 'a' + 15);
  // A pruned branch in the chain is refused.
  const auto tail = snake(1, 4);
  const auto head = Builder().bytes(Bytes{'x'}).ref(prunedFor(*tail)).build();
  EXPECT_EQ(errorOf([&] { readSnakeString(head); }), "readSnakeString: pruned branch on path");
  EXPECT_THROW(readSnakeString(head), DeviceLayoutError);
}

// ------------------------------------------------------------------ Account

std::shared_ptr<BocCell> account(int8_t wc, const Bytes32& id,
                                 const std::function<void(Builder&)>& state) {
  // A leading 1 marks the account as present, followed by its address. The callback writes the
  // account state that follows the balance.
  Builder b;
  b.bit(true).address(wc, id);
  b.uint(1, 3).uint(7, 8).uint(1, 3).uint(9, 8);  // storage used: cells, bits (VarUInteger 7)
  b.uint(0, 3);                                   // no storage extra
  b.uint(1700000000, 32);                         // last_paid
  b.bit(false);                                   // no due payment
  b.uint(123456789, 64);                          // last_trans_lt
  b.coins(5).bit(false);                          // balance
  state(b);
  return b.build();
}

TEST(AccountState, StatesAndRefusals) {
  const auto code = leafCell(0xc0de, 16);
  const auto data = leafCell(0xda7a, 16);
  const auto active = account(0, filled(1), [&](Builder& b) {
    // Reading the bits in order: the 1 selects the active state, then there is no split depth and
    // no special, code is present, data is present, and the library is empty.
    b.bit(true).bit(false).bit(false).bit(true).ref(code).bit(true).ref(data).bit(false);
  });
  const AccountStateInfo info = parseAccountState(active);
  EXPECT_TRUE(info.active);
  EXPECT_EQ(info.address, filled(1));
  EXPECT_EQ(info.codeHash, code->hash(0));
  // dataCell is the same cell object as the data ref, not a copy.
  EXPECT_EQ(info.dataCell.get(), data.get());

  // The code may be pruned: only its hash is needed.
  const auto prunedCode = account(0, filled(1), [&](Builder& b) {
    b.bit(true)
        .bit(false)
        .bit(false)
        .bit(true)
        .ref(prunedFor(*code))
        .bit(true)
        .ref(data)
        .bit(false);
  });
  EXPECT_EQ(parseAccountState(prunedCode).codeHash, code->hash(0));

  const auto frozen =
      account(-1, filled(2), [](Builder& b) { b.bit(false).bit(true).bytes(filled(3)); });
  const AccountStateInfo f = parseAccountState(frozen);
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.workchain, -1);
  EXPECT_EQ(f.address, filled(2));
  EXPECT_FALSE(f.dataCell);

  // A single 0 bit is an absent account: inactive, with an all-zero address.
  const AccountStateInfo none = parseAccountState(Builder().bit(false).build());
  EXPECT_FALSE(none.active);
  EXPECT_EQ(none.address, Bytes32{});

  struct Case {
    const char* name;
    std::shared_ptr<BocCell> root;
    const char* text;
  };
  const Case cases[] = {
      {"null root", nullptr, "account_state_boc: null root"},
      {"pruned root", prunedFor(*active), "account_state_boc: root is pruned"},
      {"no code",
       account(0, filled(1),
               [&](Builder& b) {
                 // The code flag is 0, so an active account without code is refused.
                 b.bit(true).bit(false).bit(false).bit(false).bit(true).ref(data).bit(false);
               }),
       "StateInit: active account with no code"},
      {"no data",
       account(0, filled(1),
               [&](Builder& b) {
                 // The data flag is 0, so an active account without data is refused.
                 b.bit(true).bit(false).bit(false).bit(true).ref(code).bit(false).bit(false);
               }),
       "StateInit: active account with no data"},
      {"StateInit cut short", account(0, filled(1), [&](Builder& b) { b.bit(true).bit(false); }),
       "CellSlice::loadBit: out of bits"},
      {"anycast own address", Builder().bit(true).uint(0b101, 3).uint(0, 300).build(),
       "MsgAddressInt: anycast not supported"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { parseAccountState(c.root); }), c.text) << c.name;
  // A pruned root fails with the layout error type.
  EXPECT_THROW(parseAccountState(prunedFor(*active)), DeviceLayoutError);
}

// ------------------------------------------------------------------ shard state and lookup

// A ShardStateUnsplit whose accounts cell is `accounts`.
std::shared_ptr<BocCell> shardState(uint32_t tag, std::shared_ptr<BocCell> accounts) {
  // Writes the tag first, followed by fixed header fields, then a ref, a flag bit and the accounts
  // ref that the reader must reach.
  Builder b;
  b.uint(tag, 32).uint(0xffffffef, 32);                      // global_id
  b.uint(0, 2).uint(0, 6).uint(0, 32).uint(1ull << 63, 64);  // shard ident
  b.uint(100, 32).uint(0, 32).uint(1700000000, 32).uint(5000, 64).uint(99, 32);
  b.ref(leafCell(0, 1));  // out_msg_queue_info
  b.bit(false);           // before_split
  // The accounts cell is the second ref, placed after out_msg_queue_info.
  b.ref(std::move(accounts));
  return b.build();
}

// One HashmapAug edge of the accounts dictionary: a label of `labelBits` bits (the key's bits from
// `offset`, written as hml_long for m = `m`) followed by a fork or a ShardAccount leaf.
void label(Builder& b, const Bytes32& key, uint32_t offset, uint32_t n, uint32_t m) {
  // The bits 1 then 0 select hml_long. The length n follows in bit_width(m) bits, for example 9
  // bits when m = 256 and 8 bits when m = 255. Then come n key bits from offset onward, most
  // significant first: at offset 3, k = 0 reads byte 0 shifted right by 4.
  b.bit(true).bit(false).uint(n, static_cast<unsigned>(std::bit_width(m)));
  for (uint32_t k = 0; k < n; ++k)
    b.bit(((key[(offset + k) / 8] >> (7 - (offset + k) % 8)) & 1) != 0);
}

// Writes five zero bits and a CurrencyCollection of 77 with no extra, the extra each dictionary
// node carries.
void depthBalance(Builder& b) { b.uint(0, 5).coins(77).bit(false); }

// A leaf whose label spans all m remaining key bits. It holds the account ref, a 32-byte hash
// filled with the low byte of lt, and lt in 64 bits.
std::shared_ptr<BocCell> accountLeaf(const Bytes32& key, uint32_t offset, uint32_t m,
                                     const std::shared_ptr<BocCell>& acc, uint64_t lt) {
  Builder b;
  label(b, key, offset, m, m);
  depthBalance(b);
  b.ref(acc).bytes(filled(static_cast<uint8_t>(lt))).uint(lt, 64);
  return b.build();
}

TEST(ShardAccounts, StateDownToTheDictionary) {
  const Bytes32 idA = filled(0x11);
  const auto acc = account(0, idA, [](Builder& b) { b.bit(false).bit(false); });
  const auto root = accountLeaf(idA, 0, 256, acc, 42);
  // The 1 bit marks a non-empty dictionary whose root is the ref, followed by the aug extra. The
  // reader returns that root cell itself, and an empty dictionary yields nullptr.
  const auto accounts = Builder().bit(true).ref(root).coins(0).bit(false).build();
  EXPECT_EQ(parseShardStateAccounts(shardState(0x9023afe2, accounts)).get(), root.get());
  const auto empty = Builder().bit(false).coins(0).bit(false).build();
  EXPECT_EQ(parseShardStateAccounts(shardState(0x9023afe2, empty)), nullptr);

  struct Case {
    const char* name;
    std::shared_ptr<BocCell> state;
    const char* text;
  };
  const auto good = shardState(0x9023afe2, accounts);
  // Refusals run in layout order: a null cell, a pruned root, a wrong tag, too few header bits,
  // and a pruned dictionary root.
  const Case cases[] = {
      {"null", nullptr, "ShardStateUnsplit: null cell"},
      {"pruned state", prunedFor(*good),
       "ShardStateUnsplit: root itself is pruned (proof does not contain accounts)"},
      {"split state", shardState(0x5f327da5, accounts),
       "ShardStateUnsplit: unexpected tag (split shard state not supported)"},
      {"pruned accounts", shardState(0x9023afe2, prunedFor(*accounts)),
       "ShardStateUnsplit: accounts dict is pruned at the root"},
      {"cut short", Builder().uint(0x9023afe2, 32).uint(0, 40).build(),
       "CellSlice::skipBits: out of bits"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { parseShardStateAccounts(c.state); }), c.text) << c.name;
}

TEST(ShardAccounts, LookupFollowsTheKeyBits) {
  // Two accounts that differ in bit 3: a root fork after a 3-bit label, then two leaves.
  Bytes32 idA = filled(0x00);
  Bytes32 idB = filled(0x00);
  // 0x10 in byte 0 is bit 3 counting from the most significant bit. The root label spans bits 0 to
  // 2, the fork splits on bit 3, and each leaf covers the remaining 252 bits from offset 4.
  idB[0] = 0x10;  // bit 3 set
  idA[31] = 0xaa;
  idB[31] = 0xbb;
  const auto accA = account(0, idA, [](Builder& b) { b.bit(false).bit(false); });
  const auto accB = account(0, idB, [](Builder& b) { b.bit(false).bit(false); });
  const auto leafA = accountLeaf(idA, 4, 252, accA, 1001);
  const auto leafB = accountLeaf(idB, 4, 252, accB, 2002);
  Builder fork;
  label(fork, idA, 0, 3, 256);
  fork.ref(leafA).ref(leafB);
  depthBalance(fork);
  const auto root = fork.build();

  ShardAccountsLeaf leaf;
  ASSERT_TRUE(shardAccountsLookup(root, idA, leaf));
  EXPECT_EQ(leaf.accountHash, accA->hash(0));
  EXPECT_EQ(leaf.lastTransLt, 1001u);
  // The stored hash is filled with uint8_t(1001) = 1001 mod 256 = 233 (0xe9).
  EXPECT_EQ(leaf.lastTransHash, filled(static_cast<uint8_t>(1001)));
  ASSERT_TRUE(shardAccountsLookup(root, idB, leaf));
  EXPECT_EQ(leaf.accountHash, accB->hash(0));
  EXPECT_EQ(leaf.lastTransLt, 2002u);

  // Absent keys: a difference in the fork's label, or in the leaf's.
  ShardAccountsLeaf untouched;
  Bytes32 other = idA;
  // 0x80 sets bit 0, which falls inside the root's 3-bit label, so the lookup stops there.
  other[0] = 0x80;
  EXPECT_FALSE(shardAccountsLookup(root, other, untouched));
  other = idA;
  // 0xab differs from idA's 0xaa only in the last byte, inside leaf A's label.
  other[31] = 0xab;
  EXPECT_FALSE(shardAccountsLookup(root, other, untouched));
  // The failed lookups left the output unwritten.
  EXPECT_EQ(untouched.lastTransLt, 0u);

  // A pruned path is "not found"; the pruned account itself is fine: its stored hash serves.
  Builder prunedFork;
  label(prunedFork, idA, 0, 3, 256);
  // A's leaf is pruned, so that path is not found. B's leaf stays intact with only its account
  // pruned, and the stored hash of that pruned account equals accB's hash.
  prunedFork.ref(prunedFor(*leafA)).ref(accountLeaf(idB, 4, 252, prunedFor(*accB), 2002));
  depthBalance(prunedFork);
  const auto partial = prunedFork.build();
  EXPECT_FALSE(shardAccountsLookup(partial, idA, untouched));
  ASSERT_TRUE(shardAccountsLookup(partial, idB, leaf));
  EXPECT_EQ(leaf.accountHash, accB->hash(0));
  // A pruned dictionary root also reads as not found rather than throwing.
  EXPECT_FALSE(shardAccountsLookup(prunedFor(*root), idA, untouched));

  EXPECT_EQ(errorOf([&] { shardAccountsLookup(nullptr, idA, leaf); }),
            "shardAccountsLookup: null cell on path");
  EXPECT_THROW(shardAccountsLookup(nullptr, idA, leaf), DeviceLayoutError);
  // A label longer than the key is a broken dictionary.
  const auto broken = Builder().bit(true).bit(false).uint(300, 9).build();
  EXPECT_EQ(errorOf([&] { shardAccountsLookup(broken, idA, leaf); }),
            "hml_long: length exceeds key width");
}

// ------------------------------------------------------------------ device data

struct DeviceLayout {
  // When false, the root's first bit is 0, which the reader refuses as a not-yet-run account.
  bool statePrefix = true;
  bool node = true;
  // When set, takes priority over node and writes tag 11 plus padding where the node address goes.
  bool nodeVar = false;
  // A one-cell schedule of nine 'a' bytes unless a test replaces it.
  std::shared_ptr<BocCell> schedule = snake(1, 9);
  std::vector<std::pair<Bytes32, uint8_t>> owners;  // at most two, written by hand
  // The 64-bit and 8-bit fields after the owners; without them the reader runs out of bits.
  bool trailer = true;
  bool pruneChild1 = false;
  bool pruneChild2 = false;
};

// A single owner is one leaf whose hml_long label covers all 256 key bits, followed by its 8-bit
// value.
std::shared_ptr<BocCell> ownersDict(const std::vector<std::pair<Bytes32, uint8_t>>& owners) {
  if (owners.size() == 1) {
    Builder b;
    label(b, owners[0].first, 0, 256, 256);
    return b.uint(owners[0].second, 8).build();
  }
  // Two keys that differ in bit 0 only: an empty root label, a fork, two 255-bit leaves.
  Builder l, r;
  label(l, owners[0].first, 1, 255, 255);
  label(r, owners[1].first, 1, 255, 255);
  return Builder()
      .uint(0b00, 2)
      .ref(l.uint(owners[0].second, 8).build())
      .ref(r.uint(owners[1].second, 8).build())
      .build();
}

std::shared_ptr<BocCell> deviceData(const DeviceLayout& layout) {
  Builder c2;
  // The inner cell is built first because each outer cell takes it as a ref.
  c2.ref(layout.schedule).bit(true).ref(leafCell(1, 1));
  if (layout.owners.empty()) {
    c2.bit(false);
  } else {
    c2.bit(true).ref(ownersDict(layout.owners));
  }
  if (layout.trailer) c2.uint(7, 64).uint(1, 8);
  auto child2 = c2.build();
  Builder c1;
  c1.address(0, filled(0xa1)).address(0, filled(0xa2));
  if (layout.nodeVar) {
    c1.uint(0b11, 2).uint(0, 40);
  } else if (layout.node) {
    c1.address(-1, filled(0x0d));
  } else {
    // Two zero bits, an absent address, take the place of the node address.
    c1.uint(0, 2);
  }
  c1.ref(leafCell(1, 2)).ref(leafCell(2, 2)).ref(leafCell(3, 2)).uint(12345, 32);
  // These three flags read back as lock true, stat false and events true in the test below.
  c1.bit(true).bit(false).bit(true);
  c1.ref(layout.pruneChild2 ? prunedFor(*child2) : child2);
  auto child1 = c1.build();
  Builder root;
  // The root holds the prefix bit, a 32-byte device key, two addresses and the ref to the first
  // inner cell.
  root.bit(layout.statePrefix)
      .bytes(filled(0x5e))
      .address(0, filled(0xb1))
      .address(0, filled(0xb2));
  root.ref(layout.pruneChild1 ? prunedFor(*child1) : child1);
  return root.build();
}

TEST(DeviceData, ReadsEveryField) {
  DeviceLayout layout;
  Bytes32 low = filled(0x01), high = filled(0x01);
  high[0] = 0x81;
  // high differs from low in bit 0 (0x81 against 0x01), so low takes the fork's left branch as
  // ownersDict requires.
  layout.owners = {{low, 3}, {high, 250}};
  const DeviceDataV2 d = parseDeviceDataCellV2(deviceData(layout));
  EXPECT_EQ(d.devicePublicKey, filled(0x5e));
  EXPECT_TRUE(d.lock);
  EXPECT_FALSE(d.stat);
  EXPECT_TRUE(d.events);
  EXPECT_TRUE(d.hasNode);
  EXPECT_EQ(d.nodeWorkchain, -1);
  EXPECT_EQ(d.nodeHash, filled(0x0d));
  EXPECT_EQ(d.cronSchedule, std::string(9, 'a'));
  // Owners are keyed by the lowercase hex of their 32-byte key.
  const std::map<std::string, uint8_t> owners{{toHex(low), 3}, {toHex(high), 250}};
  EXPECT_EQ(d.owners, owners);

  // A copy followed by a move: the moved-to object keeps both owners and the moved-from map is
  // empty.
  DeviceDataV2 moved = DeviceDataV2(d);
  DeviceDataV2 target = std::move(moved);
  EXPECT_EQ(target.owners.size(), 2u);
  EXPECT_TRUE(moved.owners.empty());  // NOLINT(bugprone-use-after-move): the move empties the map

  DeviceLayout noNode;
  noNode.node = false;
  // Without a node the hash stays all zero, and with no owners written the map is empty.
  const DeviceDataV2 n = parseDeviceDataCellV2(deviceData(noNode));
  EXPECT_FALSE(n.hasNode);
  EXPECT_EQ(n.nodeHash, Bytes32{});
  EXPECT_TRUE(n.owners.empty());
  DeviceLayout longSchedule;
  longSchedule.schedule = snake(20, 127);
  // A 20-cell schedule reads back as 16 cells, the same count as readSnakeString on its own.
  EXPECT_EQ(parseDeviceDataCellV2(deviceData(longSchedule)).cronSchedule.size(), 16u * 127);
}

TEST(DeviceData, Refusals) {
  // Builds a default layout with one field changed by the given function.
  const auto specWith = [](const std::function<void(DeviceLayout&)>& change) {
    DeviceLayout s;
    change(s);
    return deviceData(s);
  };
  struct Case {
    const char* name;
    std::shared_ptr<BocCell> cell;
    const char* text;
  };
  const auto good = deviceData(DeviceLayout{});
  // A pruned cell anywhere on the path, whether the data cell itself or either inner cell, gives
  // the same refusal. A pruned schedule is refused by the snake reader's own text.
  const Case cases[] = {
      {"null", nullptr, "device data cell: null"},
      {"not yet run", specWith([](DeviceLayout& s) { s.statePrefix = false; }),
       "device data cell: state prefix bit == 0 (not-yet-run account)"},
      {"pruned data cell", prunedFor(*good), "device data cell: pruned branch on path"},
      {"pruned first inner cell", specWith([](DeviceLayout& s) { s.pruneChild1 = true; }),
       "device data cell: pruned branch on path"},
      {"pruned second inner cell", specWith([](DeviceLayout& s) { s.pruneChild2 = true; }),
       "device data cell: pruned branch on path"},
      {"pruned schedule", specWith([](DeviceLayout& s) { s.schedule = prunedFor(*snake(1, 4)); }),
       "readSnakeString: pruned branch on path"},
      {"node as addr_var", specWith([](DeviceLayout& s) { s.nodeVar = true; }),
       "MsgAddressInt: expected addr_std (tag 10)"},
      {"trailing fields missing", specWith([](DeviceLayout& s) { s.trailer = false; }),
       "CellSlice::skipBits: out of bits"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { parseDeviceDataCellV2(c.cell); }), c.text) << c.name;
  // The pruned cells are refused with the layout error type, not read as settings.
  EXPECT_THROW(parseDeviceDataCellV2(prunedFor(*good)), DeviceLayoutError);
}

TEST(DeviceData, AllowlistBindsTheOneCodeHash) {
  // The allowlist has one entry and is the same object on every call.
  const auto& list = codeHashAllowlist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(&list, &codeHashAllowlist());
  EXPECT_EQ(toHex(list[0].codeHash),
            "e822c31e2865bd34b632145f966d0a603259aabf407fa184ac58f8414fe5c370");
  // The parser found for the listed hash reads the default layout's device key.
  const auto parser = findAllowlistedParser(list[0].codeHash);
  ASSERT_TRUE(parser.has_value());
  EXPECT_EQ((*parser)(deviceData(DeviceLayout{})).devicePublicKey, filled(0x5e));
  Bytes32 other = list[0].codeHash;
  // Flipping the lowest bit of the last byte is enough for no parser to be found.
  other[31] ^= 1;
  EXPECT_FALSE(findAllowlistedParser(other).has_value());
}

}  // namespace
