/*
 * Constructs synthetic TON structures for proof tests: dictionaries, Merkle proofs, pruned
 * subtrees, validator keys and signatures, block, state and account cells, and the TL encoding of
 * block proofs. Cells are built with boctest::Builder, and dictionaries go through writeEdge,
 * which splits entries recursively on key bits into a binary trie. keepPaths and merkleProofOf
 * turn a full block into a proof that keeps only chosen paths, and bagOf serializes it. Validators
 * derive Ed25519 key pairs from a repeated seed byte through libsodium, and encodeTl writes a
 * PartialBlockProof with its links and signature sets.
 */
#include "proof_builders.h"

#include <sodium.h>

#include <bit>
#include <stdexcept>

#include "ton/boc/boc_parser.h"

namespace prooftest {

using infrastructure::ton::boc::appendTlBytes;
using infrastructure::ton::boc::appendTlUint32;
using infrastructure::ton::boc::CellType;
using infrastructure::ton::boc::parseBoc;
namespace tl = infrastructure::ton::boc;

namespace {

// Writes one trie edge: the longest prefix all entries share from bit offset, as a long label
// (bits 1 0, the length in bit_width(m) bits, then the bits). If the prefix uses up all m
// remaining bits, the single entry's value follows. Otherwise the entries split on the next bit
// into two child cells, the 0 side first, each with m - n - 1 bits left. For 2-bit keys 00 and 01,
// n is 1, the label is 0, and the two children have m 0.
void writeEdge(Builder& b, const std::vector<const DictEntry*>& entries, size_t offset, unsigned m,
               const std::function<void(Builder&)>& forkExtra) {
  // A split happens at the first differing bit, so both halves are never empty there; this throws
  // only for an empty dictionary.
  if (entries.empty()) throw std::logic_error("dictionary edge without entries");
  unsigned n = 0;
  while (n < m) {
    const bool bit = entries[0]->key.at(offset + n);
    bool same = true;
    for (const auto* e : entries) same = same && e->key.at(offset + n) == bit;
    if (!same) break;
    ++n;
  }
  b.bit(true).bit(false).uint(n, static_cast<unsigned>(std::bit_width(m)));  // hml_long
  for (unsigned k = 0; k < n; ++k) b.bit(entries[0]->key[offset + k]);
  if (n == m) {
    // Two entries with the same full key reach n == m together.
    if (entries.size() != 1) throw std::logic_error("duplicate dictionary key");
    entries[0]->value(b);
    return;
  }
  std::vector<const DictEntry*> halves[2];
  for (const auto* e : entries) halves[e->key[offset + n] ? 1 : 0].push_back(e);
  for (const auto& half : halves) {
    Builder child;
    writeEdge(child, half, offset + n + 1, m - n - 1, forkExtra);
    b.ref(child.build());
  }
  // The fork extra follows both refs on every fork, and never on a leaf.
  if (forkExtra) forkExtra(b);
}

// Works like boctest::prunedFor but takes the hash and depth directly, so the pruned cell can
// stand for a cell that is never built.
CellPtr prunedWithHash(const Bytes32& hash, uint16_t depth) {
  Bytes data{0x01, 0x01};
  data.insert(data.end(), hash.begin(), hash.end());
  data.push_back(static_cast<uint8_t>(depth >> 8));
  data.push_back(static_cast<uint8_t>(depth));
  boctest::RawBag bag;
  bag.cells.push_back(boctest::rawCell(0x28, 72, data, {}, 1));
  return parseBoc(boctest::encode(bag)).singleRoot();
}

Bytes32 filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

void appendBool(Bytes& out, bool v) { appendTlUint32(out, v ? tl::kTlBoolTrue : tl::kTlBoolFalse); }

// The field order depends on the kind: simplex writes the catchain seqno before the validator-set
// hash, and ordinary the reverse. Each signature is the raw 32-byte node id followed by the
// signature as TL bytes, and simplex sets append id, number and candidate after the list.
void appendSignatureSet(Bytes& out, const BlockLink& link) {
  if (link.signatureSetKind == tl::kSimplexSignatureSet) {
    appendTlUint32(out, tl::kTlSimplexSignatureSet);
    appendTlUint32(out, link.catchainSeqno);
    appendTlUint32(out, link.validatorSetHash);
  } else {
    appendTlUint32(out, tl::kTlSignatureSet);
    appendTlUint32(out, link.validatorSetHash);
    appendTlUint32(out, link.catchainSeqno);
  }
  appendTlUint32(out, static_cast<uint32_t>(link.signatures.size()));
  for (const auto& s : link.signatures) {
    out.insert(out.end(), s.nodeIdShort.begin(), s.nodeIdShort.end());
    appendTlBytes(out, s.signature);
  }
  if (link.signatureSetKind == tl::kSimplexSignatureSet) {
    out.insert(out.end(), link.simplexId.begin(), link.simplexId.end());
    appendTlUint32(out, link.simplexNumber);
    appendTlBytes(out, link.simplexCandidate);
  }
}

}  // namespace

// Takes the low `bits` bits, most significant first: keyBits(5, 4) gives 0101.
std::vector<bool> keyBits(uint64_t key, unsigned bits) {
  std::vector<bool> out;
  for (unsigned k = bits; k-- > 0;) out.push_back(((key >> k) & 1) != 0);
  return out;
}

std::vector<bool> keyBits(const Bytes32& key) {
  std::vector<bool> out;
  for (uint8_t byte : key)
    for (int k = 7; k >= 0; --k) out.push_back(((byte >> k) & 1) != 0);
  return out;
}

// Writes the dictionary inline into b; dictCell puts it in its own cell. The entry pointers are
// used only during this call.
void appendDict(Builder& b, const std::vector<DictEntry>& entries, unsigned keyBitCount,
                const std::function<void(Builder&)>& forkExtra) {
  std::vector<const DictEntry*> all;
  for (const auto& e : entries) all.push_back(&e);
  writeEdge(b, all, 0, keyBitCount, forkExtra);
}

CellPtr dictCell(const std::vector<DictEntry>& entries, unsigned keyBitCount,
                 const std::function<void(Builder&)>& forkExtra) {
  Builder b;
  appendDict(b, entries, keyBitCount, forkExtra);
  return b.build();
}

// XOR with a constant maps distinct n to distinct 64-bit data, so fillers with different n are
// distinct cells.
CellPtr filler(uint64_t n) { return Builder().uint(0xa5a5a5a5a5a5a5a5ull ^ n, 64).build(); }

// The type is set after build because Builder does not set it.
CellPtr libraryCell(const Bytes32& hash) {
  auto cell = Builder().uint(2, 8).bytes(hash).build();
  cell->type = CellType::Library;
  return cell;
}

// The data is byte 3, the root's level-0 hash and its 16-bit depth, with the root as the only ref.
// storedHash and storedDepth hold the same values that go into the data.
CellPtr merkleProofOf(const CellPtr& root) {
  auto cell = Builder().uint(3, 8).bytes(root->hash(0)).uint(root->depth(0), 16).ref(root).build();
  cell->type = CellType::MerkleProof;
  cell->storedHash = root->hash(0);
  cell->storedDepth = root->depth(0);
  return cell;
}

// A path is a list of ref indices. Children on a path are copied recursively, and an empty path
// keeps that cell whole. Other children become pruned branches, and children already pruned are
// reused. {{3, 3}} keeps ref 3 and its ref 3 intact while pruning the rest at both levels. Indices
// out of range simply never match.
CellPtr keepPaths(const CellPtr& root, const std::vector<std::vector<int>>& paths) {
  for (const auto& p : paths)
    if (p.empty()) return root;
  auto copy = std::make_shared<BocCell>();
  copy->data = root->data;
  copy->bitLength = root->bitLength;
  copy->type = root->type;
  copy->storedHash = root->storedHash;
  copy->storedHash2 = root->storedHash2;
  copy->storedDepth = root->storedDepth;
  copy->storedDepth2 = root->storedDepth2;
  for (size_t i = 0; i < root->refs.size(); ++i) {
    std::vector<std::vector<int>> tails;
    for (const auto& p : paths)
      if (p[0] == static_cast<int>(i)) tails.emplace_back(p.begin() + 1, p.end());
    const auto& child = root->refs[i];
    if (!tails.empty())
      copy->refs.push_back(keepPaths(child, tails));
    else if (child->type == CellType::PrunedBranch)
      copy->refs.push_back(child);
    else
      copy->refs.push_back(boctest::prunedFor(*child));
  }
  return copy;
}

// Uses writeBoc's default refSize of 2.
Bytes bagOf(const CellPtr& root) { return boctest::writeBoc(root); }
Bytes bagOf(const std::vector<CellPtr>& roots) { return boctest::writeBoc(roots); }

Bytes32 Validator::nodeId() const { return tl::validatorNodeIdShort(publicKey); }

// Produces a detached Ed25519 signature of crypto_sign_BYTES bytes over the payload.
std::vector<uint8_t> Validator::sign(const std::vector<uint8_t>& payload) const {
  std::vector<uint8_t> sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, payload.data(), payload.size(), secretKey.data());
  return sig;
}

