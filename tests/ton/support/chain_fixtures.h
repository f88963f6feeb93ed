// Signed block chains for the chain and verifier tests: the real testnet key blocks with their
// validators' signatures, and synthetic chains of key blocks signed with keys made here.
#pragma once

#include <string>
#include <vector>

#include "proof_builders.h"
#include "ton/chain/validator_set.h"

namespace prooftest {

using infrastructure::ton::boc::TrustAnchor;
using infrastructure::ton::boc::ValidatorSet;

// testnet/rsquad: 1_keyblock -> 2_keyblock_36 -> 3_keyblock -> 3_check_block, each link with the
// real signatures of its destination and the configuration proof of its origin.
struct RsquadChain {
  PartialBlockProof proof;
  TrustAnchor anchor;  // 1_keyblock and its parameter-34 set
  BlockIdExt target;   // 3_check_block
};
RsquadChain rsquadChain();
BlockIdExt rsquadId(const std::string& block);
// The Merkle proof of a block file that keeps its BlockInfo, as a destination proof.
Bytes rsquadDestProof(const std::string& block);
// The block's validator signatures (public key -> signature dictionary) as TL signatures.
std::vector<infrastructure::ton::boc::BlockSignature> rsquadSignatures(const std::string& block);
ValidatorSet rsquadSet(const std::string& block);

// A synthetic masterchain key block carrying validator set `set`.
struct KeyBlock {
  BlockPlan plan;
  CellPtr cell;
  BlockIdExt id;
};
KeyBlock keyBlock(uint32_t seqno, const SetPlan& set, uint32_t catchain = 7);
// Any masterchain block (no configuration), e.g. the block an account is proved in.
KeyBlock plainBlock(BlockPlan plan);

// A forward link from `from` to `to`: from's configuration proof, to's destination proof, an
// ordinary signature set signed over to's id by `signers`.
BlockLink signedLink(const KeyBlock& from, const KeyBlock& to,
                     const std::vector<Validator>& signers);
// The same link with a simplex signature set over a candidate whose head is to's id.
BlockLink simplexLink(const KeyBlock& from, const KeyBlock& to,
                      const std::vector<Validator>& signers);
std::vector<uint8_t> simplexCandidateFor(const BlockIdExt& id, size_t size = 120);

Bytes configProofOf(const CellPtr& block);
Bytes destProofOf(const CellPtr& block);

TrustAnchor anchorAt(const KeyBlock& block);
PartialBlockProof chainOf(const KeyBlock& first, const std::vector<BlockLink>& links,
                          const BlockIdExt& last);

}  // namespace prooftest
