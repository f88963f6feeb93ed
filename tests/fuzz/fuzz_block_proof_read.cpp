// Fuzzes the TL reader of block proofs and the chain check behind it: any bytes either fail with
// BlockProofTLError or read to a proof, which verifyBlockChain then walks link by link (its
// configuration and destination proofs, validator sets and signatures) against an anchor at the
// proof's own start. The chain check reports every fault as a code: no exception may leave it.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "ton/boc/errors.h"
#include "ton/chain/tl_proof.h"
#include "ton/chain/validator_set.h"

using namespace infrastructure::ton::boc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PartialBlockProof proof;
  try {
    TlReader reader(data, size);
    proof = reader.readPartialBlockProof();
    if (reader.pos != size) __builtin_trap();
  } catch (const BlockProofTLError&) {
    return 0;
  }
  if (proof.steps.size() > kMaxProofSteps) __builtin_trap();

  // With link 0's own set pinned the walk gets past the anchor comparison and into signatures.
  ValidatorSet set;
  if (proof.steps.empty() || deriveLinkValidatorSet(proof.steps[0], set) != 0) {
    set.main = set.total = 1;
    set.validators.push_back(ValidatorDescr{});
  }
  const TrustAnchor anchor = trustAnchorAt(proof.from, std::move(set));
  const ChainCheckResult r = verifyBlockChain(proof, anchor, proof.to);
  if (r.code < 0 || r.code > 13) __builtin_trap();
  if (r.code == 0 && !proof.complete) __builtin_trap();
  return 0;
}
