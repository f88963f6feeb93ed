// The signed block chain: the real testnet key-block chain with its validators' signatures and
// each way of breaking it, then synthetic chains for what real data cannot show (the weight rule at
// its edges, weights near 2^64, simplex signature sets, the window rule, configuration faults).
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "ton/boc/boc_parser.h"
#include "ton/boc/errors.h"
#include "ton/chain/validator_set.h"
#include "ton/records/block_records.h"
#include "ton/support/boc_test_util.h"
#include "ton/support/chain_fixtures.h"

namespace {

using namespace infrastructure::ton::boc;
using namespace prooftest;
using boctest::chainFixture;
using boctest::chainJson;
using boctest::errorOf;
using boctest::toHex;

// Joins the code and the detail into one string, so a test checks both at once; a passing check,
// with code 0 and an empty detail, reads "0 ".
std::string described(const ChainCheckResult& r) { return std::to_string(r.code) + " " + r.detail; }

// ------------------------------------------------------------------ the real testnet chain

TEST(RealSignedChain, KeyBlockSetsAgreeWithTheChain) {
  // The expected values are read from JSON for each of the real blocks and compared field by field
  // with the set parsed from that block's configuration.
  const auto expected = chainJson("testnet/rsquad/expected.json")["blocks"];
  for (const char* name : {"1_keyblock", "2_keyblock_36", "3_keyblock"}) {
    SCOPED_TRACE(name);
    const ValidatorSet set = rsquadSet(name);
    const auto& p = expected[name]["param34"];
    EXPECT_EQ(set.utimeSince, p["utimeSince"]);
    EXPECT_EQ(set.utimeUntil, p["utimeUntil"]);
    EXPECT_EQ(set.total, p["total"]);
    EXPECT_EQ(set.main, p["main"]);
    EXPECT_EQ(set.validators.size(), p["count"].get<size_t>());
    EXPECT_EQ(std::to_string(set.totalWeight), p["totalWeight"]);
    uint64_t mainWeight = 0;
    // Sums only the first `main` validators, which is the weight the signature check counts. The
    // sum is compared with the JSON value as decimal text, as totalWeight is above.
    for (size_t k = 0; k < set.main; ++k) mainWeight += set.validators[k].weight;
    EXPECT_EQ(std::to_string(mainWeight), p["mainWeight"]);
  }
}

TEST(RealSignedChain, DestinationBlockInfoAgreesWithTheChain) {
  const auto expected = chainJson("testnet/rsquad/expected.json")["blocks"];
  for (const char* name : {"1_keyblock", "2_keyblock_36", "3_keyblock", "3_check_block"}) {
    SCOPED_TRACE(name);
    // The destination proof's merkle structure is checked against the block id's root hash before
    // any field is read from it, so the BlockInfo below comes from a bound proof.
    const auto root = parseBoc(rsquadDestProof(name)).singleRoot();
    EXPECT_EQ(checkMerkleProof(*root, rsquadId(name).rootHash), kMerkleOk);
    // refs[0] of the merkle proof root is the proven block cell that readBlockInfo reads.
    const BlockInfoFields info = readBlockInfo(root->refs[0]);
    const auto& e = expected[name];
    EXPECT_FALSE(info.notMaster);
    EXPECT_EQ(info.workchain, -1);
    // Only the top bit is set here, so, by the tag and prefix rule traced in the shard test below,
    // the prefix is empty and this one shard covers the whole masterchain.
    EXPECT_EQ(info.shard, 0x8000000000000000ull);
    EXPECT_EQ(info.seqno, e["seqno"]);
    EXPECT_EQ(info.keyBlock, e["keyBlock"]);
    EXPECT_EQ(info.genUtime, e["genUtime"]);
    EXPECT_EQ(info.genCatchainSeqno, e["genCatchainSeqno"]);
    EXPECT_EQ(info.genValidatorListHashShort, e["genValidatorListHashShort"]);
  }
}

// Two consecutive key blocks carry one and the same set, then a new set starts where it ends.
TEST(RealSignedChain, VerifiesFromThePinnedKeyBlock) {
  const RsquadChain c = rsquadChain();
  // Verifies the real chain from the pinned anchor to the target; success means code kChainOk and
  // an empty detail.
  const ChainCheckResult r = verifyBlockChain(c.proof, c.anchor, c.target);
  EXPECT_EQ(r.code, kChainOk) << r.detail;
  EXPECT_EQ(r.detail, "");
  // Through the TL bytes a node sends.
  const Bytes tl = encodeTl(c.proof);
  TlReader reader(tl);
  EXPECT_EQ(described(verifyBlockChain(reader.readPartialBlockProof(), c.anchor, c.target)), "0 ");
}

// Each case takes a fresh copy of the good chain, breaks exactly one thing, and expects a given
// code and a detail that starts with the given prefix.
TEST(RealSignedChain, EachBrokenVariantHasItsCode) {
  const RsquadChain good = rsquadChain();
  struct Case {
    const char* name;
    std::function<void(RsquadChain&)> breakIt;
    int32_t code;
    std::string detail;  // prefix
  };
  // Only the prefix is fixed, because the signed and total weights that follow depend on which
  // signature was broken.
  const std::string weight = "step 0: signed committee weight ";
  // Every case expects a nonzero code, so each breakage must be caught by some check rather than
  // slip through as a valid chain.
  const Case cases[] = {
      {"a signature dropped", [](RsquadChain& c) { c.proof.steps[0].signatures.pop_back(); },
       kChainWeight, weight},
      {"a signature with one bit flipped",
       [](RsquadChain& c) { c.proof.steps[0].signatures[0].signature[10] ^= 0x04; }, kChainWeight,
       weight},
      {"a signature cut to 63 bytes",
       [](RsquadChain& c) { c.proof.steps[0].signatures[3].signature.pop_back(); }, kChainWeight,
       weight},
      {"signatures of another block",
       [](RsquadChain& c) { c.proof.steps[2].signatures = rsquadSignatures("2_check_block"); },
       kChainWeight, "step 2: signed committee weight 0 of "},
      {"a link that skips a block",
       [](RsquadChain& c) { c.proof.steps.erase(c.proof.steps.begin() + 1); }, kChainGap,
       "step 1 from != previous to"},
      {"the configuration proof of another block",
       [](RsquadChain& c) {
         // A real proof of a different block: it parses, but its virtual root hash is not the
         // link's from-block root, so it is refused as unbound rather than as invalid.
         c.proof.steps[0].configProof = chainFixture("testnet/rsquad/3_keyblock_pruned.boc");
       },
       kChainConfigUnbound, "step 0: config_proof virtual root != link.from.rootHash"},
      {"a configuration proof that is not a proof",
       [](RsquadChain& c) {
         // A plain block BOC in place of a merkle proof cannot be opened as a configuration proof,
         // so the step fails with the invalid-configuration code.
         c.proof.steps[1].configProof = chainFixture("testnet/rsquad/2_keyblock_36.boc");
       },
       kChainConfigInvalid, "step 1: config_proof invalid"},
      {"an incomplete proof", [](RsquadChain& c) { c.proof.complete = false; }, kChainIncomplete,
       ""},
      {"a back link",
       [](RsquadChain& c) {
         // The step is marked as a back link with no signature set; the expected code is the
         // back-link one, so the direction of the link is what is refused here.
         c.proof.steps[2].isForward = false;
         c.proof.steps[2].signatureSetKind = kNoSignatureSet;
       },
       kChainBackLink, "step 2 is a blockLinkBack"},
      {"a forged destination seqno",
       [](RsquadChain& c) {
         // proof.to and the target are moved along with the step, so the end-of-chain checks still
         // agree; only the destination proof's real seq_no disagrees, and that is the error
         // reported.
         c.proof.steps[2].to.seqno += 1;
         c.proof.to = c.target = c.proof.steps[2].to;
       },
       kChainGap, "step 2 dest_proof: BlockInfo seq_no != link.to.seqno"},
      {"the destination proof of another block",
       [](RsquadChain& c) { c.proof.steps[1].destProof = rsquadDestProof("2_check_block"); },
       kChainGap, "step 1 dest_proof: not a merkle proof whose virtual root is link.to.root_hash"},
      {"a destination claimed not to be a key block",
       [](RsquadChain& c) { c.proof.steps[1].toKeyBlock = false; }, kChainGap,
       "step 1 dest_proof: BlockInfo key_block != link.to_key_block"},
      {"another catchain claimed by the signatures",
       [](RsquadChain& c) { c.proof.steps[0].catchainSeqno += 1; }, kChainGap,
       "step 0 dest_proof: BlockInfo gen_catchain_seqno"},
      {"another validator list claimed by the signatures",
       [](RsquadChain& c) { c.proof.steps[0].validatorSetHash ^= 1; }, kChainGap,
       "step 0 dest_proof: BlockInfo gen_validator_list_hash_short"},
      {"a pinned set the first link does not prove",
       [](RsquadChain& c) { c.anchor.validatorSet = rsquadSet("3_keyblock"); },
       kChainAnchorSetMismatch, "step 0: config_proof-derived set != pinned checkpoint set"},
      {"a pinned set with one weight changed",
       [](RsquadChain& c) { c.anchor.validatorSet.validators[5].weight += 1; },
       kChainAnchorSetMismatch, "step 0"},
      {"a chain from another block than the pinned one",
       [](RsquadChain& c) { c.anchor.seqno -= 1; }, kChainFromNotPinned,
       "proof.from != pinned checkpoint (all 5 fields must match)"},
      {"a chain to another block than the target",
       [](RsquadChain& c) { c.target = rsquadId("3_keyblock"); }, kChainToNotTarget,
       "proof.to != master_block_id"},
      {"a chain that stops short of proof.to", [](RsquadChain& c) { c.proof.steps.pop_back(); },
       kChainGap, "chain does not terminate at proof.to"},
      {"no pinned validator set", [](RsquadChain& c) { c.anchor.validatorSet = {}; },
       kChainNoAnchor, "device has no pinned checkpoint/validator set (fresh firmware)"},
  };
  // Each case sees the same untouched starting chain because the copy below is taken inside the
  // loop.
  for (const auto& c : cases) {
    RsquadChain chain = good;
    c.breakIt(chain);
    const ChainCheckResult r = verifyBlockChain(chain.proof, chain.anchor, chain.target);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.detail;
    // rfind with position 0 returns 0 only when the detail begins with the expected prefix; an
    // empty prefix, as in the incomplete case, matches any detail.
    EXPECT_EQ(r.detail.rfind(c.detail, 0), 0u) << c.name << ": " << r.detail;
  }
}

// ------------------------------------------------------------------ synthetic chains

SetPlan setOf(std::vector<Validator> validators, uint32_t since = 1000, uint32_t until = 2000) {
  // Builds a set plan with a default window of 1000 to 2000, the window that the window-chaining
  // test makes later sets follow on from.
  SetPlan s;
  s.validators = std::move(validators);
  s.utimeSince = since;
  s.utimeUntil = until;
  return s;
}

// One link between two key blocks that carry the same set, plus an anchor pinned at the first
// block.
struct OneLink {
  KeyBlock from;
  KeyBlock to;
  TrustAnchor anchor;
};

OneLink oneLink(const SetPlan& set) {
  // The from block is seqno 100 and the to block is seqno 101 with a third argument of 8, which
  // the window test passes as the catchain seqno.
  OneLink l{keyBlock(100, set), keyBlock(101, set, 8), {}};
  l.anchor = anchorAt(l.from);
  return l;
}

ChainCheckResult runLink(const OneLink& l, const BlockLink& link) {
  // Wraps one link into a complete proof from l.from to l.to and verifies it against the pinned
  // anchor with l.to as the target.
  return verifyBlockChain(chainOf(l.from, {link}, l.to.id), l.anchor, l.to.id);
}

TEST(SignedChain, ProofWithoutLinksFromThePinnedBlock) {
  const OneLink l = oneLink(setOf({makeValidator(1, 10)}));
  // With no links, a proof from the pinned block to itself is accepted: the chain already ends
  // where it starts.
  const PartialBlockProof p = chainOf(l.from, {}, l.from.id);
  EXPECT_EQ(described(verifyBlockChain(p, l.anchor, l.from.id)), "0 ");
  // The order of the first checks: no set before anything, then completeness before the target.
  PartialBlockProof incomplete = chainOf(l.from, {}, l.to.id);
  incomplete.complete = false;
  EXPECT_EQ(verifyBlockChain(incomplete, l.anchor, l.from.id).code, kChainIncomplete);
  // With an empty anchor, the missing pinned set is reported even ahead of the incompleteness.
  EXPECT_EQ(verifyBlockChain(incomplete, TrustAnchor{}, l.from.id).code, kChainNoAnchor);
}

// Weights 200, 99 and 1: 200 of 300 is exactly two thirds and refused, 201 passes.
TEST(SignedChain, MoreThanTwoThirdsOfTheWeightMustSign) {
  const Validator a = makeValidator(1, 200), b = makeValidator(2, 99), c = makeValidator(3, 1);
  const OneLink l = oneLink(setOf({a, b, c}));
  // The threshold is strict: 3 × 200 = 600 is not above 2 × 300 = 600, so exactly two thirds
  // fails, while a and c give 3 × 201 = 603 > 600.
  EXPECT_EQ(described(runLink(l, signedLink(l.from, l.to, {a}))),
            "12 step 0: signed committee weight 200 of 300");
  EXPECT_EQ(described(runLink(l, signedLink(l.from, l.to, {a, c}))), "0 ");
  EXPECT_EQ(described(runLink(l, signedLink(l.from, l.to, {}))),
            "12 step 0: signed committee weight 0 of 300");
}

TEST(SignedChain, AllWeightsZeroIsRefused) {
  const Validator a = makeValidator(1, 0), b = makeValidator(2, 0);
  const OneLink l = oneLink(setOf({a, b}));
  // With every weight zero, 0 of 0 is refused, since 3 × 0 is not above 2 × 0.
  EXPECT_EQ(described(runLink(l, signedLink(l.from, l.to, {a, b}))),
            "12 step 0: signed committee weight 0 of 0");
}

// Three weights of (2^64 - 1) / 3: 3 x signed and 2 x total overflow 64 bits.
TEST(SignedChain, WeightsNearTwoToTheSixtyFour) {
  // max / 3 = 6148914691236517205 divides exactly, so three of them sum to 2^64 − 1. Two signers
  // give 12297829382473034410, and 3 × that equals 2 × total; both products need more than 64
  // bits, and the equal case must still be refused.
  const uint64_t w = std::numeric_limits<uint64_t>::max() / 3;
  const Validator a = makeValidator(1, w), b = makeValidator(2, w), c = makeValidator(3, w);
  const OneLink l = oneLink(setOf({a, b, c}));
  EXPECT_EQ(l.anchor.validatorSet.totalWeight, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(described(runLink(l, signedLink(l.from, l.to, {a, b}))),
            "12 step 0: signed committee weight 12297829382473034410 of 18446744073709551615");
  // All three signers give 3 × total > 2 × total, which passes only if the comparison does not
  // wrap.
  EXPECT_EQ(described(runLink(l, signedLink(l.from, l.to, {a, b, c}))), "0 ");
}

TEST(SignedChain, SetsWhoseWeightsExceedSixtyFourBitsAreRefused) {
  // w is 2^63, so two weights sum to 2^64, which wraps to 0 in 64 bits; the parser must see this
  // overflow rather than accept a declared total of 0.
  const uint64_t w = std::numeric_limits<uint64_t>::max() / 2 + 1;
  const SetPlan plan = setOf({makeValidator(1, w), makeValidator(2, w)});
  const auto param = param34Cell(plan);  // declared weight wraps to 0
  EXPECT_EQ(errorOf([&] { parseValidatorSetValue(CellSlice(param), kMaxValidators); }),
            "config param 34: total weight exceeds 64 bits");
  // The same overflow must be caught in the inline form with tag 0x11 as well as in the default
  // form.
  SetPlan inline11 = plan;
  inline11.tag = 0x11;
  const auto param11 = param34Cell(inline11);
  EXPECT_EQ(errorOf([&] { parseValidatorSetValue(CellSlice(param11), kMaxValidators); }),
            "config param 34: total weight exceeds 64 bits");
  const KeyBlock block = keyBlock(100, plan);
  BlockLink link;
  link.from = block.id;
  link.configProof = configProofOf(block.cell);
  ValidatorSet out;
  // On a link, the parser's overflow error comes out as the invalid-configuration code.
  EXPECT_EQ(deriveLinkValidatorSet(link, out), kChainConfigInvalid);
}

// Only the first `main` validators count, for the signed weight and for the total alike.
TEST(SignedChain, OnlyMainValidatorsCount) {
  const Validator a = makeValidator(1, 10), b = makeValidator(2, 10), c = makeValidator(3, 1000);
  SetPlan plan = setOf({a, b, c});
  // With main = 2, validator c and its weight 1000 are left out. a and c sign 10 of a main total
  // of 20, and 3 × 10 = 30 is not above 40; a and b sign 20 of 20 and pass.
  plan.main = 2;
  const OneLink l = oneLink(plan);
  EXPECT_EQ(described(runLink(l, signedLink(l.from, l.to, {a, c}))),
            "12 step 0: signed committee weight 10 of 20");
  EXPECT_EQ(described(runLink(l, signedLink(l.from, l.to, {a, b}))), "0 ");
}

// A validator counts with its first 64-byte signature, and only if that one verifies.
TEST(SignedChain, FirstUsableSignatureOfEachValidatorDecides) {
  const Validator a = makeValidator(1, 10), b = makeValidator(2, 10), c = makeValidator(3, 10);
  const OneLink l = oneLink(setOf({a, b, c}));
  BlockLink shortFirst = signedLink(l.from, l.to, {a, b, c});
  BlockSignature cut = shortFirst.signatures[2];
  cut.signature.pop_back();
  // A 63-byte copy of c's signature is placed first. It is not usable, so c's real signature that
  // follows still counts and all 30 sign.
  shortFirst.signatures.insert(shortFirst.signatures.begin(), cut);
  EXPECT_EQ(described(runLink(l, shortFirst)), "0 ");

  BlockLink badFirst = signedLink(l.from, l.to, {a, b, c});
  BlockSignature bad = badFirst.signatures[2];
  bad.signature[0] ^= 1;
  // A flipped 64-byte signature placed first decides c, and c's valid signature later in the list
  // is ignored, leaving 20 of 30.
  badFirst.signatures.insert(badFirst.signatures.begin(), bad);
  EXPECT_EQ(described(runLink(l, badFirst)), "12 step 0: signed committee weight 20 of 30");

  // Three signatures from a alone count once, for 10 of 30.
  BlockLink twice = signedLink(l.from, l.to, {a, a, a});
  EXPECT_EQ(described(runLink(l, twice)), "12 step 0: signed committee weight 10 of 30");
}

TEST(SignedChain, SimplexSignatureSets) {
  const Validator a = makeValidator(1, 10), b = makeValidator(2, 10), c = makeValidator(3, 10);
  const OneLink l = oneLink(setOf({a, b, c}));
  EXPECT_EQ(described(runLink(l, simplexLink(l.from, l.to, {a, b, c}))), "0 ");
  EXPECT_EQ(described(runLink(l, simplexLink(l.from, l.to, {a, b}))),
            "12 step 0: signed committee weight 20 of 30");
  // Signatures over the ordinary payload do not count for a simplex set.
  BlockLink ordinarySigs = simplexLink(l.from, l.to, {});
  // Signatures made over the ordinary payload do not verify against the simplex payload, so none
  // count.
  ordinarySigs.signatures = signedLink(l.from, l.to, {a, b, c}).signatures;
  EXPECT_EQ(runLink(l, ordinarySigs).code, kChainWeight);

  const std::string refused = "10 step 0: simplex candidate block-id != link.to";
  BlockLink cut = simplexLink(l.from, l.to, {a, b, c});
  // An 83-byte candidate, a flipped first byte and a candidate naming the from block all fail to
  // yield link.to's block id, so all three give code 10 with the same detail.
  cut.simplexCandidate.resize(83);
  EXPECT_EQ(described(runLink(l, cut)), refused);
  BlockLink tag = simplexLink(l.from, l.to, {a, b, c});
  tag.simplexCandidate[0] ^= 1;
  EXPECT_EQ(described(runLink(l, tag)), refused);
  BlockLink other = simplexLink(l.from, l.to, {a, b, c});
  other.simplexCandidate = simplexCandidateFor(l.from.id);
  EXPECT_EQ(described(runLink(l, other)), refused);

  BlockLink none = signedLink(l.from, l.to, {a, b, c});
  // A forward link must carry some signature set; marking it as having none gives code 9 before
  // any signature is checked.
  none.signatureSetKind = kNoSignatureSet;
  EXPECT_EQ(described(runLink(l, none)), "9 step 0: forward link has no signature set");
}

TEST(SignedChain, SimplexPayloadLayout) {
  Bytes32 id;
  id.fill(0xab);
  const std::vector<uint8_t> candidate = {1, 2, 3};
  // The payload is 84 bytes: 4 fixed bytes, the 32-byte id, a length byte of 0x2c (44), 12 bytes,
  // the 32-byte SHA-256 of the candidate, then 3 zero bytes.
  const auto p = buildSimplexSigningPayload(id, 0x01020304, candidate);
  ASSERT_EQ(p.size(), 84u);
  EXPECT_EQ(toHex(Bytes(p.begin(), p.begin() + 4)), "f83de3a8");
  EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 36), Bytes(32, 0xab));
  EXPECT_EQ(p[36], 0x2c);  // 44 bytes follow
  // The last four of these 12 bytes are 0x01020304 stored little-endian.
  EXPECT_EQ(toHex(Bytes(p.begin() + 37, p.begin() + 49)), "05e1a7403fcd91b604030201");
  // SHA-256 of 01 02 03, computed with sha256sum.
  EXPECT_EQ(toHex(Bytes(p.begin() + 49, p.begin() + 81)),
            "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81");
  EXPECT_EQ(Bytes(p.begin() + 81, p.end()), Bytes(3, 0));

