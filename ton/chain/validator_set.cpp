/*
 * Checks that a partial block proof leads, link by link, from the device's pinned masterchain
 * block and validator set to a requested block. verifyBlockChain drives it. For each forward link
 * it requires continuity and proves the destination's BlockInfo with checkDestProof. It derives
 * the signing set from the link's config proof through deriveLinkValidatorSet,
 * validatorSetFromConfigProof, parseValidatorSetValue and parseValidatorDescr. It compares that
 * set with the anchor's or the previous link's, rebuilds the signed bytes and requires more than
 * two thirds of the main validators' weight to have signed them. Only the previous block id, set
 * and catchain seqno carry between links.
 */
#include "ton/chain/validator_set.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "ton/boc/boc_parser.h"
#include "ton/boc/errors.h"
#include "ton/records/block_records.h"
#include "ton/tlb/hashmap.h"
#include "ton/tlb/tlb_readers.h"

namespace infrastructure::ton::boc {

namespace {

using Uint128 = unsigned __int128;

constexpr uint32_t kEd25519KeyTl = 0x4813b4c6;
constexpr uint32_t kSigPubKeyEd25519 = 0x8e81278a;
constexpr uint32_t kBlockSignedPayloadTag = 0xc50b6e70;
constexpr uint32_t kSimplexCandidateTag = 0xe8f9bcdc;
constexpr uint32_t kSimplexVoteTag = 0xa8e33df8;
constexpr uint32_t kSimplexObjectTag = 0x40a7e105;
constexpr uint32_t kSimplexInnerTag = 0xb691cd3f;
constexpr uint8_t kValidatorsTag = 0x11;
constexpr uint8_t kValidatorsExtTag = 0x12;
constexpr uint32_t kValidatorSetParam = 34;
// A 4-byte tag, 4-byte workchain, 8-byte shard, 4-byte seqno and two 32-byte hashes: 4 + 4 + 8 + 4
// + 32 + 32 = 84 bytes, the part simplexCandidateBlockId reads.
constexpr size_t kSimplexCandidateHead = 84;
constexpr size_t kEd25519SignatureBytes = 64;

// std::to_string has no overload for a 128-bit value, so digits are prepended one at a time: 120
// yields 0, then 2, then 1, giving "120".
std::string decimal(Uint128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

std::string step(size_t n) { return "step " + std::to_string(n); }

// Every field the pinned set and a link's set are compared in.
bool sameSet(const ValidatorSet& a, const ValidatorSet& b) {
  // Headers are compared first, then keys and weights position by position, so the same validators
  // in another order count as a different set. nodeIdShort is skipped because it is derived from
  // the key.
  if (a.utimeSince != b.utimeSince || a.utimeUntil != b.utimeUntil || a.total != b.total ||
      a.main != b.main || a.totalWeight != b.totalWeight ||
      a.validators.size() != b.validators.size())
    return false;
  for (size_t k = 0; k < a.validators.size(); ++k) {
    if (a.validators[k].publicKey != b.validators[k].publicKey ||
        a.validators[k].weight != b.validators[k].weight)
      return false;
  }
  return true;
}

bool sameBlock(const BlockIdExt& id, const TrustAnchor& anchor) {
  return id.workchain == anchor.workchain && id.shard == anchor.shard && id.seqno == anchor.seqno &&
         id.rootHash == anchor.rootHash && id.fileHash == anchor.fileHash;
}

// A slice-addressed cell as the walker's root, without taking ownership: the caller's cell
// outlives the walk.
std::shared_ptr<BocCell> borrowed(const BocCell* cell) {
  // The aliasing constructor with an empty owner gives a pointer that owns and counts nothing, so
  // the walk never frees the cell. const_cast only matches the non-const element type the
  // dictionary walk takes.
  return std::shared_ptr<BocCell>(std::shared_ptr<BocCell>(), const_cast<BocCell*>(cell));
}

// The link's destination proved: a Merkle proof of `to` whose BlockInfo agrees with what the link
// and its signature set state. Returns the refused field, or nothing.
std::optional<std::string> checkDestProof(const BlockLink& link) {
  std::shared_ptr<BocCell> root;
  try {
    root = parseBoc(link.destProof).singleRoot();
  } catch (const BocParseError& e) {
    return std::string("dest_proof: ") + e.what();
  }
  // With the expected hash given, the proof's virtual root must be link.to.rootHash. This ties
  // refs[0], the block root read next, to the block id the signatures are checked against.
  if (checkMerkleProof(*root, link.to.rootHash) != kMerkleOk)
    return "dest_proof: not a merkle proof whose virtual root is link.to.root_hash";
  BlockInfoFields info;
  try {
    // Any exception, not only a parse error, becomes a refusal text, so a malformed BlockInfo does
    // not leave verifyBlockChain as a throw.
    info = readBlockInfo(root->refs[0]);
  } catch (const std::exception& e) {
    return std::string("dest_proof: ") + e.what();
  }
  if (info.seqno != link.to.seqno) return "dest_proof: BlockInfo seq_no != link.to.seqno";
  if (info.notMaster || info.workchain != link.to.workchain || info.shard != link.to.shard)
    return "dest_proof: BlockInfo shard != link.to masterchain shard";
  if (info.keyBlock != link.toKeyBlock)
    return "dest_proof: BlockInfo key_block != link.to_key_block";
  // Catchain seqno and validator-list hash exist only with a signature set. They must match what
  // the block itself names as its generating committee.
  if (link.signatureSetKind != kNoSignatureSet) {
    if (info.genCatchainSeqno != link.catchainSeqno)
      return "dest_proof: BlockInfo gen_catchain_seqno != signature set catchain_seqno";
    if (info.genValidatorListHashShort != link.validatorSetHash)
      return "dest_proof: BlockInfo gen_validator_list_hash_short != signature set "
             "validator_set_hash";
  }
  return std::nullopt;
}

// The signed weight of the first `main` validators and their total weight. A validator counts
// with the first 64-byte signature under its node id, if that one verifies.
struct Weights {
  Uint128 signedWeight = 0;
  Uint128 total = 0;
};

Weights tallyWeights(const ValidatorSet& set, const BlockLink& link,
                     const std::vector<uint8_t>& payload) {
  // The first usable signature of each node id, found by binary search instead of a scan per
  // validator: a link may carry 4096 signatures for 4096 validators.
  std::vector<std::pair<Bytes32, size_t>> byNode;
  byNode.reserve(link.signatures.size());
  for (size_t k = 0; k < link.signatures.size(); ++k) {
    if (link.signatures[k].signature.size() == kEd25519SignatureBytes)
      byNode.emplace_back(link.signatures[k].nodeIdShort, k);
  }
  // stable_sort keeps duplicates of a node id in input order, so the lower_bound below lands on
  // the earliest 64-byte signature for that id.
  std::stable_sort(byNode.begin(), byNode.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Weights w;
  // Validators past main, or past the end of the list, add to neither sum. Both sums are 128 bits,
  // so 4096 weights of up to 2^64 - 1 cannot overflow.
  const size_t n = std::min<size_t>(set.validators.size(), set.main);
  for (size_t v = 0; v < n; ++v) {
    const ValidatorDescr& validator = set.validators[v];
    w.total += validator.weight;
    const auto it =
        std::lower_bound(byNode.begin(), byNode.end(), validator.nodeIdShort,
                         [](const auto& entry, const Bytes32& id) { return entry.first < id; });
    if (it == byNode.end() || it->first != validator.nodeIdShort) continue;
    const auto& sig = link.signatures[it->second].signature;
    if (crypto_sign_verify_detached(sig.data(), payload.data(), payload.size(),
                                    validator.publicKey.data()) == 0)
      w.signedWeight += validator.weight;
  }
  return w;
}

ChainCheckResult refuse(int32_t code, std::string detail) {
  return ChainCheckResult{code, std::move(detail)};
}

}  // namespace

// Copies the five id fields, moves in the set taken by value, and sets present, which
// verifyBlockChain requires.
TrustAnchor trustAnchorAt(const BlockIdExt& block, ValidatorSet set) {
  TrustAnchor a;
  a.present = true;
  a.workchain = block.workchain;
  a.shard = block.shard;
  a.seqno = block.seqno;
  a.rootHash = block.rootHash;
  a.fileHash = block.fileHash;
  a.validatorSet = std::move(set);
  return a;
}

const char* chainCheckText(int32_t code) {
  switch (code) {
    case kChainOk:
      return "ok";
    case kChainFromNotPinned:
      return "proof.from != pinned checkpoint";
    case kChainToNotTarget:
      return "proof.to != master_block_id";
    case kChainIncomplete:
      return "proof.complete == false";
    case kChainBackLink:
      return "blockLinkBack present in accept path (forward-only)";
    case kChainGap:
      return "block chain does not connect (seqno gap)";
    case kChainConfigInvalid:
      return "config_proof invalid / param-34 unparseable";
    case kChainConfigUnbound:
      return "config_proof virtual root != link.from.rootHash (unbound set)";
    case kChainAnchorSetMismatch:
      return "link-0 derived set != pinned checkpoint set (node redefining anchor)";
    case kChainNoSignatureSet:
      return "link carries no/unknown signature-set kind";
    case kChainSimplexCandidate:
      return "simplex candidate block-id != link.to";
    case kChainWindow:
      return "validator-set window/catchain does not chain across links";
    case kChainWeight:
      return "signed weight below 2/3 threshold";
    case kChainNoAnchor:
      return "no pinned validator set (fail-closed)";
    default:
      return "unknown";
  }
}

// Nothing here checks bounds. The caller must keep offset + 4 <= bytes.size(), as
// simplexCandidateBlockId does by checking the 84-byte head first.
uint32_t readUint32LE(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// SHA-256 over 36 bytes: the 4-byte key tag little-endian, then the 32-byte key. tallyWeights
// matches the result against each signature's nodeIdShort.
Bytes32 validatorNodeIdShort(const Bytes32& publicKey) {
  std::vector<uint8_t> tl;
  appendTlUint32(tl, kEd25519KeyTl);
  tl.insert(tl.end(), publicKey.begin(), publicKey.end());
  Bytes32 id;
  crypto_hash_sha256(id.data(), tl.data(), tl.size());
  return id;
}

ValidatorDescr parseValidatorDescr(CellSlice& slice) {
  const auto tag = static_cast<uint8_t>(slice.loadUint(8));
  // Clearing bit 0x20 accepts exactly two tag bytes, 0x53 and 0x73. Only the tag, key and weight
  // are read; anything after the weight is left unread.
  if ((tag & ~0x20u) != 0x53) throw ValidatorSetError("ValidatorDescr: unknown tag");
  if (slice.loadUint(32) != kSigPubKeyEd25519)
    throw ValidatorSetError("SigPubKey: unexpected tag (only ed25519 supported)");
  ValidatorDescr d;
  d.publicKey = slice.loadBytes32();
  d.weight = slice.loadUint(64);
  d.nodeIdShort = validatorNodeIdShort(d.publicKey);
  return d;
}

// Reads the tag, both utime bounds, total and main (1 <= main <= total), then walks the
// 16-bit-keyed validator dictionary, passing bound on to hashmapForEach. The slice is a copy, so
// the caller's position does not move.
ValidatorSet parseValidatorSetValue(CellSlice slice, uint64_t bound) {
  const auto tag = static_cast<uint8_t>(slice.loadUint(8));
  if (tag != kValidatorsTag && tag != kValidatorsExtTag)
    throw ValidatorSetError("config param 34: unexpected validators tag");
  ValidatorSet set;
  set.utimeSince = static_cast<uint32_t>(slice.loadUint(32));
  set.utimeUntil = static_cast<uint32_t>(slice.loadUint(32));
  set.total = static_cast<uint16_t>(slice.loadUint(16));
  set.main = static_cast<uint16_t>(slice.loadUint(16));
  if (set.main == 0 || set.main > set.total)
    throw ValidatorSetError("config param 34: main constraint violated");

  std::shared_ptr<BocCell> root;
  uint64_t startBit = 0;
  uint64_t startRef = 0;
  uint64_t declaredWeight = 0;
  if (tag == kValidatorsExtTag) {
    // The 0x12 layout declares total_weight here, which is checked against the computed sum at the
    // end. A presence bit of 0 means no dictionary; otherwise its root is the next reference.
    declaredWeight = slice.loadUint(64);
    if (slice.loadBit() == 0) throw ValidatorSetError("validators_ext: empty validator list");
    root = slice.loadRef();
  } else {
    // validators#11 keeps its (non-empty) dictionary inline, right after main.
    root = borrowed(slice.cell);
    // The walk starts where the header ended, not at bit 0, because the header bits share this
    // cell.
    startBit = slice.bitPos;
    startRef = slice.refPos;
  }

  Uint128 sum = 0;
  hashmapForEach(
      root, 16,
      [&](const HashmapLeaf& leaf) {
        CellSlice value = CellSlice::atPosition(leaf);
        ValidatorDescr d = parseValidatorDescr(value);
        sum += d.weight;
        set.validators.push_back(d);
      },
      bound, startBit, startRef);
  if (set.validators.empty()) throw ValidatorSetError("config param 34: no validators parsed");
  // Up to 4096 weights of 64 bits: the sum needs more than 64 bits to be exact.
  if (sum > std::numeric_limits<uint64_t>::max())
    throw ValidatorSetError("config param 34: total weight exceeds 64 bits");
  set.totalWeight = static_cast<uint64_t>(sum);
  // Only the 0x12 layout states a total to check; for 0x11 the computed sum is taken as it is.
  if (tag == kValidatorsExtTag && set.totalWeight != declaredWeight)
    throw ValidatorSetError("config param 34: declared total_weight != sum of validator weights");
  return set;
}

// The config reference is found only by position, so every McBlockExtra field before it is skipped
// strictly in layout order. Each skipped bit and reference must match the block's layout, or the
// config is read from the wrong place.
ValidatorSet validatorSetFromConfigProof(const std::shared_ptr<BocCell>& block, uint64_t bound) {
  std::shared_ptr<BocCell> mc;
  try {
    // Re-thrown as ValidatorSetError so the whole config path surfaces one exception type.
    mc = openMcBlockExtra(block, "config_proof");
  } catch (const DeviceLayoutError& e) {
    throw ValidatorSetError(e.what());
  }
  // masterchain_block_extra#cca5 key_block:(## 1) shard_hashes:ShardHashes shard_fees:ShardFees
  //   ^[ prev_blk_signatures recover_create_msg mint_msg ] config:key_block?ConfigParams
  CellSlice s(mc);
  if (s.loadUint(16) != kMcBlockExtraTag)
    throw ValidatorSetError("config_proof: McBlockExtra tag != 0xcca5");
  if (s.loadBit() == 0)
    throw ValidatorSetError("config_proof: McBlockExtra has no inline config (key_block==0)");
  if (s.loadBit() == 1) s.loadRef();  // shard_hashes
  // ShardFees is a HashmapAugE: after its root (when present) comes the augmentation of the whole
  // map, a ShardFeeCreated of two CurrencyCollections, which may take references of their own.
  if (s.loadBit() == 1) s.loadRef();
  skipCurrencyCollection(s);  // fees
  skipCurrencyCollection(s);  // create
  s.loadRef();                // prev_blk_signatures, recover_create_msg, mint_msg
  s.skipBits(256);            // config_addr
  const auto config = s.loadRef();

  HashmapLeaf leaf;
  // Key 34 in the 32-bit-keyed ConfigParams dictionary. When it is absent the lookup returns false
  // and the set is refused.
  if (!hashmapLookup(config, 32, kValidatorSetParam, leaf))
    throw ValidatorSetError("config_proof: param 34 not present");
  CellSlice value = CellSlice::atPosition(leaf);
  const auto param = value.loadRef();
  // A pruned branch keeps only hashes, so the set cannot be read from it.
  if (param->type == CellType::PrunedBranch)
    throw ValidatorSetError("config_proof: param 34 is pruned");
  return parseValidatorSetValue(CellSlice(param), bound);
}

int deriveLinkValidatorSet(const BlockLink& link, ValidatorSet& out) {
  try {
    const auto root = parseBoc(link.configProof).singleRoot();
    // Order decides the code returned: a root that is not a valid Merkle proof gives
    // kChainConfigInvalid before the binding check can give kChainConfigUnbound. Matching
    // storedHash to link.from.rootHash ties the set to the block the link starts from. Any
    // exception also gives kChainConfigInvalid, and out is written only on success.
    if (root->type != CellType::MerkleProof || checkMerkleProof(*root) != kMerkleOk)
      return kChainConfigInvalid;
    if (root->storedHash != link.from.rootHash) return kChainConfigUnbound;
    ValidatorSet set = validatorSetFromConfigProof(root->refs[0], kMaxValidators);
    if (set.validators.empty()) return kChainConfigInvalid;
    out = std::move(set);
    return kChainOk;
  } catch (const std::exception&) {
    return kChainConfigInvalid;
  }
}

// Offsets follow the layout counted at kSimplexCandidateHead: workchain at 4, shard as two
// little-endian words at 8 and 12, seqno at 16, root hash at 20, file hash at 52. Both false
// returns come before any write, so out is untouched on refusal.
bool simplexCandidateBlockId(const std::vector<uint8_t>& candidate, BlockIdExt& out) {
  if (candidate.size() < kSimplexCandidateHead) return false;
  if (readUint32LE(candidate, 0) != kSimplexCandidateTag) return false;
  out.workchain = static_cast<int32_t>(readUint32LE(candidate, 4));
  out.shard = static_cast<uint64_t>(readUint32LE(candidate, 8)) |
              static_cast<uint64_t>(readUint32LE(candidate, 12)) << 32;
  out.seqno = readUint32LE(candidate, 16);
  std::memcpy(out.rootHash.data(), candidate.data() + 20, 32);
  std::memcpy(out.fileHash.data(), candidate.data() + 52, 32);
  return true;
}

// The inner object is 4 + 4 + 4 + 32 = 44 bytes. As a TL bytes field it takes 1 + 44 + 3 padding =
// 48, so the payload is 4 + 32 + 48 = 84 bytes. The candidate enters only through its SHA-256.
std::vector<uint8_t> buildSimplexSigningPayload(const Bytes32& id, uint32_t number,
                                                const std::vector<uint8_t>& candidate) {
  Bytes32 digest;
  crypto_hash_sha256(digest.data(), candidate.data(), candidate.size());
  std::vector<uint8_t> object;
  appendTlUint32(object, kSimplexObjectTag);
  appendTlUint32(object, kSimplexInnerTag);
  appendTlUint32(object, number);
  object.insert(object.end(), digest.begin(), digest.end());
  std::vector<uint8_t> payload;
  appendTlUint32(payload, kSimplexVoteTag);
  payload.insert(payload.end(), id.begin(), id.end());
  appendTlBytes(payload, object);
  return payload;
}

std::vector<uint8_t> buildOrdinarySigningPayload(const BlockIdExt& block) {
  std::vector<uint8_t> payload;
  appendTlUint32(payload, kBlockSignedPayloadTag);
  payload.insert(payload.end(), block.rootHash.begin(), block.rootHash.end());
  payload.insert(payload.end(), block.fileHash.begin(), block.fileHash.end());
  return payload;
}

ChainCheckResult verifyBlockChain(const PartialBlockProof& proof, const TrustAnchor& anchor,
                                  const BlockIdExt& target) {
  // Whole-proof checks come first, in a fixed order that decides which code a proof with several
  // faults gets.
  if (!anchor.present || anchor.validatorSet.validators.empty())
    return refuse(kChainNoAnchor, "device has no pinned checkpoint/validator set (fresh firmware)");
  if (!proof.complete) return refuse(kChainIncomplete, "");
  if (!(proof.to == target)) return refuse(kChainToNotTarget, "proof.to != master_block_id");
  if (!sameBlock(proof.from, anchor))
    return refuse(kChainFromNotPinned, "proof.from != pinned checkpoint (all 5 fields must match)");

  // State carried between links. prevSet and prevCatchain are read only from step 1 on, after step
  // 0 has set them.
  BlockIdExt prev = proof.from;
  ValidatorSet prevSet;
  uint32_t prevCatchain = 0;
  for (size_t n = 0; n < proof.steps.size(); ++n) {
    const BlockLink& link = proof.steps[n];
    if (!link.isForward) return refuse(kChainBackLink, step(n) + " is a blockLinkBack");
    if (!(link.from == prev)) return refuse(kChainGap, step(n) + " from != previous to");
    // Seqno must strictly rise, so every link moves forward and the chain cannot revisit a block.
    if (link.to.seqno <= link.from.seqno)
      return refuse(kChainGap, step(n) + " does not advance seqno");
    // Signatures cover only the root and file hashes: the seqno, key-block flag and committee the
    // link claims for its destination are believed only as its own BlockInfo states them.
    if (auto fault = checkDestProof(link)) return refuse(kChainGap, step(n) + " " + *fault);

    ValidatorSet set;
    const int derived = deriveLinkValidatorSet(link, set);
    if (derived != kChainOk) return refuse(derived, step(n) + ": " + chainCheckText(derived));
    // Step 0's set must equal the pinned set in every compared field. Each later set is believed
    // because the preceding link, signed by the set before, proved the block whose config holds
    // it.
    if (n == 0) {
      if (!sameSet(set, anchor.validatorSet))
        return refuse(kChainAnchorSetMismatch,
                      "step 0: config_proof-derived set != pinned checkpoint set");
    } else {
      // Consecutive key blocks may carry one and the same set; otherwise the new set starts where
      // the previous one ends.
      if (!sameSet(set, prevSet) && prevSet.utimeUntil != set.utimeSince)
        return refuse(kChainWindow,
                      step(n) + ": validator-set window does not chain (prev.until != this.since)");
      if (link.catchainSeqno < prevCatchain)
        return refuse(kChainWindow, step(n) + ": catchain seqno went backwards");
    }

    std::vector<uint8_t> payload;
    if (link.signatureSetKind == kOrdinarySignatureSet) {
      payload = buildOrdinarySigningPayload(link.to);
    } else if (link.signatureSetKind == kSimplexSignatureSet) {
      BlockIdExt candidate;
      // The simplex payload covers the candidate, not link.to, so the candidate's head must name
      // exactly link.to before its signatures count for it.
      if (!simplexCandidateBlockId(link.simplexCandidate, candidate) || !(candidate == link.to))
        return refuse(kChainSimplexCandidate, step(n) + ": simplex candidate block-id != link.to");
      payload =
          buildSimplexSigningPayload(link.simplexId, link.simplexNumber, link.simplexCandidate);
    } else {
      return refuse(kChainNoSignatureSet, step(n) + ": forward link has no signature set");
    }

    const Weights w = tallyWeights(set, link, payload);
    // This requires strictly more than two thirds. With a total of 90, signed 60 gives 180 > 180,
    // which is false, so it is refused; 61 passes. A counted total of 0 is always refused.
    if (!(3 * w.signedWeight > 2 * w.total))
      return refuse(kChainWeight, step(n) + ": signed committee weight " + decimal(w.signedWeight) +
                                      " of " + decimal(w.total));
    prevSet = std::move(set);
    prevCatchain = link.catchainSeqno;
    prev = link.to;
  }
  // With no steps prev is still proof.from, so an empty proof passes only when the pinned block is
  // itself the target.
  if (!(prev == proof.to)) return refuse(kChainGap, "chain does not terminate at proof.to");
  return ChainCheckResult{kChainOk, ""};
}

}  // namespace infrastructure::ton::boc
