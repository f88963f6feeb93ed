/*
 * Reads the JSON state-proof cases into ProofCase records. proofCaseFiles lists and sorts the case
 * files, and loadProofCase parses one file into a bundle, a checkpoint and the time limits. The
 * helpers decode base64 bags of cells, 64-digit hex hashes, hex shard ids and integers written as
 * JSON numbers or decimal strings. A missing field or a malformed value throws, so a broken
 * fixture stops the load instead of giving a partial case.
 */
#include "proof_cases.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace prooftest {

using namespace infrastructure::ton::boc;

namespace {

// Both letter cases are accepted; any other character throws rather than turning into a wrong
// nibble.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error("proof case: bad hex digit");
}

// std::stoull reads the string form and throws on text that has no leading digits.
uint64_t decimal(const nlohmann::json& j) {
  return j.is_string() ? std::stoull(j.get<std::string>()) : j.get<uint64_t>();
}

}  // namespace

// Each alphabet character adds six bits to acc. When eight or more bits are pending, the top eight
// become a byte, so no more than thirteen bits are ever pending. For example, "TWE=" yields bytes
// 77 and 97, and the last two leftover bits are dropped.
std::vector<uint8_t> base64Bytes(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;  // padding, line breaks
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// The first digit of each pair is the high nibble, so "ab…" gives out[0] = 0xab.
Bytes32 hexHash(const std::string& text) {
  if (text.size() != 64) throw std::runtime_error("proof case: hash is not 64 hex digits");
  Bytes32 out;
  for (size_t k = 0; k < 32; ++k)
    out[k] = static_cast<uint8_t>(hexDigit(text[2 * k]) * 16 + hexDigit(text[2 * k + 1]));
  return out;
}

BlockIdExt blockIdFromJson(const nlohmann::json& j) {
  BlockIdExt id;
  id.workchain = j.at("wc").get<int32_t>();
  id.shard = std::stoull(j.at("shard").get<std::string>(), nullptr, 16);
  id.seqno = j.at("seqno").get<uint32_t>();
  id.rootHash = hexHash(j.at("root_hash"));
  id.fileHash = hexHash(j.at("file_hash"));
  return id;
}

ValidatorSet validatorSetFromJson(const nlohmann::json& j) {
  ValidatorSet set;
  // A null set gives a default-constructed ValidatorSet with no validators.
  if (j.is_null()) return set;
  set.utimeSince = j.at("utimeSince");
  set.utimeUntil = j.at("utimeUntil");
  set.total = j.at("total");
  set.main = j.at("main");
  set.totalWeight = decimal(j.at("totalWeight"));
  for (const auto& v : j.at("validators")) {
    ValidatorDescr d;
    d.publicKey = hexHash(v.at("publicKey"));
    // The short node id is computed from the public key, not read from the file.
    d.nodeIdShort = validatorNodeIdShort(d.publicKey);
    d.weight = decimal(v.at("weight"));
    set.validators.push_back(d);
  }
  return set;
}

std::string proofCasesDir(const std::string& sourceDir) {
  return sourceDir + "/tests/ton/fixtures/proofs";
}

std::vector<std::string> proofCaseFiles(const std::string& sourceDir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(proofCasesDir(sourceDir))) {
    const std::string name = e.path().filename().string();
    // rfind at position 0 is a prefix test, so files named anchor-… are left out.
    if (e.path().extension() == ".json" && name.rfind("anchor-", 0) != 0)
      out.push_back(e.path().string());
  }
  // directory_iterator has no fixed order; sorting keeps the case list the same on every run.
  std::sort(out.begin(), out.end());
  return out;
}

ProofCase loadProofCase(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("proof case: cannot open " + path);
  std::stringstream text;
  text << in.rdbuf();
  // Each field below is read with at(), which throws on a missing key.
  const auto j = nlohmann::json::parse(text.str());
  ProofCase c;
  c.name = j.at("name");
  const auto& b = j.at("bundle");
  c.bundle.version = b.at("version");
  c.bundle.contract_address = b.at("contract_address");
  c.bundle.account_state_boc = base64Bytes(b.at("account_state_boc"));
  c.bundle.shard_proof_boc = base64Bytes(b.at("shard_proof_boc"));
  c.bundle.proof_boc = base64Bytes(b.at("proof_boc"));
  c.bundle.block_proof_boc = base64Bytes(b.at("block_proof_boc"));
  c.bundle.master_block_id = blockIdFromJson(b.at("master_block_id"));
  c.bundle.shard_block_id = blockIdFromJson(b.at("shard_block_id"));
  c.bundle.block_utime = decimal(b.at("block_utime"));
  c.bundle.last_tx_lt = decimal(b.at("last_tx_lt"));
  c.bundle.last_tx_hash = hexHash(b.at("last_tx_hash"));
  c.bundle.config_seqno = b.at("config_seqno");
  const auto& cp = j.at("checkpoint");
  c.checkpoint.seqno = cp.at("seqno");
  c.checkpoint.lastTxLt = decimal(cp.at("lastTxLt"));
  c.checkpoint.configSeqno = cp.at("configSeqno");
  const auto& a = cp.at("anchor");
  c.checkpoint.anchor.present = a.at("present");
  c.checkpoint.anchor.workchain = a.at("workchain");
  c.checkpoint.anchor.shard = std::stoull(a.at("shard").get<std::string>(), nullptr, 16);
  c.checkpoint.anchor.seqno = a.at("seqno");
  c.checkpoint.anchor.rootHash = hexHash(a.at("rootHash"));
  c.checkpoint.anchor.fileHash = hexHash(a.at("fileHash"));
  c.checkpoint.anchor.validatorSet = validatorSetFromJson(a.at("validatorSet"));
  c.now = decimal(j.at("now"));
  c.maxAge = decimal(j.at("max_age"));
  c.maxDrift = decimal(j.at("max_drift"));
  c.expect = j.at("expect");
  return c;
}

}  // namespace prooftest