  BlockIdExt parsed;
  BlockIdExt want;
  want.workchain = -1;
  want.shard = 0x8000000000000000ull;
  want.seqno = 77;
  want.rootHash.fill(1);
  want.fileHash.fill(2);
  // A candidate of 84 bytes gives back the block id it was built from; an 83-byte one is refused
  // rather than read in part.
  EXPECT_TRUE(simplexCandidateBlockId(simplexCandidateFor(want, 84), parsed));
  EXPECT_EQ(parsed, want);
  EXPECT_FALSE(simplexCandidateBlockId(simplexCandidateFor(want, 83), parsed));
}

// Link 1's set must be link 0's again or start where it ended; the catchain may not go back.
TEST(SignedChain, ValidatorSetWindowsChain) {
  const Validator a = makeValidator(1, 10), b = makeValidator(2, 10);
  const SetPlan first = setOf({a}, 1000, 2000);
  // k0 and k1 share the first set; k1 is at catchain 6, k0 at 5.
  const KeyBlock k0 = keyBlock(100, first, 5);
  const KeyBlock k1 = keyBlock(110, first, 6);
  const TrustAnchor anchor = anchorAt(k0);
  struct Case {
    const char* name;
    SetPlan next;
    uint32_t catchain;
    std::string result;
  };
  // Each case changes only the set carried by mid and the catchain of k2, so every failure is
  // reported at step 2, where the new set takes over.
  const Case cases[] = {
      {"the same set again", first, 7, "0 "},
      {"a set that starts where the last ends", setOf({b}, 2000, 3000), 7, "0 "},
      {"a set that leaves a gap", setOf({b}, 2001, 3000), 7,
       "11 step 2: validator-set window does not chain (prev.until != this.since)"},
      {"the same keys with another window", setOf({a}, 1500, 2500), 7,
       "11 step 2: validator-set window does not chain (prev.until != this.since)"},
      {"a catchain that goes back", setOf({b}, 2000, 3000), 5,
       "11 step 2: catchain seqno went backwards"},
  };
  for (const auto& c : cases) {
    // mid carries `next`; link 2 (mid -> k2) is signed by it.
    const KeyBlock mid = keyBlock(115, c.next, 6);
    const KeyBlock k2 = keyBlock(120, c.next, c.catchain);
    // Link 2 is signed by the first validator of `next`, which for the same-set case is a itself.
    const std::vector<BlockLink> chain = {signedLink(k0, k1, {a}), signedLink(k1, mid, {a}),
                                          signedLink(mid, k2, {c.next.validators[0]})};
    EXPECT_EQ(described(verifyBlockChain(chainOf(k0, chain, k2.id), anchor, k2.id)), c.result)
        << c.name;
  }
}

