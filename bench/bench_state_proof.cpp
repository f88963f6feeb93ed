// The chain check and the whole state-proof verification, against bare Ed25519 in the same run.
//
// BM_VerifyBlockChain/N checks one link signed by every one of N validators (N = 100, 400: the
// committee sizes of the real chains), from the generated cases syn-<N>-validators; the TL is read
// once outside the loop. BM_Ed25519Floor/N runs libsodium's crypto_sign_verify_detached N times
// over a 68-byte payload with N keys: the signature work alone, which no chain check can beat.
// BM_VerifyBundle/N runs BocStateProofVerifier::verify on the whole bundle of the same case (three
// bags parsed and hashed, account lookup, TL, chain, binding, device data).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "tests/ton/support/proof_cases.h"
#include "ton/chain/tl_proof.h"
#include "ton/chain/validator_set.h"
#include "ton/proof/state_proof.h"

namespace {

using namespace infrastructure::ton::boc;

prooftest::ProofCase committeeCase(int64_t n) {
  return prooftest::loadProofCase(prooftest::proofCasesDir(CORVANE_SOURCE_DIR) + "/syn-" +
                                  std::to_string(n) + "-validators.json");
}

void BM_VerifyBlockChain(benchmark::State& state) {
  const auto c = committeeCase(state.range(0));
  TlReader reader(c.bundle.block_proof_boc);
  const PartialBlockProof proof = reader.readPartialBlockProof();
  for (auto _ : state) {
    const ChainCheckResult r =
        verifyBlockChain(proof, c.checkpoint.anchor, c.bundle.master_block_id);
    if (r.code != kChainOk) state.SkipWithError(r.detail.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["validators"] = static_cast<double>(state.range(0));
}

void BM_Ed25519Floor(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> payload(68, 0x5c);
  std::vector<std::vector<uint8_t>> keys(n, std::vector<uint8_t>(crypto_sign_PUBLICKEYBYTES));
  std::vector<std::vector<uint8_t>> sigs(n, std::vector<uint8_t>(crypto_sign_BYTES));
  for (size_t k = 0; k < n; ++k) {
    std::vector<uint8_t> sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(keys[k].data(), sk.data());
    crypto_sign_detached(sigs[k].data(), nullptr, payload.data(), payload.size(), sk.data());
  }
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) {
      if (crypto_sign_verify_detached(sigs[k].data(), payload.data(), payload.size(),
                                      keys[k].data()) != 0)
        state.SkipWithError("signature does not verify");
    }
  }
  state.counters["validators"] = static_cast<double>(n);
}

void BM_VerifyBundle(benchmark::State& state) {
  const auto c = committeeCase(state.range(0));
  const BocStateProofVerifier verifier;
  size_t bytes = c.bundle.account_state_boc.size() + c.bundle.proof_boc.size() +
                 c.bundle.shard_proof_boc.size() + c.bundle.block_proof_boc.size();
  for (auto _ : state) {
    const VerifyResult r = verifier.verify(c.bundle, c.checkpoint, c.now, c.maxAge, c.maxDrift);
    if (r.status != Accepted) state.SkipWithError(r.message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bundle_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_VerifyBlockChain)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ed25519Floor)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyBundle)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);
