// The trust anchor and checkpoint files: checked reading, writing, and loading both at start.
#include "agent/stateproof/trust_files.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "agent/stateproof/proof_json.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "ton/boc/boc_parser.h"
#include "ton/records/block_records.h"

namespace application {

namespace boc = infrastructure::ton::boc;
using nlohmann::json;
using proof_json::base64Member;
using proof_json::blockIdJson;
using proof_json::fail;
using proof_json::hashMember;
using proof_json::int32Member;
using proof_json::kRootShard;
using proof_json::requiredObject;
using proof_json::shardHex;
using proof_json::shardMember;
using proof_json::textMember;
using proof_json::unsignedMember;

// A path starting with '/' is kept as is; any other, even an empty one, gets "./" in front. For
// example, "wallet" with kAnchorSuffix gives "./wallet.stateproof-anchor.json".
std::string besideContract(const std::string& contract, const char* suffix) {
  if (!contract.empty() && contract.front() == '/') return contract + suffix;
  return "./" + contract + suffix;
}

boc::TrustAnchor anchorFromConfigProof(const boc::BlockIdExt& block,
                                       const std::vector<uint8_t>& configProof,
                                       const std::vector<uint8_t>& blockProof) {
  // Only a masterchain block on the root shard can anchor. Any other workchain or shard is refused
  // before either proof is parsed.
  if (block.workchain != -1 || block.shard != kRootShard) {
    throw std::runtime_error("anchor block is not a masterchain block");
  }
  // The verifier's own derivation: a sound Merkle proof, bound to the block's root hash, with a
  // readable parameter 34.
  boc::BlockLink link;
  link.from = block;
  link.configProof = configProof;
  boc::ValidatorSet set;
  // Only link.from and link.configProof are filled in. The derived validator set lands in `set`
  // and is moved into the anchor at the end, so nothing is returned until every later check has
  // passed.
  const int code = boc::deriveLinkValidatorSet(link, set);
  if (code != boc::kChainOk) {
    throw std::runtime_error(std::string("configProof: ") + boc::chainCheckText(code));
  }
  // The key-block flag and seqno: from the block proof when there is one (a configuration proof
  // may prune BlockInfo), else from the configuration proof itself.
  const char* source = blockProof.empty() ? "configProof" : "blockProof";
  // Whichever proof supplies BlockInfo must first pass the Merkle check against block.rootHash.
  // That binds its content to the block id before anything is read from it.
  const auto root = boc::parseBoc(blockProof.empty() ? configProof : blockProof).singleRoot();
  const int merkle = checkMerkleProof(*root, block.rootHash);
  if (merkle != boc::kMerkleOk) {
    throw std::runtime_error(std::string(source) + ": " + boc::merkleCheckText(merkle));
  }
  boc::BlockInfoFields info;
  try {
    // root->refs[0] is read as the block's BlockInfo. A read failure is rethrown with the source's
    // name, so the log tells which proof failed.
    info = boc::readBlockInfo(root->refs[0]);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(source) + ": " + e.what());
  }
  if (info.notMaster || info.workchain != -1) {
    throw std::runtime_error(std::string(source) + ": BlockInfo is not a masterchain block's");
  }
  if (!info.keyBlock) throw std::runtime_error(std::string(source) + ": not a key block");
  // The seqno must match the block id's. For example, block_id seqno 100 against BlockInfo seqno
  // 99 fails as "blockProof: BlockInfo seqno 99 != block_id seqno 100".
  if (info.seqno != block.seqno) {
    throw std::runtime_error(std::string(source) + ": BlockInfo seqno " +
                             std::to_string(info.seqno) + " != block_id seqno " +
                             std::to_string(block.seqno));
  }
  return boc::trustAnchorAt(block, std::move(set));
}

boc::TrustAnchor anchorFromFileText(const std::string& text) {
  // Its faults are logged: a syntax error gives its position, never the file's bytes.
  const json j = parseJsonWithoutEcho(text);
  if (!j.is_object()) throw std::runtime_error("anchor: expected a JSON object");
  const boc::BlockIdExt block = parseBlockId(requiredObject(j, "block_id"));
  // configProof is checked as text first, so an absent or empty member fails as "missing" before
  // any decoding. blockProof goes straight to base64Member; when it comes back empty, the
  // configuration proof supplies BlockInfo instead.
  const std::string* proof = textMember(j, "configProof");
  if (proof == nullptr || proof->empty()) fail("configProof", "missing");
  return anchorFromConfigProof(block, base64Member(j, "configProof"),
                               base64Member(j, "blockProof"));
}