TEST(SignedChain, LinksMustAdvance) {
  const Validator a = makeValidator(1, 10);
  const OneLink l = oneLink(setOf({a}));
  // The destination has seqno 100, the same as the from block, so the link does not advance and
  // gets code 5.
  const KeyBlock same = keyBlock(100, setOf({a}), 8);
  BlockLink link = signedLink(l.from, same, {a});
  EXPECT_EQ(described(verifyBlockChain(chainOf(l.from, {link}, same.id), l.anchor, same.id)),
            "5 step 0 does not advance seqno");
}

// Configuration faults all come out as code 6, whatever the parser's text.
TEST(SignedChain, ConfigurationFaults) {
  const Validator a = makeValidator(1, 10), b = makeValidator(2, 20);
  auto deriveFrom = [](const CellPtr& blockCell) {
    BlockLink link;
    // hash(0) is taken as the block's root hash, which binds the configuration proof to link.from.
    link.from.rootHash = blockCell->hash(0);
    link.configProof = configProofOf(blockCell);
    ValidatorSet out;
    const int code = deriveLinkValidatorSet(link, out);
    return std::make_pair(code, out);
  };
  auto blockWith = [](McExtraPlan mc, bool keyBlockBit = true) {
    BlockPlan plan;
    plan.keyBlock = keyBlockBit;
    plan.mcExtra = mcBlockExtraCell(mc);
    return blockCell(plan);
  };
  // main = 3 with two validators breaks the main constraint; a declared 31 against weights 10 + 20
  // = 30 breaks the sum.
  SetPlan mainOverTotal = setOf({a, b});
  mainOverTotal.main = 3;
  SetPlan wrongSum = setOf({a, b});
  wrongSum.declaredWeight = 31;
  McExtraPlan noConfig;
  const struct {
    const char* name;
    CellPtr block;
    const char* error;
  } faults[] = {
      {"main above total", blockWith({mainOverTotal, nullptr, false}),
       "config param 34: main constraint violated"},
      {"declared weight differs", blockWith({wrongSum, nullptr, false}),
       "config param 34: declared total_weight != sum of validator weights"},
      {"no configuration (not a key block)", blockWith(noConfig),
       "config_proof: McBlockExtra has no inline config (key_block==0)"},
  };
  // Each fault must give kChainConfigInvalid on a link and also keep the parser's own text when
  // the set is read directly.
  for (const auto& f : faults) {
    EXPECT_EQ(deriveFrom(f.block).first, kChainConfigInvalid) << f.name;
    EXPECT_EQ(errorOf([&] { validatorSetFromConfigProof(f.block, kMaxValidators); }), f.error)
        << f.name;
  }
  // A proof whose McBlockExtra is pruned away.
  const CellPtr good = blockWith({setOf({a, b}), nullptr, false});
  BlockLink pruned;
  pruned.from.rootHash = good->hash(0);
  // Only path {3, 0} is kept in the proof, so the McBlockExtra that holds the configuration is
  // pruned out of it.
  pruned.configProof = bagOf(merkleProofOf(keepPaths(good, {{3, 0}})));
  ValidatorSet out;
  EXPECT_EQ(deriveLinkValidatorSet(pruned, out), kChainConfigInvalid);
  EXPECT_EQ(errorOf([&] {
              // refs[0] of the proof root is the pruned block, read here with a bound of 10.
              validatorSetFromConfigProof(parseBoc(pruned.configProof).singleRoot()->refs[0], 10);
            }),
            "config_proof: McBlockExtra pruned");
  // The leaf bound applies to the validator list.
  EXPECT_EQ(errorOf([&] { validatorSetFromConfigProof(good, 1); }),
            "hashmap: leaf count exceeds device bound");
}

