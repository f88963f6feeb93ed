// Validator sets and the chain check of a block proof.
//
// A state proof is accepted only when the masterchain block it is bound to is reached from the
// device's pinned block by a chain of forward links, each signed by more than two thirds of the
// weight of the validator set in force. This file holds that check (verifyBlockChain) and what it
// needs: the validator set read from configuration parameter 34 inside a Merkle proof of a key
// block's configuration, the two signed payloads (ordinary and simplex) and the weight rule.
//
// The chain check reports a code (0..13, chainCheckText) and a detail text; it never throws for a
// bad chain: only allocation failures leave it. The parsing functions throw ValidatorSetError for
// layout faults and let HashmapError, CellSliceError and DeviceLayoutError pass;
// deriveLinkValidatorSet turns every exception into code 6.
//
// Signatures are checked with libsodium's Ed25519 (crypto_sign_verify_detached), digests made with
// SHA-256. Pure code: no state, no locks, no input or output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ton/boc/boc_cell.h"
#include "ton/chain/tl_proof.h"
#include "ton/tlb/cell_slice.h"

namespace infrastructure::ton::boc {

// Most validators read from one parameter-34 set.
inline constexpr uint64_t kMaxValidators = 4096;

struct ValidatorDescr {
  Bytes32 publicKey{};    // Ed25519
  Bytes32 nodeIdShort{};  // SHA-256(0x4813b4c6 little-endian || publicKey)
  uint64_t weight = 0;
};

// Configuration parameter 34.
struct ValidatorSet {
  uint32_t utimeSince = 0;
  uint32_t utimeUntil = 0;
  uint16_t total = 0;
  uint16_t main = 0;         // 1 <= main <= total: how many validators sign blocks
  uint64_t totalWeight = 0;  // sum of the weights of every parsed validator (fits in 64 bits)
  std::vector<ValidatorDescr> validators;  // in ascending dictionary key order
};

// The pinned part of the device's checkpoint: a masterchain block and the set that signs after it.
struct TrustAnchor {
  bool present = false;
  int32_t workchain = 0;
  uint64_t shard = 0;
  uint32_t seqno = 0;
  Bytes32 rootHash{};
  Bytes32 fileHash{};
  ValidatorSet validatorSet;
};

// An anchor pinned at `block` with the set that signs after it.
TrustAnchor trustAnchorAt(const BlockIdExt& block, ValidatorSet set);

enum ChainCheckCode : int32_t {
  kChainOk = 0,
  kChainFromNotPinned = 1,
  kChainToNotTarget = 2,
  kChainIncomplete = 3,
  kChainBackLink = 4,
  kChainGap = 5,
  kChainConfigInvalid = 6,
  kChainConfigUnbound = 7,
  kChainAnchorSetMismatch = 8,
  kChainNoSignatureSet = 9,
  kChainSimplexCandidate = 10,
  kChainWindow = 11,
  kChainWeight = 12,
  kChainNoAnchor = 13,
};

struct ChainCheckResult {
  int32_t code = kChainNoAnchor;
  std::string detail;  // which link and rule; empty unless stated
};

// "ok", "proof.from != pinned checkpoint", ..., or "unknown". Static text.
const char* chainCheckText(int32_t code);

// Checks `proof` from the pinned `anchor` to `target` (the bundle's master_block_id):
//  - the anchor has a validator set; the proof is complete, ends at `target` and starts at the
//    pinned block (all five fields);
//  - every link is a forward link from the previous link's end to a higher seqno; its destProof is
//    a Merkle proof of `to` whose BlockInfo states to.seqno, the link's key-block flag and the
//    signature set's catchain seqno and validator-list hash (code 5, the detail names the field);
//  - its validator set comes from a Merkle proof of its `from` block's configuration: link 0's
//    must be the pinned set; a later link's set must be the previous one or start where it ended,
//    and the catchain seqno must not go back;
//  - the first `main` validators that signed the link's payload with a valid Ed25519 signature
//    hold more than two thirds of those validators' weight (sums in 128 bits).
ChainCheckResult verifyBlockChain(const PartialBlockProof& proof, const TrustAnchor& anchor,
                                  const BlockIdExt& target);

// The validator set of a link, from its configProof: 0, or 6 (not a sound Merkle proof, or no
// readable parameter 34), or 7 (the proof's virtual root is not link.from.rootHash). `out` is
// written only on 0.
int deriveLinkValidatorSet(const BlockLink& link, ValidatorSet& out);

// Parameter 34 of the configuration held by `block` (the Block cell under a Merkle-proof root).
ValidatorSet validatorSetFromConfigProof(const std::shared_ptr<BocCell>& block, uint64_t bound);

// Parameter 34 from the start of its cell: validators#11 or validators_ext#12, at most `bound`
// validators. A weight sum above 2^64 - 1 is refused ("config param 34: total weight exceeds 64
// bits").
ValidatorSet parseValidatorSetValue(CellSlice slice, uint64_t bound);

// One ValidatorDescr (validator#53 or validator_addr#73) with an Ed25519 key.
ValidatorDescr parseValidatorDescr(CellSlice& slice);

// The block id at the head of a simplex candidate; false when it is shorter than 84 bytes or does
// not start with the tag 0xe8f9bcdc.
bool simplexCandidateBlockId(const std::vector<uint8_t>& candidate, BlockIdExt& out);

// The 84 bytes simplex validators sign for candidate `candidate` of slot `number` in session `id`.
std::vector<uint8_t> buildSimplexSigningPayload(const Bytes32& id, uint32_t number,
                                                const std::vector<uint8_t>& candidate);

// The 68 bytes validators sign for an ordinary signature set: 0xc50b6e70 (little-endian), the
// block's root hash and file hash.
std::vector<uint8_t> buildOrdinarySigningPayload(const BlockIdExt& block);

// SHA-256 of the TL-serialised Ed25519 key (0x4813b4c6 little-endian, then the key).
Bytes32 validatorNodeIdShort(const Bytes32& publicKey);

// Four bytes little-endian at `offset`; the caller has checked the length.
uint32_t readUint32LE(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace infrastructure::ton::boc
