// TL block proofs: the reader's layout, every device bound at and past its limit, every prefix of
// a valid envelope refused, and the two writers' byte layouts.
#include "ton/chain/tl_proof.h"

#include <gtest/gtest.h>

#include <string>

#include "ton/boc/errors.h"
#include "ton/support/boc_test_util.h"
#include "ton/support/proof_builders.h"

namespace {

using namespace infrastructure::ton::boc;
using boctest::Bytes;
using boctest::errorOf;
using prooftest::appendBlockIdExt;
using prooftest::encodeTl;

// Runs one full envelope read and returns its error text through errorOf; the tests take "(no
// exception)" as the answer for input that reads without error.
std::string readError(const Bytes& bytes) {
  return errorOf([&] {
    TlReader r(bytes);
    r.readPartialBlockProof();
  });
}

// Masterchain id (workchain -1, shard with only the top bit set) whose root hash is all `fill` and
// file hash all `fill + 1`, so ids with different fills or seqnos compare unequal.
BlockIdExt blockId(uint32_t seqno, uint8_t fill) {
  BlockIdExt id;
  id.workchain = -1;
  id.shard = 0x8000000000000000ull;
  id.seqno = seqno;
  id.rootHash.fill(fill);
  id.fileHash.fill(static_cast<uint8_t>(fill + 1));
  return id;
}

// The head of an envelope: tag, Bool, two block ids, a step count.
Bytes head(uint32_t steps, bool complete = true) {
  // Layout in bytes: 4 tag, 4 Bool, 80 per block id (4 workchain, 8 shard, 4 seqno, two 32-byte
  // hashes) and 4 for the step count, 172 in all; no links follow the count.
  Bytes out;
  appendTlUint32(out, kTlPartialBlockProof);
  appendTlUint32(out, complete ? kTlBoolTrue : kTlBoolFalse);
  appendBlockIdExt(out, blockId(1, 0x10));
  appendBlockIdExt(out, blockId(2, 0x20));
  appendTlUint32(out, steps);
  return out;
}

BlockLink forwardLink(uint32_t kind) {
  BlockLink link;
  link.isForward = true;
  link.toKeyBlock = true;
  link.from = blockId(1, 0x10);
  link.to = blockId(2, 0x20);
  link.destProof = Bytes(5, 0xd5);
  link.configProof = Bytes(300, 0xc0);  // long form
  link.signatureSetKind = kind;
  link.validatorSetHash = 0x01020304;
  link.catchainSeqno = 0x0a0b0c0d;
  // The 63-byte signature fills its field exactly with its length byte (1 + 63 = 64), while the
  // 64-byte one needs three padding bytes (65 rounds up to 68).
  link.signatures.push_back({Bytes32{}, Bytes(64, 0x64)});
  link.signatures.push_back({Bytes32{1}, Bytes(63, 0x63)});
  // Only the simplex kind gets id, number and candidate; for the ordinary kind they keep their
  // defaults, and the read-back test compares them either way.
  if (kind == kSimplexSignatureSet) {
    link.simplexId.fill(0x5e);
    link.simplexNumber = 77;
    link.simplexCandidate = Bytes(90, 0xca);
  }
  return link;
}

// Three links in order (forward with an ordinary set, backward, forward with a simplex set), so
// one envelope covers every link and set kind.
PartialBlockProof twoLinkProof() {
  PartialBlockProof p;
  p.complete = true;
  p.from = blockId(1, 0x10);
  p.to = blockId(2, 0x20);
  p.steps.push_back(forwardLink(kOrdinarySignatureSet));
  // The backward link fills only destProof, proof and stateProof, with lengths 1, 2 and 3, so any
  // two swapped fields would show.
  BlockLink back;
  back.from = blockId(2, 0x20);
  back.to = blockId(1, 0x10);
  back.destProof = {1};
  back.proof = {2, 2};
  back.stateProof = {3, 3, 3};
  p.steps.push_back(back);
  p.steps.push_back(forwardLink(kSimplexSignatureSet));
  return p;
}

TEST(TlReader, IncompleteProofWithoutSteps) {
  const Bytes bytes = {
      0xc1, 0xd2, 0xd0, 0x8e,                          // liteServer.partialBlockProof
      0x37, 0x97, 0x79, 0xbc,                          // Bool false
      0xff, 0xff, 0xff, 0xff,                          // from.workchain -1
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // from.shard 0x8000000000000000
      0x2a, 0x00, 0x00, 0x00,                          // from.seqno 42
  };
  // The listed bytes stop after from.seqno; these 64 bytes of 0xab supply both hashes of `from`,
  // which is why rootHash[31] reads 0xab.
  Bytes all = bytes;
  all.resize(all.size() + 64, 0xab);  // from.rootHash, from.fileHash
  appendBlockIdExt(all, blockId(43, 0x20));
  appendTlUint32(all, 0);  // steps
  TlReader r(all);
  const PartialBlockProof p = r.readPartialBlockProof();
  EXPECT_FALSE(p.complete);
  EXPECT_EQ(p.from.workchain, -1);
  EXPECT_EQ(p.from.shard, 0x8000000000000000ull);
  EXPECT_EQ(p.from.seqno, 42u);
  EXPECT_EQ(p.from.rootHash[31], 0xab);
  EXPECT_EQ(p.to, blockId(43, 0x20));
  EXPECT_TRUE(p.steps.empty());
  // pos at the end shows the reader took exactly the envelope and nothing was left over.
  EXPECT_EQ(r.pos, all.size());
}

TEST(TlReader, LinksOfEveryKindReadBackFieldForField) {
  const PartialBlockProof written = twoLinkProof();
  const Bytes bytes = encodeTl(written);
  TlReader r(bytes);
  const PartialBlockProof p = r.readPartialBlockProof();
  ASSERT_EQ(p.steps.size(), 3u);
  // Only the forward links at 0 and 2 carry signature fields; the backward link at 1 is checked
  // after the loop.
  for (size_t k : {0u, 2u}) {
    const BlockLink& a = p.steps[k];
    const BlockLink& b = written.steps[k];
    EXPECT_TRUE(a.isForward);
    EXPECT_EQ(a.toKeyBlock, b.toKeyBlock);
    EXPECT_EQ(a.from, b.from);
    EXPECT_EQ(a.to, b.to);
    EXPECT_EQ(a.destProof, b.destProof);
    EXPECT_EQ(a.configProof, b.configProof);
    EXPECT_EQ(a.signatureSetKind, b.signatureSetKind);
    EXPECT_EQ(a.validatorSetHash, 0x01020304u);
    EXPECT_EQ(a.catchainSeqno, 0x0a0b0c0du);
    ASSERT_EQ(a.signatures.size(), 2u);
    EXPECT_EQ(a.signatures[1].nodeIdShort, b.signatures[1].nodeIdShort);
    EXPECT_EQ(a.signatures[1].signature, b.signatures[1].signature);
    EXPECT_EQ(a.simplexId, b.simplexId);
    EXPECT_EQ(a.simplexNumber, b.simplexNumber);
    EXPECT_EQ(a.simplexCandidate, b.simplexCandidate);
  }
  const BlockLink& back = p.steps[1];
  EXPECT_FALSE(back.isForward);
  // A backward link reads back as kNoSignatureSet because it holds no signature set.
  EXPECT_EQ(back.signatureSetKind, kNoSignatureSet);
  EXPECT_EQ(back.proof, Bytes({2, 2}));
  EXPECT_EQ(back.stateProof, Bytes({3, 3, 3}));
}

// The two set kinds write catchain seqno and validator-set hash in opposite orders.
TEST(TlReader, SimplexSetSwapsTheFirstTwoNumbers) {
  // Built by hand so the values 111 and 222 sit in known positions; each kind writes them in the
  // opposite order, and both reads must land them in the same fields.
  Bytes bytes;
  appendTlUint32(bytes, kTlSimplexSignatureSet);
  appendTlUint32(bytes, 111);  // catchain seqno
  appendTlUint32(bytes, 222);  // validator-set hash
  appendTlUint32(bytes, 0);
  bytes.resize(bytes.size() + 32, 0);  // id
  appendTlUint32(bytes, 5);            // number
  appendTlBytes(bytes, {});            // candidate
  BlockLink link;
  TlReader r(bytes);
  r.readSignatureSet(link);
  EXPECT_EQ(link.catchainSeqno, 111u);
  EXPECT_EQ(link.validatorSetHash, 222u);
  // pos at the end shows the simplex tail (32-byte id, number, empty candidate) is taken as part
  // of the set.
  EXPECT_EQ(r.pos, bytes.size());

  Bytes ordinary;
  appendTlUint32(ordinary, kTlSignatureSet);
  appendTlUint32(ordinary, 222);  // validator-set hash
  appendTlUint32(ordinary, 111);  // catchain seqno
  appendTlUint32(ordinary, 0);
  BlockLink other;
  TlReader o(ordinary);
  o.readSignatureSet(other);
  EXPECT_EQ(other.catchainSeqno, 111u);
  EXPECT_EQ(other.validatorSetHash, 222u);
}

TEST(TlReader, BytesFieldForms) {
  struct Case {
    const char* name;
    Bytes input;
    size_t length;    // bytes returned
    size_t consumed;  // position after the field
  };
  // Short form: length byte 253, the data, then padding, since 1 + 253 = 254 rounds up to 256.
  Bytes short253{253};
  short253.resize(1 + 253 + 2, 0x77);
  // Long form: 254, then a three-byte little-endian length, here 16; 4 + 16 = 20 is already a
  // multiple of 4, so no padding follows.
  Bytes long16{254, 0x10, 0x00, 0x00};
  long16.resize(20, 0x66);
  // 4 + 3 = 7 bytes, and one padding byte brings the position to 8.
  Bytes longBelow254{254, 0x03, 0x00, 0x00, 1, 2, 3, 0};  // accepted though it could be short
  const Case cases[] = {
      {"empty", {0, 0, 0, 0}, 0, 4},
      {"short 253", short253, 253, 256},
      {"long 16 skips to a multiple of 4 from the field's start", long16, 16, 20},
      {"long form below 254", longBelow254, 3, 8},
      {"non-zero padding", {2, 9, 9, 0xee}, 2, 4},
  };
  // In the "non-zero padding" case 1 + 2 = 3, so 0xee is the single padding byte and is skipped
  // whatever its value.
  for (const auto& c : cases) {
    TlReader r(c.input);
    EXPECT_EQ(r.readBytes().size(), c.length) << c.name;
    EXPECT_EQ(r.pos, c.consumed) << c.name;
  }
  // The largest field the device reads: 1 MiB in the long form.
  Bytes mib{254, 0x00, 0x00, 0x10};
  // Length bytes 0x00, 0x00, 0x10 read little-endian give 0x100000, exactly the 1 MiB bound, so
  // this is the largest field accepted.
  mib.resize(4 + 0x100000, 0x11);
  TlReader r(mib);
  EXPECT_EQ(r.readBytes().size(), 0x100000u);
}

TEST(TlReader, EveryBoundAndTagIsRefused) {
  // A head with the given step count followed by raw bytes; the steps need not be complete, since
  // the count or the first tag is what fails.
  auto withSteps = [](uint32_t count, const Bytes& rest) {
    Bytes b = head(count);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  // Keeps only the first link (forward, ordinary set), lets the case alter it and encodes the
  // result, so a single bound is broken in an otherwise valid envelope.
  auto linkWithSignatures = [](const std::function<void(BlockLink&)>& edit) {
    PartialBlockProof p = twoLinkProof();
    p.steps.resize(1);
    edit(p.steps[0]);
    return encodeTl(p);
  };
  // Pads a four-byte prefix with 64 zeros so the error comes from the tag and not from running out
  // of input.
  auto field = [](const Bytes& prefix) {
    Bytes b = prefix;
    b.resize(b.size() + 64, 0);
    return b;
  };
  Bytes badBool = head(0);
  // Byte 4 is the low byte of the Bool tag, which appendTlUint32 writes little-endian; flipping
  // its lowest bit gives a tag that must be refused as a Bool.
  badBool[4] ^= 1;
  Bytes trailing = head(0);
  trailing.push_back(0);
  Bytes badLink = withSteps(1, {});
  appendTlUint32(badLink, 0x12345678);
  Bytes badSet = encodeTl(twoLinkProof());
  // The first link's signature set tag follows its config proof (300 bytes: 4 + 300).
  const size_t setAt = 4 + 4 + 80 + 80 + 4 + 4 + 4 + 80 + 80 + 8 + 304;
  // 172 bytes of head, then 4 link tag, 4 Bool, two 80-byte ids, 8 for the 5-byte destProof (1 + 5
  // + 2 padding) and 304 for the config proof; the assert guards this sum before the tag byte is
  // zeroed.
  ASSERT_EQ(badSet[setAt], 0xe6);
  badSet[setAt] = 0;
  Bytes tooLong = withSteps(1, {});
  appendTlUint32(tooLong, kTlBlockLinkBack);
  appendTlUint32(tooLong, kTlBoolFalse);
  appendBlockIdExt(tooLong, blockId(1, 1));
  appendBlockIdExt(tooLong, blockId(2, 2));
  // longHead ends where the backward link's first bytes field starts, so the next byte appended is
  // that field's length prefix.
  const Bytes longHead = tooLong;
  // 0x01, 0x00, 0x10 little-endian is 0x100001, one past the 1 MiB bound; with no data after it,
  // getting the bound error rather than truncation shows the length is checked before the data is
  // read.
  tooLong.insert(tooLong.end(), {254, 0x01, 0x00, 0x10});  // 0x100001, no data follows
  Bytes ffPrefix = longHead;
  ffPrefix.push_back(255);

  const struct {
    const char* name;
    Bytes input;
    const char* error;
  } cases[] = {
      {"empty input", {}, "truncated TL input"},
      {"wrong tag", field({1, 2, 3, 4}), "not a liteServer.partialBlockProof (bad tag)"},
      {"Bool neither tag", badBool, "invalid TL Bool tag"},
      {"257 steps, checked before any link is read", withSteps(257, {}),
       "TL vector steps exceeds device bound"},
      {"0xffffffff steps compared unsigned", withSteps(0xffffffff, {}),
       "TL vector steps exceeds device bound"},
      {"unknown link tag", badLink, "unknown BlockLink constructor tag"},
      {"unknown signature set tag", badSet, "unknown signatureSet constructor tag"},
      {"4097 signatures", linkWithSignatures([](BlockLink& l) { l.signatures.resize(4097); }),
       "TL vector signatures exceeds device bound"},
      {"signature of 129 bytes",
       linkWithSignatures([](BlockLink& l) { l.signatures[0].signature.resize(129); }),
       "signature bytes too long"},
      {"simplex candidate of 4097 bytes", linkWithSignatures([](BlockLink& l) {
         l.signatureSetKind = kSimplexSignatureSet;
         l.simplexCandidate.resize(4097);
       }),
       "simplex candidate bytes exceed device bound"},
      {"bytes field over 1 MiB, refused before its data", tooLong,
       "TL bytes field exceeds device bound"},
      {"bytes field with 0xff prefix", ffPrefix, "TL bytes: 0xFF length prefix unsupported"},
      {"one byte after the last link", trailing, "trailing bytes after partialBlockProof"},
  };
  // Each case must give its own message; a different message means another check ran first.
  for (const auto& c : cases) EXPECT_EQ(readError(c.input), c.error) << c.name;
}

TEST(TlReader, BoundsAreInclusive) {
  PartialBlockProof p;
  p.complete = true;
  BlockLink back;  // the smallest link
  // 256 steps is the step bound itself and must read without error.
  p.steps.assign(256, back);
  EXPECT_EQ(readError(encodeTl(p)), "(no exception)");

  PartialBlockProof q = twoLinkProof();
  q.steps.resize(1);
  // 4096 signatures of 128 bytes each and a 4096-byte candidate, every bound met exactly in a
  // single link.
  q.steps[0].signatures.assign(4096, BlockSignature{Bytes32{}, Bytes(128, 1)});
  q.steps[0].signatureSetKind = kSimplexSignatureSet;
  q.steps[0].simplexCandidate.assign(4096, 2);
  const Bytes bytes = encodeTl(q);
  TlReader r(bytes);
  const PartialBlockProof read = r.readPartialBlockProof();
  EXPECT_EQ(read.steps[0].signatures.size(), 4096u);
  EXPECT_EQ(read.steps[0].signatures[4095].signature.size(), 128u);
  EXPECT_EQ(read.steps[0].simplexCandidate.size(), 4096u);
}

TEST(TlReader, EveryPrefixOfAValidEnvelopeIsTruncated) {
  const Bytes bytes = encodeTl(twoLinkProof());
  ASSERT_EQ(readError(bytes), "(no exception)");
  // Every cut from 0 bytes to one short of the whole must report truncation and nothing else, so
  // no shorter prefix parses as a complete envelope.
  for (size_t n = 0; n < bytes.size(); ++n) {
    const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    ASSERT_EQ(readError(prefix), "truncated TL input") << "prefix of " << n << " bytes";
  }
}

TEST(TlWriter, BytesFieldLayouts) {
  struct Case {
    size_t n;
    Bytes header;
    size_t padding;
  };
  // 254 no longer fits the short form, so it takes a 4-byte header: 4 + 254 = 258 pads 2 to 260;
  // for 0x10203 the header holds the length little-endian and 4 + 66051 = 66055 pads 1.
  const Case cases[] = {
      {0, {0x00}, 3},
      {3, {0x03}, 0},
      {44, {0x2c}, 3},
      {253, {0xfd}, 2},
      {254, {0xfe, 0xfe, 0x00, 0x00}, 2},
      {0x10203, {0xfe, 0x03, 0x02, 0x01}, 1},
  };
  for (const auto& c : cases) {
    const Bytes data(c.n, 0x5a);
    Bytes out{0x99};  // appended after what is there
    appendTlBytes(out, data);
    Bytes expected{0x99};
    expected.insert(expected.end(), c.header.begin(), c.header.end());
    expected.insert(expected.end(), data.begin(), data.end());
    expected.resize(expected.size() + c.padding, 0);
    EXPECT_EQ(out, expected) << c.n;
    // Reading starts past the 0x99 byte, so padding counts from the field's own start, as the
    // layouts assume: for 44 bytes, 1 + 44 = 45 rounds up to 48.
    TlReader r(out.data() + 1, out.size() - 1);
    EXPECT_EQ(r.readBytes(), data) << c.n;
  }
  Bytes le;
  appendTlUint32(le, 0xc50b6e70);
  // appendTlUint32 writes the least significant byte first.
  EXPECT_EQ(le, Bytes({0x70, 0x6e, 0x0b, 0xc5}));
}

TEST(TlWriter, LengthsTheLongFormCannotHoldAreRefused) {
  Bytes out;
  const Bytes tooLong(size_t{1} << 24, 0);
  EXPECT_EQ(errorOf([&] { appendTlBytes(out, tooLong); }),
            "appendTlBytes: length exceeds 2^24 - 1");
  EXPECT_TRUE(out.empty()) << "nothing written for a refused field";
  const Bytes longest((size_t{1} << 24) - 1, 0);
  // The same `out` is reused, so the size check below also shows the refused call left nothing
  // behind.
  appendTlBytes(out, longest);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes({0xfe, 0xff, 0xff, 0xff}));
  // 4 + (2^24 - 1) = 2^24 + 3, one short of a multiple of 4, hence one padding byte.
  EXPECT_EQ(out.size(), 4 + longest.size() + 1);
}

}  // namespace
