// The state-proof cases of tests/ton/fixtures/proofs/ (see its README): each a whole input of
// BocStateProofVerifier::verify and the answer it must give. Self-contained (JSON, base64 and hex
// only) so that the benchmarks and the fuzz corpus tools can read the same files.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ton/proof/state_proof.h"

namespace prooftest {

struct ProofCase {
  std::string name;
  infrastructure::ton::boc::StateProofBundle bundle;
  infrastructure::ton::boc::Checkpoint checkpoint;
  uint64_t now = 0;
  uint64_t maxAge = 0;
  uint64_t maxDrift = 0;
  nlohmann::json expect;
};

// The folder of the cases in the source tree.
std::string proofCasesDir(const std::string& sourceDir);
// Every case file (not the anchor-*.json files), sorted by name.
std::vector<std::string> proofCaseFiles(const std::string& sourceDir);
ProofCase loadProofCase(const std::string& path);

infrastructure::ton::boc::ValidatorSet validatorSetFromJson(const nlohmann::json& j);
infrastructure::ton::boc::BlockIdExt blockIdFromJson(const nlohmann::json& j);
// Standard base64; characters outside the alphabet (padding, line breaks) are skipped.
std::vector<uint8_t> base64Bytes(const std::string& text);
infrastructure::ton::boc::Bytes32 hexHash(const std::string& text);

}  // namespace prooftest