// ShardFees' augmentation (fees and created, with extra currencies here) lies between the shard
// fees root and the reference that precedes the configuration.
TEST(SignedChain, ShardFeesWithExtraCurrenciesAreSkipped) {
  const Validator a = makeValidator(1, 10), b = makeValidator(2, 20);
  // Both forms of the fee augmentation, with and without extra currencies, must be skipped so that
  // the same two-validator set is found after them.
  for (bool extra : {false, true}) {
    McExtraPlan mc;
    mc.config = setOf({a, b});
    mc.feesWithExtraCurrencies = extra;
    // A non-empty shard hashes cell makes the reader step over real shard data before it reaches
    // the configuration.
    mc.shardHashes = shardHashesCell(0, 5, Bytes32{}, Bytes32{});
    BlockPlan plan;
    plan.keyBlock = true;
    plan.mcExtra = mcBlockExtraCell(mc);
    const ValidatorSet set = validatorSetFromConfigProof(blockCell(plan), kMaxValidators);
    ASSERT_EQ(set.validators.size(), 2u) << extra;
    EXPECT_EQ(set.validators[1].publicKey, b.publicKey);
    EXPECT_EQ(set.totalWeight, 30u);
  }
}

TEST(SignedChain, InlineValidatorsForm) {
  const Validator a = makeValidator(1, 10), b = makeValidator(2, 20), c = makeValidator(3, 5);
  SetPlan plan = setOf({a, b, c}, 7, 9);
  plan.tag = 0x11;
  plan.main = 2;
  const auto param = param34Cell(plan);
  const ValidatorSet set = parseValidatorSetValue(CellSlice(param), kMaxValidators);
  EXPECT_EQ(set.utimeSince, 7u);
  EXPECT_EQ(set.utimeUntil, 9u);
  EXPECT_EQ(set.total, 3);
  EXPECT_EQ(set.main, 2);
  // totalWeight sums all three validators, 10 + 20 + 5 = 35, even though main is 2; the signature
  // check counts only the main ones.
  EXPECT_EQ(set.totalWeight, 35u);
  ASSERT_EQ(set.validators.size(), 3u);
  EXPECT_EQ(set.validators[2].publicKey, c.publicKey);
  // The short node id stored for each validator must match the one the test validator derives.
  EXPECT_EQ(set.validators[2].nodeIdShort, c.nodeId());
}