// The seed is seedByte repeated, so the same byte always yields the same key pair and tests stay
// reproducible.
Validator makeValidator(uint8_t seedByte, uint64_t weight) {
  Validator v;
  v.seed.fill(seedByte);
  v.secretKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(v.publicKey.data(), v.secretKey.data(), v.seed.data());
  v.weight = weight;
  return v;
}

// Each validator is keyed by its index as a 16-bit key; its value is byte 0x53, a 32-bit tag, the
// public key and a 64-bit weight. The header holds the tag, the two times, the count, and the main
// count (0 in the plan means all). Tag 0x11 puts the dictionary inline; otherwise a total weight
// and a present bit come first, with the dictionary as a ref. Weights 10 and 20 with no
// declaredWeight give 30.
CellPtr param34Cell(const SetPlan& plan) {
  std::vector<DictEntry> entries;
  uint64_t sum = 0;
  for (size_t k = 0; k < plan.validators.size(); ++k) {
    const Validator& v = plan.validators[k];
    sum += v.weight;
    entries.push_back({keyBits(k, 16), [v](Builder& b) {
                         b.uint(0x53, 8).uint(0x8e81278a, 32).bytes(v.publicKey).uint(v.weight, 64);
                       }});
  }
  const auto count = static_cast<uint16_t>(plan.validators.size());
  Builder b;
  b.uint(plan.tag, 8).uint(plan.utimeSince, 32).uint(plan.utimeUntil, 32).uint(count, 16);
  b.uint(plan.main == 0 ? count : plan.main, 16);
  if (plan.tag == 0x11) {
    appendDict(b, entries, 16);
  } else {
    b.uint(plan.declaredWeight.value_or(sum), 64).bit(true).ref(dictCell(entries, 16));
  }
  return b.build();
}

