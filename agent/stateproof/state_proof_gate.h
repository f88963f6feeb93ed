// The state-proof gate: keeps the device's copy of its contract state (lock, stat and events
// switches, device key, node, owner keys, collector schedule) in step with the contract on chain.
//
// A pull fetches a bundle from the device's node (GET "state-proof"), checks that it is about this
// device's own contract, has it verified (BocStateProofVerifier) against the checkpoint and applies
// the proved contract data to the device state. Every refusal and failure leaves the device state,
// the checkpoint and the anchor as they were, and is logged.
//
// Trust. The chain check needs a validator set to start from; the device gets it from the trust
// anchor file, which an operator provisions beside the checkpoint file:
//
//   <contract file>.stateproof-anchor.json   one JSON object:
//     "block_id"     a masterchain key block: {"wc": -1, "shard": "8000000000000000",
//                    "seqno": n, "root_hash": 64 hex, "file_hash": 64 hex}
//     "configProof"  standard base64 of a bag of cells with one Merkle-proof root whose virtual
//                    root is block_id.root_hash; it keeps the path to configuration parameter 34
//                    (the validator set that signs after the block) and, unless "blockProof" is
//                    given, the block's BlockInfo
//     "blockProof"   optional, standard base64 of a Merkle proof of the same block that keeps its
//                    BlockInfo (the device writes it when it moves the anchor: the configuration
//                    proofs of a chain's links prune BlockInfo)
//   Other members are ignored (a set written beside the proof is never trusted: the set is read
//   from the proof), so tests/ton/fixtures/proofs/anchor-*.json can be provisioned as they are.
//
// The anchor is checked when it is loaded: the proof is a sound Merkle proof bound to the block's
// root hash, the BlockInfo (of the block proof, else of the configuration proof; bound to the same
// root hash) is a masterchain key block with the stated seqno, and parameter 34 parses with the
// verifier's own readers. A valid anchor gives verify its validator set; an anchor
// file that exists but does not pass keeps the gate closed (nothing is applied, not even the
// unverified bootstrap state) until it is fixed and the agent restarted. So does an anchor path
// that cannot be looked at (a symbolic link loop, a name too long, no permission on the way: any
// failure but "no such file"), since it may hide a provisioned anchor.
//
// Without an anchor file (nothing at its path) the verifier answers RejectedNoCheckpoint and the
// gate applies the bundle's unverified parse, marked stateVerified = false, unless the stored
// state is already verified (never downgraded). That is the node's word: until an anchor is
// provisioned, the node decides the device's lock and owners.
//
// After an accepted bundle the high-water marks (masterchain seqno, the account's last
// transaction lt, config seqno) move to the bundle's. The anchor moves only to a key block whose
// validator set the accepted chain itself proved: a link that ends at a key block followed by a
// link out of that block whose configuration proof gave the set that signed it. The anchor file is
// then rewritten (atomically) with that block and that configuration proof, so the verified path
// survives restarts and validator-set rotations.
//
//   <contract file>.stateproof-checkpoint.json   one compact JSON object, sorted keys:
//     "configSeqno" (uint32), "fileHash", "rootHash" (64 lower-case hex), "lastSeqno" (uint32:
//     the high-water masterchain seqno), "lastTxLt" (uint64 number), "seqno" (uint32), "shard"
//     (16 lower-case hex digits), "workchain" (int32). seqno/shard/workchain/rootHash/fileHash
//     name the pinned anchor block; when an anchor file is loaded its block wins over them. A
//     file without "lastSeqno" reads it as "seqno". Absent members take their defaults (0, zero
//     hashes, "8000000000000000", -1). A checkpoint that does not load (unreadable, malformed, or
//     a path that cannot be looked at) counts as none: the high-water marks start again from the
//     anchor's block, or the anchor stays unpinned when no anchor file loaded.
//
// The request: GET "state-proof" to the device's node with the query members "address" (the
// device's contract address as stored) and, while an anchor block is pinned, "checkpoint" =
// "<wc>:<shard as 16 lower-case hex>:<seqno>:<root hash hex>:<file hash hex>" of that block: the
// node proves its bundle's masterchain block from there (liteServer.partialBlockProof from the
// pinned block to master_block_id).
//
// Both files live beside the contract file: "./" + localFiles.contract (default
// "corvane.contract.json") + the suffix, or the absolute contract path + the suffix.
//
// A pull, step by step. Each step checks one rule; the first that fails ends the pull with its
// one log line, and nothing but lastVerify (once set) has changed:
//   checkRegistered           the device has a contract address (else a DEBUG line, no request)
//   fetchBundle               the node answers (DEBUG while the node is not yet resolved, WARN for
//                             any other failure)
//   checkNotEmpty             the answer is not empty
//   readBundle                it reads as a bundle (parseStateProofBundle, bundle_json.h)
//   checkOwnContract          it is about this device's own account (either address form)
// The pull has then reached verification: lastVerify is set and the bundle is verified against
// the checkpoint. Without a validator set (RejectedNoCheckpoint), the unverified path:
//   checkNoAnchorProvisioned  no anchor file lies at its path (a broken one shuts this path)
//   readUnverified            the account's data reads without a proof
//   checkUnverifiedKey        the device key it names is this device's own
//   checkNotDowngrading       the stored state is not verified
//   applyUnverified           WARN that the state is unverified, then applied so
// Otherwise:
//   checkAccepted             verify accepted the bundle
//   checkVerifiedKey          the proved device key is this device's own
//   acceptVerified            the high-water marks advance, the anchor moves (rotateAnchor), the
//                             state is applied verified, INFO "bundle ACCEPTED"
//
// Where the parts are: the bundle's JSON reader in bundle_json.h; the anchor and checkpoint
// files (read, checked, written as described above) in trust_files.h, with the strict JSON
// readers they share with the bundle in proof_json.h; the thread that keeps the floor and serves
// pull requests in state_proof_thread.h.
//
// Threads. Pulls are serialised (one at a time, in the order they take the pull lock), so an older
// bundle can never overwrite the state a newer one applied. The gate's field mutex is never held
// during a node request, a verification or an application, and never together with the
// device-state lock. A pull needs the CoAP mutex (through the node client): never call one from a
// CoAP handler; the "/sync" handler raises StateProofPullRequest instead, which the state-proof
// thread (runStateProofThread, state_proof_thread.h) takes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/service_settings.h"
#include "platform/thread_safety.h"
#include "ton/proof/state_proof.h"