std::string anchorFileText(const boc::BlockIdExt& block, const std::vector<uint8_t>& configProof,
                           const std::vector<uint8_t>& blockProof) {
  json j = {{"block_id", blockIdJson(block)},
            {"configProof", base64_encode(configProof.data(), configProof.size())}};
  // Leaving out an empty block proof means anchorFromFileText, reading this text back, takes
  // BlockInfo from the configuration proof, just as the direct check did.
  if (!blockProof.empty()) j["blockProof"] = base64_encode(blockProof.data(), blockProof.size());
  return j.dump();
}

void writeAnchorFile(const std::string& path, const boc::BlockIdExt& block,
                     const std::vector<uint8_t>& configProof,
                     const std::vector<uint8_t>& blockProof) {
  // An empty path means no anchor file is kept. Unlike persistCheckpoint, a writeFile failure
  // reaches the caller.
  if (path.empty()) return;
  writeFile(path, anchorFileText(block, configProof, blockProof), 0600);
}

// Only workchain and shard are set here; every other field keeps boc::Checkpoint's defaults.
boc::Checkpoint unpinnedCheckpoint() {
  boc::Checkpoint checkpoint;
  checkpoint.anchor.workchain = -1;
  checkpoint.anchor.shard = kRootShard;
  return checkpoint;
}

void persistCheckpoint(const std::string& path, const boc::Checkpoint& checkpoint) {
  if (path.empty()) return;
  try {
    const boc::TrustAnchor& a = checkpoint.anchor;
    // These keys are the ones checkpointFromFileText reads. The validator set is never written, so
    // a checkpoint file alone never restores one.
    const json j = {{"configSeqno", checkpoint.configSeqno},
                    {"fileHash", boc::hashToHex(a.fileHash)},
                    {"lastSeqno", checkpoint.seqno},
                    {"lastTxLt", checkpoint.lastTxLt},
                    {"rootHash", boc::hashToHex(a.rootHash)},
                    {"seqno", a.seqno},
                    {"shard", shardHex(a.shard)},
                    {"workchain", a.workchain}};
    writeFile(path, j.dump(), 0600);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn, "StateProofGate: failed to persist checkpoint: %s", e.what());
  }
}

namespace {

// What a checkpoint file holds.
struct CheckpointFile {
  boc::TrustAnchor block;  // the pinned block, present, without a validator set
  uint32_t lastSeqno = 0;
  uint64_t lastTxLt = 0;
  uint32_t configSeqno = 0;
};

// Members in this order: the first that does not read names the failure.
CheckpointFile checkpointFromFileText(const std::string& text) {
  const json j = parseJsonWithoutEcho(text);
  if (!j.is_object()) throw std::runtime_error("expected a JSON object");
  CheckpointFile file;
  boc::TrustAnchor& block = file.block;
  // The pinned block is marked present with no validator set: the file carries only the block's
  // identity.
  block.present = true;
  // The last argument of each numeric read is its upper bound, which keeps the static_cast to
  // uint32_t from truncating. The middle argument is the value used when the member is absent.
  block.workchain = int32Member(j, "workchain", -1);
  block.shard = shardMember(j, "shard");
  block.seqno =
      static_cast<uint32_t>(unsignedMember(j, "seqno", 0, std::numeric_limits<uint32_t>::max()));
  block.rootHash = hashMember(j, "rootHash");
  block.fileHash = hashMember(j, "fileHash");
  // The default for lastSeqno is the block's seqno, read just above. A file without lastSeqno
  // therefore starts the high-water mark at the pinned block itself.
  file.lastSeqno = static_cast<uint32_t>(
      unsignedMember(j, "lastSeqno", block.seqno, std::numeric_limits<uint32_t>::max()));
  file.lastTxLt = unsignedMember(j, "lastTxLt", 0, std::numeric_limits<uint64_t>::max());
  file.configSeqno = static_cast<uint32_t>(
      unsignedMember(j, "configSeqno", 0, std::numeric_limits<uint32_t>::max()));
  return file;
}

// Anything at the path (a directory, a dangling link) counts as provisioned, and so does a path
// that cannot be looked at: a damaged anchor must close the gate, not reopen the unverified path.
void loadAnchorFile(const std::string& anchorPath, boc::Checkpoint& checkpoint,
                    bool& anchorProvisioned) {
  bool present = true;
  try {
    present = entryExists(anchorPath);
  } catch (const std::exception& e) {
    // An unexaminable path counts as provisioned but loads nothing, so checkpoint keeps no
    // validator set from this file.
    anchorProvisioned = true;
    logMessage(LogLevel::Error,
               "StateProofGate: trust anchor cannot be examined — no state is applied until it is "
               "fixed: %s",
               e.what());
    return;
  }
  // Only a confirmed absence leaves anchorProvisioned untouched. Then the checkpoint file alone
  // can pin a block, without validators.
  if (!present) {
    logMessage(LogLevel::Info,
               "StateProofGate: no trust anchor at %s (state from the node is applied "
               "UNVERIFIED until one is provisioned)",
               anchorPath.c_str());
    return;
  }
  // This is set before reading, so a file that fails to parse or verify still counts as
  // provisioned while checkpoint stays as it was.
  anchorProvisioned = true;
  try {
    boc::TrustAnchor anchor = anchorFromFileText(readFile(anchorPath));
    // checkpoint changes only after anchorFromFileText succeeds. seqno restarts at the anchor's
    // key block, and loadCheckpointFile may raise it.
    checkpoint.anchor = std::move(anchor);
    checkpoint.seqno = checkpoint.anchor.seqno;
    logMessage(LogLevel::Info,
               "StateProofGate: trust anchor loaded: key block seqno=%u, %zu validators",
               checkpoint.anchor.seqno, checkpoint.anchor.validatorSet.validators.size());
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error,
               "StateProofGate: trust anchor %s refused — no state is applied until it is "
               "fixed: %s",
               anchorPath.c_str(), e.what());
  }
}