// The shard's lowest set bit ends its prefix: prefixBits is 63 minus the trailing zeros, and
// prefix clears that bit. 0x8000000000000000 gives 0 bits and prefix 0; 0xc000000000000000 gives 1
// bit and prefix 0x8000000000000000.
CellPtr blockInfoCell(const BlockPlan& plan) {
  const unsigned prefixBits = 63u - static_cast<unsigned>(std::countr_zero(plan.shard));
  const uint64_t prefix = plan.shard & ~(plan.shard & (~plan.shard + 1));
  Builder b;
  b.uint(0x9bc7a987, 32).uint(0, 32);
  // The first flag bit and the extra master_ref below are both set only for workchains other than
  // -1.
  b.bit(plan.workchain != -1).uint(0, 3).uint(0, 2).bit(plan.keyBlock).bit(false).uint(0, 8);
  b.uint(plan.seqno, 32).uint(0, 32);
  b.uint(0, 2).uint(prefixBits, 6).uint(static_cast<uint32_t>(plan.workchain), 32).uint(prefix, 64);
  b.uint(plan.genUtime, 32).uint(1000000, 64).uint(1000010, 64);
  // seqno - 1 is written in 32 bits, so seqno 0 gives all ones.
  b.uint(plan.listHash, 32).uint(plan.catchain, 32).uint(plan.seqno - 1, 32).uint(0, 32);
  if (plan.workchain != -1) b.ref(filler(41));  // master_ref
  b.ref(filler(42));                            // prev_ref
  return b.build();
}