TEST(ValidatorDescr, TagsAndKeyKind) {
  const Bytes32 key{7};
  const struct {
    CellPtr cell;
    const char* error;
  } cases[] = {
      {Builder().uint(0x53, 8).uint(0x8e81278a, 32).bytes(key).uint(5, 64).build(),
       "(no exception)"},
      {Builder().uint(0x73, 8).uint(0x8e81278a, 32).bytes(key).uint(5, 64).bytes(key).build(),
       "(no exception)"},
      {Builder().uint(0x54, 8).uint(0x8e81278a, 32).bytes(key).uint(5, 64).build(),
       "ValidatorDescr: unknown tag"},
      {Builder().uint(0x53, 8).uint(0x8e81278b, 32).bytes(key).uint(5, 64).build(),
       "SigPubKey: unexpected tag (only ed25519 supported)"},
      {Builder().uint(0x53, 8).uint(0x8e81278a, 32).bytes(key).uint(5, 63).build(),
       "CellSlice::loadBit: out of bits"},
  };
  // A weight one bit short makes the slice run out of bits, so a truncated descriptor is refused
  // rather than read with padding.
  for (const auto& c : cases) {
    CellSlice s(c.cell);
    EXPECT_EQ(errorOf([&] { parseValidatorDescr(s); }), std::string(c.error));
  }
}

