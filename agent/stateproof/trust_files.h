// The state-proof gate's trust files beside the contract file: the trust anchor
// ("<contract>.stateproof-anchor.json", provisioned by an operator, moved by the gate) and the
// checkpoint ("<contract>.stateproof-checkpoint.json", written by the gate). Reading, checking
// and writing them; what each member means and when the gate reads or writes them is the gate's
// manual (agent/stateproof/state_proof_gate.h).
//
// No locks: the gate calls these with its field mutex held where it says so. Files are written
// through writeFile (whole, mode 0600, replaced atomically).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ton/proof/state_proof.h"

namespace application {

// Suffixes of the checkpoint and anchor files, appended to the contract file's path.
inline constexpr const char* kCheckpointSuffix = ".stateproof-checkpoint.json";
inline constexpr const char* kAnchorSuffix = ".stateproof-anchor.json";

// "./" + contract + suffix, or contract + suffix when `contract` is an absolute path.
std::string besideContract(const std::string& contract, const char* suffix);

// --- the anchor ---

// The anchor file's content checked and read into an anchor (present, with its validator set).
// Throws std::runtime_error naming what failed; malformed JSON gives its position only ("not JSON
// (syntax error at byte <n>)", parseJsonWithoutEcho), never bytes of the file.
infrastructure::ton::boc::TrustAnchor anchorFromFileText(const std::string& text);
// The anchor checked from a block id, its configuration proof and its optional block proof (see
// the gate's manual). Throws std::runtime_error naming what failed.
infrastructure::ton::boc::TrustAnchor anchorFromConfigProof(
    const infrastructure::ton::boc::BlockIdExt& block, const std::vector<uint8_t>& configProof,
    const std::vector<uint8_t>& blockProof = {});
// The anchor file's text (compact, sorted keys; "blockProof" only when not empty).
std::string anchorFileText(const infrastructure::ton::boc::BlockIdExt& block,
                           const std::vector<uint8_t>& configProof,
                           const std::vector<uint8_t>& blockProof = {});
// Writes anchorFileText to `path`; nothing when `path` is empty. Throws what writeFile throws.
void writeAnchorFile(const std::string& path, const infrastructure::ton::boc::BlockIdExt& block,
                     const std::vector<uint8_t>& configProof,
                     const std::vector<uint8_t>& blockProof);

// --- the checkpoint ---

// No block pinned: workchain -1, the root shard, seqno 0, zero hashes, anchor not present.
infrastructure::ton::boc::Checkpoint unpinnedCheckpoint();

// Writes the checkpoint file (compact, sorted keys) at `path`; nothing when `path` is empty. A
// failure is logged (WARN) and not thrown: the checkpoint in memory stands.
void persistCheckpoint(const std::string& path,
                       const infrastructure::ton::boc::Checkpoint& checkpoint);

// --- loading both ---

// Loads the anchor file, then the checkpoint file, into `checkpoint` (which holds what the gate
// has so far, unpinnedCheckpoint at first) and logs what each gave. `anchorProvisioned` is set
// when anything lies at the anchor path or the path cannot be looked at; it is never cleared.
// Failures are logged, never thrown: a broken anchor leaves `checkpoint` without a validator
// set, a broken checkpoint file starts the high-water marks again from the anchor's block.
void loadTrustFiles(const std::string& anchorPath, const std::string& checkpointPath,
                    infrastructure::ton::boc::Checkpoint& checkpoint, bool& anchorProvisioned);

}  // namespace application