void loadCheckpointFile(const std::string& checkpointPath, boc::Checkpoint& checkpoint) {
  // anchored depends on the validator set checkpoint holds on entry, which is normally the one
  // loadAnchorFile has just placed.
  const bool anchored = !checkpoint.anchor.validatorSet.validators.empty();
  try {
    // Only "no such file" is no checkpoint; a path that cannot be looked at is one that failed.
    if (!entryExists(checkpointPath)) {
      logMessage(LogLevel::Info, "StateProofGate: no persisted checkpoint at %s",
                 checkpointPath.c_str());
      return;
    }
    const CheckpointFile file = checkpointFromFileText(readFile(checkpointPath));
    // Without validators, the file's block is pinned as it stands. With them, only seqno moves up:
    // an anchor at 500 and a file lastSeqno of 480 give 500, while 520 gives 520.
    if (!anchored) {
      checkpoint.anchor = file.block;
      checkpoint.seqno = file.lastSeqno;
    } else {
      // The anchor file is the trust root; the checkpoint only adds the high-water marks.
      checkpoint.seqno = std::max(file.lastSeqno, checkpoint.anchor.seqno);
    }
    // lastTxLt and configSeqno come from the file in both cases.
    checkpoint.lastTxLt = file.lastTxLt;
    checkpoint.configSeqno = file.configSeqno;
    logMessage(LogLevel::Info, "StateProofGate: loaded persisted checkpoint seqno=%u%s",
               checkpoint.seqno, anchored ? "" : " (no validator set: verify() stays fail-closed)");
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn,
               "StateProofGate: failed to load checkpoint (%s) — treating as unpinned "
               "(fail-closed): %s",
               checkpointPath.c_str(), e.what());
    // On failure, an anchored checkpoint falls back to its anchor's seqno with both marks zeroed.
    // An unanchored one is reset to unpinnedCheckpoint, dropping any block it held on entry.
    if (anchored) {
      checkpoint.seqno = checkpoint.anchor.seqno;
      checkpoint.lastTxLt = 0;
      checkpoint.configSeqno = 0;
    } else {
      checkpoint = unpinnedCheckpoint();
    }
  }
}

}  // namespace

void loadTrustFiles(const std::string& anchorPath, const std::string& checkpointPath,
                    boc::Checkpoint& checkpoint, bool& anchorProvisioned) {
  // The anchor is loaded first because loadCheckpointFile uses its validator set to decide whether
  // the file's block may replace the pinned one.
  loadAnchorFile(anchorPath, checkpoint, anchorProvisioned);
  loadCheckpointFile(checkpointPath, checkpoint);
}

}  // namespace application