namespace infrastructure::coap {
class NodeClient;
}

namespace application {

class StateProofGate {
 public:
  using Clock = std::function<int64_t()>;
  using OwnKey = std::function<std::string()>;

  // The floor's retry pace, in seconds: while no pull has reached verification or the floor is
  // overdue, and when floorWait cannot be had.
  static constexpr int64_t kFloorRetrySeconds = 30;

  // `clock` gives Unix seconds (nowSeconds by default); `ownKey` the device's Ed25519 public key
  // as hex (the device crypto's publicSignHex by default).
  explicit StateProofGate(Clock clock = {}, OwnKey ownKey = {});
  StateProofGate(const StateProofGate&) = delete;
  StateProofGate& operator=(const StateProofGate&) = delete;

  // The process-wide gate.
  static StateProofGate& instance();

  // The durations: verify_floor, max_age and max_drift (agent/service_settings.h, which reads and
  // checks them at start-up; a bad one has already been refused there and keeps its default).
  // Until called, the defaults of StateProofSettings. Start-up calls it before the state-proof
  // thread runs.
  void useSettings(const StateProofSettings& settings) EXCLUDES(mutex_);

  // Once per gate: reads localFiles.contract and loads the anchor and checkpoint files. Later
  // calls do nothing; a call that throws (nothing expected does) leaves the gate unconfigured, so
  // the next one tries again and no pull runs before it succeeds. The files are read with the
  // field mutex held.
  void ensureConfigured() EXCLUDES(mutex_);

