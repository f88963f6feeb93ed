// Fuzzes BocStateProofVerifier::verify with every input it takes: the bundle's members, the
// checkpoint with its pinned validator set, and the clock. A bad bundle must come back as a
// refusal, never as an exception; an acceptance must carry the proved data.
//
// Input layout (little-endian), as written by make_state_proof_corpus.py from the state-proof
// cases of tests/ton/fixtures/proofs/:
//   contract: workchain (int8), account id (32)
//   master_block_id: TL BlockIdExt (80)
//   block_utime (u64), last_tx_lt (u64), now (u64), max_age (u32), max_drift (u32)
//   checkpoint: seqno (u32), lastTxLt (u64), anchor present (u8), anchor block (TL BlockIdExt, 80),
//     utimeSince (u32), utimeUntil (u32), total (u16), main (u16), totalWeight (u64),
//     count (u16, at most 512), count x { public key (32), weight (u64) }
//   account_state_boc, shard_proof_boc, proof_boc, block_proof_boc: each a u32 length and bytes
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ton/proof/state_proof.h"

using namespace infrastructure::ton::boc;

namespace {

struct Input {
  const uint8_t* p;
  size_t left;

  bool take(void* out, size_t n) {
    if (n > left) return false;
    for (size_t k = 0; k < n; ++k) static_cast<uint8_t*>(out)[k] = p[k];
    p += n;
    left -= n;
    return true;
  }
  template <class T>
  bool le(T& v) {
    uint8_t b[sizeof(T)];
    if (!take(b, sizeof(T))) return false;
    v = 0;
    for (size_t k = sizeof(T); k-- > 0;) v = static_cast<T>((v << 8) | b[k]);
    return true;
  }
  bool blockId(BlockIdExt& id) {
    TlReader r(p, left);
    if (left < 80) return false;
    id = r.readBlockIdExt();
    p += 80;
    left -= 80;
    return true;
  }
  bool bytes(std::vector<uint8_t>& out) {
    uint32_t n = 0;
    if (!le(n) || n > left) return false;
    out.assign(p, p + n);
    p += n;
    left -= n;
    return true;
  }
};

std::string address(int8_t workchain, const Bytes32& id) {
  return std::to_string(workchain) + ":" + hashToHex(id);
}

bool readInput(Input& in, StateProofBundle& b, Checkpoint& c, uint64_t& now, uint32_t& maxAge,
               uint32_t& maxDrift) {
  int8_t wc = 0;
  Bytes32 id{};
  if (!in.take(&wc, 1) || !in.take(id.data(), 32)) return false;
  b.contract_address = address(wc, id);
  if (!in.blockId(b.master_block_id) || !in.le(b.block_utime) || !in.le(b.last_tx_lt) ||
      !in.le(now) || !in.le(maxAge) || !in.le(maxDrift))
    return false;
  uint8_t present = 0;
  BlockIdExt anchor;
  ValidatorSet& set = c.anchor.validatorSet;
  uint16_t count = 0;
  if (!in.le(c.seqno) || !in.le(c.lastTxLt) || !in.le(present) || !in.blockId(anchor) ||
      !in.le(set.utimeSince) || !in.le(set.utimeUntil) || !in.le(set.total) || !in.le(set.main) ||
      !in.le(set.totalWeight) || !in.le(count) || count > 512)
    return false;
  c.anchor.present = present != 0;
  c.anchor.workchain = anchor.workchain;
  c.anchor.shard = anchor.shard;
  c.anchor.seqno = anchor.seqno;
  c.anchor.rootHash = anchor.rootHash;
  c.anchor.fileHash = anchor.fileHash;
  for (uint16_t k = 0; k < count; ++k) {
    ValidatorDescr d;
    if (!in.take(d.publicKey.data(), 32) || !in.le(d.weight)) return false;
    d.nodeIdShort = validatorNodeIdShort(d.publicKey);
    set.validators.push_back(d);
  }
  return in.bytes(b.account_state_boc) && in.bytes(b.shard_proof_boc) && in.bytes(b.proof_boc) &&
         in.bytes(b.block_proof_boc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  StateProofBundle bundle;
  Checkpoint checkpoint;
  uint64_t now = 0;
  uint32_t maxAge = 0, maxDrift = 0;
  if (!readInput(in, bundle, checkpoint, now, maxAge, maxDrift)) return 0;

  const VerifyResult r = BocStateProofVerifier().verify(bundle, checkpoint, now, maxAge, maxDrift);
  if (r.message.empty()) __builtin_trap();
  if (r.status == Accepted) {
    // Only a bundle whose chain starts at the pinned block and whose block is not older than the
    // checkpoint can be accepted.
    if (!checkpoint.anchor.present || checkpoint.anchor.validatorSet.validators.empty())
      __builtin_trap();
    if (bundle.block_utime > now ? bundle.block_utime - now > maxDrift
                                 : now - bundle.block_utime > maxAge)
      __builtin_trap();
    if (r.lastTransLt < checkpoint.lastTxLt) __builtin_trap();
  } else if (!r.state.owners.empty() || r.lastTransLt != 0) {
    __builtin_trap();
  }
  parseAccountStateUnverified(bundle);
  return 0;
}