// The ref order is load-bearing: BlockInfo is ref 0 (kept by destProofOf) and the extra is ref 3,
// whose ref 3 is mcExtra (kept by configProofOf). The state update is a Merkle update over pruned
// old and new states, so plan.state supplies only the new hash and depth.
CellPtr blockCell(const BlockPlan& plan) {
  const CellPtr oldState = filler(7);
  const CellPtr newState = plan.state ? plan.state : filler(8);
  auto update = Builder()
                    .uint(4, 8)
                    .bytes(oldState->hash(0))
                    .bytes(newState->hash(0))
                    .uint(oldState->depth(0), 16)
                    .uint(newState->depth(0), 16)
                    .ref(boctest::prunedFor(*oldState))
                    .ref(boctest::prunedFor(*newState))
                    .build();
  update->type = CellType::MerkleUpdate;
  update->storedHash = oldState->hash(0);
  update->storedHash2 = newState->hash(0);
  update->storedDepth = oldState->depth(0);
  update->storedDepth2 = newState->depth(0);
  Builder extra;
  extra.uint(0x4a33f6fd, 32).ref(filler(1)).ref(filler(2)).ref(filler(3));
  // The flag bit records whether mcExtra is present; when it is, mcExtra becomes the extra's
  // fourth ref.
  extra.bytes(filled(0x31)).bytes(filled(0x32)).bit(plan.mcExtra != nullptr);
  if (plan.mcExtra) extra.ref(plan.mcExtra);
  return Builder()
      .uint(0x11ef55aa, 32)
      .uint(static_cast<uint32_t>(-3), 32)
      .ref(blockInfoCell(plan))
      .ref(filler(4))
      .ref(update)
      .ref(extra.build())
      .build();
}

// The first bit records whether a config is present, but the config itself goes last: 32 bytes of
// 0x55, then a dictionary with keys 0, 1, 34 and 36, where 34 holds param34Cell and the others
// hold fillers.
CellPtr mcBlockExtraCell(const McExtraPlan& plan) {
  Builder b;
  b.uint(0xcca5, 16).bit(plan.config.has_value());
  b.bit(plan.shardHashes != nullptr);
  if (plan.shardHashes) b.ref(plan.shardHashes);
  b.bit(true).ref(filler(9));  // shard_fees root
  // The map's augmentation: fees and created, here with an extra-currency dictionary each.
  for (int k = 0; k < 2; ++k) {
    b.coins(5 + k).bit(plan.feesWithExtraCurrencies);
    if (plan.feesWithExtraCurrencies)
      b.ref(dictCell({{keyBits(239 + k, 32), [](Builder& v) { v.uint(1, 5).uint(77, 8); }}}, 32));
  }
  b.ref(filler(10));  // prev_blk_signatures, recover_create_msg, mint_msg
  if (plan.config) {
    const CellPtr param = param34Cell(*plan.config);
    std::vector<DictEntry> config;
    for (uint32_t key : {0u, 1u, 34u, 36u}) {
      const CellPtr value = key == 34 ? param : filler(100 + key);
      config.push_back({keyBits(key, 32), [value](Builder& v) { v.ref(value); }});
    }
    b.bytes(filled(0x55)).ref(dictCell(config, 32));
  }
  return b.build();
}

// The dictionary has the workchain as its only 32-bit key (-1 becomes 0xffffffff), and its value
// references one leaf holding seqno, rootHash and fileHash.
CellPtr shardHashesCell(int32_t workchain, uint32_t seqno, const Bytes32& rootHash,
                        const Bytes32& fileHash) {
  Builder leaf;
  leaf.bit(false).uint(0xb, 4).uint(seqno, 32).uint(seqno + 5, 32).uint(1, 64).uint(2, 64);
  leaf.bytes(rootHash).bytes(fileHash).uint(0, 8).uint(3, 32).uint(0, 64).uint(4, 32);
  leaf.uint(1500, 32).bit(false).coins(1).bit(false).coins(2).bit(false);
  const CellPtr tree = leaf.build();
  return dictCell(
      {{keyBits(static_cast<uint32_t>(workchain), 32), [tree](Builder& v) { v.ref(tree); }}}, 32);
}

// An inactive plan ends after the balance with two zero bits. An active one adds the code (the
// given cell, or a pruned branch for codeHash at depth 9) and plan.data as refs.
CellPtr accountCell(const AccountPlan& plan) {
  Builder b;
  b.bit(true).address(static_cast<int8_t>(plan.workchain), plan.id);
  b.uint(1, 3).uint(3, 8).uint(2, 3).uint(700, 16).uint(0, 3).uint(1700000000, 32).bit(false);
  b.uint(123456, 64).coins(1000000000).bit(false);
  if (!plan.active) return b.bit(false).bit(false).build();
  b.bit(true).bit(false).bit(false);
  b.bit(true).ref(plan.code ? plan.code : prunedWithHash(plan.codeHash, 9));
  b.bit(true).ref(plan.data).bit(false);
  return b.build();
}