TEST(SignedChain, CheckTexts) {
  // Codes outside the table, such as 14 and −1, map to "unknown" rather than to a neighbouring
  // text.
  EXPECT_STREQ(chainCheckText(0), "ok");
  EXPECT_STREQ(chainCheckText(5), "block chain does not connect (seqno gap)");
  EXPECT_STREQ(chainCheckText(13), "no pinned validator set (fail-closed)");
  EXPECT_STREQ(chainCheckText(14), "unknown");
  EXPECT_STREQ(chainCheckText(-1), "unknown");
}

}  // namespace

namespace {

// ------------------------------------------------------------------ real block records

// The mainnet answer pair: the Block proof's state_update names the state proof as its new state.
TEST(RealBlockRecords, MainnetBlockProofBindsItsStateProof) {
  const auto block =
      parseBoc(chainFixture("mainnet/configinfo_26309435/state_proof_block.boc")).singleRoot();
  const auto state =
      parseBoc(chainFixture("mainnet/configinfo_26309435/config_proof_state.boc")).singleRoot();
  EXPECT_EQ(toHex(blockStateUpdateNewHash(block->refs[0])),
            "4ba142bd0fc799696af9c897a904e724b840cf7a8857750144e2e92558a0568e");
  // The block proof's new state hash equals the stored hash of the state proof's root, which ties
  // the two answers together.
  EXPECT_EQ(blockStateUpdateNewHash(block->refs[0]), state->storedHash);
  const BlockInfoFields info = readBlockInfo(block->refs[0]);
  EXPECT_EQ(info.seqno, 26309435u);
  EXPECT_EQ(info.workchain, -1);
  EXPECT_EQ(info.shard, 0x8000000000000000ull);
  EXPECT_FALSE(info.notMaster);
}

// A real masterchain block: BlockExtra's layout up to McBlockExtra, and the shard hashes that list
// workchain 0's shards.
TEST(RealBlockRecords, MainnetMasterchainBlockListsItsShards) {
  const auto block =
      parseBoc(chainFixture("mainnet/tonutils_go/block_test_TestBlockMaster_mc_24374597.boc"))
          .singleRoot();
  // This is a full block rather than a proof, so BlockInfo is read from the root itself.
  const BlockInfoFields info = readBlockInfo(block);
  EXPECT_EQ(info.seqno, 24374597u);
  EXPECT_FALSE(info.keyBlock);
  const auto mc = openMcBlockExtra(block, "block");
  // A block that is not a key block carries no configuration, so no validator set can be taken
  // from it.
  EXPECT_EQ(errorOf([&] { validatorSetFromConfigProof(block, kMaxValidators); }),
            "config_proof: McBlockExtra has no inline config (key_block==0)");
  // Every account falls in some shard of workchain 0; the shards found cover both halves.
  std::set<uint64_t> shards;
  // These first bytes are the two ends of each quarter of the account id space, so a split at any
  // of those boundaries is looked up.
  for (uint8_t first : {0x00, 0x3f, 0x40, 0x7f, 0x80, 0xbf, 0xc0, 0xff}) {
    Bytes32 id{};
    id[0] = first;
    ShardDescrFields d;
    ASSERT_TRUE(findShardDescr(mc, 0, id, d)) << int(first);
    EXPECT_NE(d.seqno, 0u);
    // The account id's top bits are the shard's prefix.
    const uint64_t tag = d.shard & (~d.shard + 1);
    const uint64_t prefixMask = ~(tag | (tag - 1));
    // With that mask, an id starting 0x80 or 0xff has a top bit of 1, matching the shard's prefix
    // bit.
    EXPECT_EQ((static_cast<uint64_t>(first) << 56) & prefixMask, d.shard & prefixMask);
    shards.insert(d.shard);
  }
  EXPECT_GE(shards.size(), 1u);
  ShardDescrFields none;
  // Looking up a workchain that has no shards listed must report none found.
  EXPECT_FALSE(findShardDescr(mc, 5, Bytes32{}, none)) << "no workchain 5";
}

}  // namespace