  // Pull now (a node-signed "/sync", a registration). `client` is the node to ask (the process's
  // node client by default). Never call from a CoAP handler.
  void onSyncSignal() EXCLUDES(pullMutex_, mutex_);
  void onSyncSignal(const infrastructure::coap::NodeClient& client) EXCLUDES(pullMutex_, mutex_);

  // Pulls when no pull has reached verification yet or verify_floor has passed since the last.
  void floorTick() EXCLUDES(pullMutex_, mutex_);
  void floorTick(const infrastructure::coap::NodeClient& client) EXCLUDES(pullMutex_, mutex_);

  // How long the state-proof thread may sleep before the next floor tick: kFloorRetrySeconds
  // while no pull has reached verification or the floor is overdue, else until the floor falls
  // due, never longer than verify_floor (a clock set back does not stall the floor).
  int64_t floorWait() const EXCLUDES(mutex_);

  // One pull, verification and application, serialised with every other pull of this gate.
  void pullAndVerify(const infrastructure::coap::NodeClient& client) EXCLUDES(pullMutex_, mutex_);

  // Writes contract data into the device state under its lock and saves it; logs a failed save.
  void applyState(const infrastructure::ton::boc::DeviceContractState& state, bool verified)
      EXCLUDES(mutex_);

  // True when `key` is this device's Ed25519 public key; false when the own key's text does not
  // decode.
  bool isOwnSigningKey(const infrastructure::ton::boc::Bytes32& key) const;

  // Observers (copies taken under the field mutex).
  infrastructure::ton::boc::Checkpoint checkpoint() const EXCLUDES(mutex_);
  int64_t lastVerify() const EXCLUDES(mutex_);
  std::string checkpointPath() const EXCLUDES(mutex_);
  std::string anchorPath() const EXCLUDES(mutex_);

 private:
  // Runs the pull's steps (above) in order; the checks are free functions of
  // state_proof_gate.cpp, the steps below those that change the gate.
  void pullLocked(const infrastructure::coap::NodeClient& client) REQUIRES(pullMutex_)
      EXCLUDES(mutex_);
  // The pull has reached verification: lastVerify becomes now, which is returned.
  int64_t startVerification() EXCLUDES(mutex_);
  // The unverified path's last step: the WARN line, then the state applied unverified.
  void applyUnverified(const infrastructure::ton::boc::DeviceContractState& state,
                       const char* statusText) EXCLUDES(mutex_);
  // An accepted bundle: the high-water marks advance (never back) and are persisted, the anchor
  // follows (rotateAnchor), the state is applied verified, and the INFO line is written.
  void acceptVerified(const infrastructure::ton::boc::StateProofBundle& bundle,
                      const infrastructure::ton::boc::VerifyResult& result) REQUIRES(pullMutex_)
      EXCLUDES(mutex_);
  // The key block the accepted chain proved a set for, written to the anchor file and pinned.
  // The pull lock keeps the pinned block from moving between its read and its write.
  void rotateAnchor(const infrastructure::ton::boc::StateProofBundle& bundle) REQUIRES(pullMutex_)
      EXCLUDES(mutex_);
  int64_t now() const;

  // Both set at construction and never changed.
  Clock clock_;
  OwnKey ownKey_;

  // Held for a whole pull: pulls never overlap. Taken before mutex_, never under it.
  threading::Mutex pullMutex_ ACQUIRED_BEFORE(mutex_);

  mutable threading::Mutex mutex_;  // guards every field below
  int64_t lastVerify_ GUARDED_BY(mutex_) = 0;
  int64_t verifyFloor_ GUARDED_BY(mutex_) = 1800;
  int64_t maxAge_ GUARDED_BY(mutex_) = 1800;
  int64_t maxDrift_ GUARDED_BY(mutex_) = 60;
  infrastructure::ton::boc::Checkpoint checkpoint_ GUARDED_BY(mutex_);
  std::string checkpointPath_ GUARDED_BY(mutex_);
  std::string anchorPath_ GUARDED_BY(mutex_);
  // An anchor file exists: the unverified path is closed even when it failed to load.
  bool anchorProvisioned_ GUARDED_BY(mutex_) = false;
  bool configured_ GUARDED_BY(mutex_) = false;
};

}  // namespace application
