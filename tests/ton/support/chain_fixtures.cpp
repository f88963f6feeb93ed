/*
 * Builds signed block chains for the chain tests from two sources. The rsquad functions read real
 * testnet block files and an expected.json, which is parsed once into a function-local static, and
 * assemble a three-link forward proof from 1_keyblock to 3_check_block. The synthetic functions
 * turn a BlockPlan into a block cell and id through proof_builders, cut Merkle proofs from it with
 * keepPaths, and sign each link's payload with the given validators. anchorAt, signedLink or
 * simplexLink, and chainOf together yield an anchor and a PartialBlockProof.
 */
#include "chain_fixtures.h"

#include "ton/boc/boc_parser.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/hashmap.h"

namespace prooftest {

using namespace infrastructure::ton::boc;
using boctest::chainFixture;
using boctest::chainJson;
using boctest::hash32;

namespace {

// Parsed on the first call and shared by every later call.
const nlohmann::json& rsquadExpected() {
  static const nlohmann::json expected = chainJson("testnet/rsquad/expected.json");
  return expected;
}

CellPtr rsquadCell(const std::string& file) {
  return parseBoc(chainFixture("testnet/rsquad/" + file)).singleRoot();
}

// The signatures, destination proof and JSON fields (key-block flag, validator-set hash, catchain
// seqno) come from `to`; the configuration proof is the raw pruned file of `from`.
BlockLink rsquadLink(const std::string& from, const std::string& to) {
  const auto& info = rsquadExpected()["blocks"][to];
  BlockLink link;
  link.isForward = true;
  link.toKeyBlock = info["keyBlock"];
  link.from = rsquadId(from);
  link.to = rsquadId(to);
  link.destProof = rsquadDestProof(to);
  link.configProof = chainFixture("testnet/rsquad/" + from + "_pruned.boc");
  link.signatureSetKind = kOrdinarySignatureSet;
  link.validatorSetHash = info["genValidatorListHashShort"];
  link.catchainSeqno = info["genCatchainSeqno"];
  link.signatures = rsquadSignatures(to);
  return link;
}

}  // namespace

BlockIdExt rsquadId(const std::string& block) {
  const auto& b = rsquadExpected()["blocks"][block];
  BlockIdExt id;
  id.workchain = b["workchain"];
  // The shard is stored in the JSON as a hex string.
  id.shard = std::stoull(b["shard"].get<std::string>(), nullptr, 16);
  id.seqno = b["seqno"];
  id.rootHash = hash32(b["rootHash"]);
  id.fileHash = hash32(b["fileHash"]);
  return id;
}

Bytes rsquadDestProof(const std::string& block) { return destProofOf(rsquadCell(block + ".boc")); }

// Walks the 256-bit-key dictionary in the block's signature file. Each key is turned into a short
// node id, and the first 64 bytes of each value become the signature.
std::vector<BlockSignature> rsquadSignatures(const std::string& block) {
  std::vector<BlockSignature> out;
  hashmapForEachWide(
      rsquadCell(block + "_sig.boc"), 256,
      [&](const HashmapLeafWide& leaf) {
        CellSlice v = CellSlice::atPosition(leaf);
        BlockSignature s;
        s.nodeIdShort = validatorNodeIdShort(leaf.key);
        for (int k = 0; k < 64; ++k) s.signature.push_back(static_cast<uint8_t>(v.loadUint(8)));
        out.push_back(std::move(s));
      },
      4096);
  return out;
}

ValidatorSet rsquadSet(const std::string& block) {
  // Reads the set from the root's first child; refs.at throws if the root has none.
  return validatorSetFromConfigProof(rsquadCell(block + "_pruned.boc")->refs.at(0), kMaxValidators);
}

RsquadChain rsquadChain() {
  RsquadChain c;
  // Each link goes from blocks[k] to blocks[k + 1], and the anchor uses the set proved by
  // blocks[0], so this order is the chain's order.
  const std::string blocks[] = {"1_keyblock", "2_keyblock_36", "3_keyblock", "3_check_block"};
  const BlockIdExt first = rsquadId(blocks[0]);
  c.anchor = trustAnchorAt(first, rsquadSet(blocks[0]));
  c.target = rsquadId(blocks[3]);
  c.proof.complete = true;
  c.proof.from = first;
  c.proof.to = c.target;
  for (int k = 0; k < 3; ++k) c.proof.steps.push_back(rsquadLink(blocks[k], blocks[k + 1]));
  return c;
}

// listHash is 0x5000 + seqno, so seqno 3 gives 0x5003; unsignedLink copies it into the link's
// validator-set hash.
KeyBlock keyBlock(uint32_t seqno, const SetPlan& set, uint32_t catchain) {
  BlockPlan plan;
  plan.seqno = seqno;
  plan.keyBlock = true;
  plan.catchain = catchain;
  plan.listHash = 0x5000 + seqno;
  McExtraPlan mc;
  mc.config = set;
  plan.mcExtra = mcBlockExtraCell(mc);
  return plainBlock(plan);
}

KeyBlock plainBlock(BlockPlan plan) {
  KeyBlock b;
  b.plan = plan;
  b.cell = blockCell(plan);
  // The file hash byte is the low byte of seqno, so blocks 1 and 257 share a file hash.
  b.id = idOf(b.cell, plan, static_cast<uint8_t>(plan.seqno));
  return b;
}

// Path {3, 3} follows blockCell's layout: ref 3 of the block is the extra cell, and ref 3 of that
// is the masterchain extra, kept whole. Every other child on the way is replaced by a pruned
// branch.
Bytes configProofOf(const CellPtr& block) {
  return bagOf(merkleProofOf(keepPaths(block, {{3, 3}})));
}

// Keeps ref 0, the BlockInfo cell, whole, and prunes the rest.
Bytes destProofOf(const CellPtr& block) { return bagOf(merkleProofOf(keepPaths(block, {{0}}))); }

namespace {

// Leaves the signatures empty and the signature set kind unset; the callers fill both.
BlockLink unsignedLink(const KeyBlock& from, const KeyBlock& to) {
  BlockLink link;
  link.isForward = true;
  link.toKeyBlock = to.plan.keyBlock;
  link.from = from.id;
  link.to = to.id;
  link.destProof = destProofOf(to.cell);
  link.configProof = configProofOf(from.cell);
  link.validatorSetHash = to.plan.listHash;
  link.catchainSeqno = to.plan.catchain;
  return link;
}

}  // namespace

BlockLink signedLink(const KeyBlock& from, const KeyBlock& to,
                     const std::vector<Validator>& signers) {
  BlockLink link = unsignedLink(from, to);
  link.signatureSetKind = kOrdinarySignatureSet;
  const auto payload = buildOrdinarySigningPayload(to.id);
  for (const auto& v : signers) link.signatures.push_back({v.nodeId(), v.sign(payload)});
  return link;
}

// The candidate is a 4-byte TL tag, the 80-byte BlockIdExt, then 0x3c padding up to size: the
// default 120 gives 36 padding bytes. A size below 84 truncates the id.
std::vector<uint8_t> simplexCandidateFor(const BlockIdExt& id, size_t size) {
  Bytes c;
  appendTlUint32(c, 0xe8f9bcdc);
  appendBlockIdExt(c, id);
  c.resize(size, 0x3c);
  return c;
}

BlockLink simplexLink(const KeyBlock& from, const KeyBlock& to,
                      const std::vector<Validator>& signers) {
  BlockLink link = unsignedLink(from, to);
  link.signatureSetKind = kSimplexSignatureSet;
  // The fixed simplex id and number are signed as part of the payload together with the candidate.
  link.simplexId.fill(0x1d);
  link.simplexNumber = 9001;
  link.simplexCandidate = simplexCandidateFor(to.id);
  const auto payload =
      buildSimplexSigningPayload(link.simplexId, link.simplexNumber, link.simplexCandidate);
  for (const auto& v : signers) link.signatures.push_back({v.nodeId(), v.sign(payload)});
  return link;
}

// Round-trips the configuration proof through the parser, so the set is read from the same
// serialized form a link carries.
TrustAnchor anchorAt(const KeyBlock& block) {
  const auto root = parseBoc(configProofOf(block.cell)).singleRoot();
  return trustAnchorAt(block.id, validatorSetFromConfigProof(root->refs[0], kMaxValidators));
}

// Copies the links as given; nothing here checks that they connect first to last.
PartialBlockProof chainOf(const KeyBlock& first, const std::vector<BlockLink>& links,
                          const BlockIdExt& last) {
  PartialBlockProof p;
  p.complete = true;
  p.from = first.id;
  p.to = last;
  p.steps = links;
  return p;
}

}  // namespace prooftest