// Each account's value starts with the same depth-balance fields that forkExtra writes on every
// fork, followed by the account ref, 32 bytes of 0x77 and lt. With no accounts a 0 bit replaces
// the dictionary, but the depth-balance fields are still appended.
CellPtr shardStateCell(const StatePlan& plan) {
  auto depthBalance = [](Builder& v) { v.uint(0, 5).coins(1000).bit(false); };
  Builder accounts;
  if (plan.accounts.empty()) {
    accounts.bit(false);
  } else {
    std::vector<DictEntry> entries;
    for (const auto& [id, value] : plan.accounts) {
      const CellPtr account = value.first;
      const uint64_t lt = value.second;
      entries.push_back({keyBits(id), [account, lt, depthBalance](Builder& v) {
                           depthBalance(v);
                           v.ref(account).bytes(filled(0x77)).uint(lt, 64);
                         }});
    }
    accounts.bit(true).ref(dictCell(entries, 256, depthBalance));
  }
  depthBalance(accounts);
  Builder b;
  b.uint(0x9023afe2, 32).uint(static_cast<uint32_t>(-3), 32);
  b.uint(0, 2).uint(0, 6).uint(static_cast<uint32_t>(plan.workchain), 32).uint(0, 64);
  b.uint(plan.seqno, 32).uint(0, 32).uint(1500, 32).uint(1000010, 64).uint(0, 32);
  b.ref(filler(20)).bit(false).ref(accounts.build()).ref(filler(21)).bit(false);
  return b.build();
}

// The root hash is the block cell's level-0 hash; the file hash is a constant fill, not derived
// from the block.
BlockIdExt idOf(const CellPtr& block, const BlockPlan& plan, uint8_t fileHashByte) {
  BlockIdExt id;
  id.workchain = plan.workchain;
  id.shard = plan.shard;
  id.seqno = plan.seqno;
  id.rootHash = block->hash(0);
  id.fileHash = filled(fileHashByte);
  return id;
}

// Writes the workchain, then the shard's low 32 bits before its high 32 bits, then seqno and both
// hashes: 80 bytes.
void appendBlockIdExt(Bytes& out, const BlockIdExt& id) {
  appendTlUint32(out, static_cast<uint32_t>(id.workchain));
  appendTlUint32(out, static_cast<uint32_t>(id.shard));
  appendTlUint32(out, static_cast<uint32_t>(id.shard >> 32));
  appendTlUint32(out, id.seqno);
  out.insert(out.end(), id.rootHash.begin(), id.rootHash.end());
  out.insert(out.end(), id.fileHash.begin(), id.fileHash.end());
}

// Every link carries destProof. Forward links add the configuration proof and a signature set,
// while back links add proof and stateProof instead.
Bytes encodeTl(const PartialBlockProof& proof) {
  Bytes out;
  appendTlUint32(out, tl::kTlPartialBlockProof);
  appendBool(out, proof.complete);
  appendBlockIdExt(out, proof.from);
  appendBlockIdExt(out, proof.to);
  appendTlUint32(out, static_cast<uint32_t>(proof.steps.size()));
  for (const auto& link : proof.steps) {
    appendTlUint32(out, link.isForward ? tl::kTlBlockLinkForward : tl::kTlBlockLinkBack);
    appendBool(out, link.toKeyBlock);
    appendBlockIdExt(out, link.from);
    appendBlockIdExt(out, link.to);
    appendTlBytes(out, link.destProof);
    if (link.isForward) {
      appendTlBytes(out, link.configProof);
      appendSignatureSet(out, link);
    } else {
      appendTlBytes(out, link.proof);
      appendTlBytes(out, link.stateProof);
    }
  }
  return out;
}

// Returns the first case named node-and-owners and throws if there is none.
CellPtr deviceDataCell() {
  const auto all = boctest::localJson("device_data.json");
  for (const auto& c : all["cases"]) {
    if (c["name"] == "node-and-owners")
      return parseBoc(boctest::fromBase64(c["boc"].get<std::string>())).singleRoot();
  }
  throw std::runtime_error("device_data.json: no node-and-owners case");
}

// A fixed 32-byte value; hash32 throws if the literal is not exactly 64 hex digits.
Bytes32 allowlistedCodeHash() {
  return boctest::hash32("e822c31e2865bd34b632145f966d0a603259aabf407fa184ac58f8414fe5c370");
}

}  // namespace prooftest
