// The state-proof verifier: decides whether a bundle from the node proves the device contract's
// state, and reads the device data out of it when it does.
//
// A bundle is accepted only when
//   - the account bag holds the contract's active Account under the contract's own address;
//   - that Account is the one a proved shard state records for the address (accounts dictionary
//     leaf hash = the account's hash), and that shard state is bound to a signed masterchain block:
//       masterchain account: proof_boc = [Merkle proof of the masterchain Block, Merkle proof of
//         its ShardStateUnsplit]; the state's virtual root is the Block's state_update new hash and
//         the Block's virtual root is the verified block; shard_proof_boc is empty;
//       any other workchain: proof_boc = [Merkle proof of the shard Block, of its state] bound the
//         same way, and shard_proof_boc = a Merkle proof of the verified masterchain block whose
//         shard hashes list the account's shard with that shard block's root hash;
//   - the verified block is reached from the pinned checkpoint by a signed chain
//   (verifyBlockChain);
//   - its seqno and time are those of the proved masterchain BlockInfo, neither older than the
//     checkpoint nor outside the age/drift window, and the bundle's block_utime equals that
//     gen_utime (status 5 otherwise);
//   - the contract's code hash is on the allowlist and its data cell parses.
// Every check that fails gives a non-zero status, its text and no device data.
//
// Pure and stateless: reads its inputs, changes none of them, keeps nothing between calls, takes
// no locks, does no input or output. Exceptions other than the parse and layout faults listed at
// each step (allocation failures) leave verify; a bad bundle never does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ton/boc/boc_cell.h"
#include "ton/chain/tl_proof.h"
#include "ton/chain/validator_set.h"

namespace infrastructure::ton::boc {

// The node's answer to GET "state-proof"; the fields bear the names of their JSON members.
struct StateProofBundle {
  uint32_t version = 0;
  std::string contract_address;            // "wc:64-hex-chars"
  std::vector<uint8_t> account_state_boc;  // the contract's full Account cell
  std::vector<uint8_t> shard_proof_boc;    // empty for a masterchain account (see above)
  std::vector<uint8_t> proof_boc;          // two roots: Block proof, ShardStateUnsplit proof
  std::vector<uint8_t> block_proof_boc;    // TL liteServer.partialBlockProof
  BlockIdExt master_block_id;
  BlockIdExt shard_block_id;  // not used by verify
  uint64_t block_utime = 0;   // must equal the proved masterchain gen_utime
  uint64_t last_tx_lt = 0;    // pre-filter against the checkpoint
  Bytes32 last_tx_hash{};     // not used by verify
  uint32_t config_seqno = 0;  // not used by verify
};

// The device's pinned trust anchor and high-water marks (owned by the state-proof gate).
struct Checkpoint {
  uint32_t seqno = 0;  // last accepted masterchain block, 0 when none
  uint64_t lastTxLt = 0;
  uint32_t configSeqno = 0;  // not compared by verify
  TrustAnchor anchor;
};

// The device data proved from, or read out of, the contract.
struct DeviceContractState {
  Bytes32 devicePublicKey{};
  bool lock = false;
  int32_t nodeWorkchain = 0;
  Bytes32 nodeHash{};
  bool hasNode = false;
  std::map<std::string, uint8_t> owners;  // owner key as 64 lower-case hex characters -> value
  bool stat = false;
  bool events = false;
  std::string cronSchedule;
};

struct UnverifiedAccountState {
  bool ok = false;
  std::string error;  // the failure text, or the success note
  DeviceContractState state;
};

enum VerifyStatus : int32_t {
  Accepted = 0,
  RejectedParse = 1,
  RejectedMerkle = 2,
  RejectedBinding = 3,
  RejectedChain = 4,
  RejectedRootBinding = 5,
  RejectedNoCheckpoint = 6,
  RejectedDataCell = 7,
  RejectedStale = 8,
  RejectedFuture = 9,
  RejectedNotMonotonic = 10,
};

struct VerifyResult {
  VerifyStatus status = RejectedParse;
  std::string message;
  DeviceContractState state;  // only when Accepted
  uint64_t lastTransLt = 0;   // only when Accepted: from the proved accounts dictionary
};

// "accepted", "rejected: BoC/TL parse error", ..., or "unknown". Static text.
const char* verifyStatusText(int32_t status);

// 64 lower-case hexadecimal characters.
std::string hashToHex(const Bytes32& hash);

class StateProofVerifier {
 public:
  virtual ~StateProofVerifier() = default;
  // `now` in Unix seconds; `max_age` and `max_drift` in seconds.
  virtual VerifyResult verify(const StateProofBundle& bundle, const Checkpoint& checkpoint,
                              uint64_t now, uint64_t max_age, uint64_t max_drift) const = 0;
};

class BocStateProofVerifier : public StateProofVerifier {
 public:
  ~BocStateProofVerifier() override {}
  VerifyResult verify(const StateProofBundle& bundle, const Checkpoint& checkpoint, uint64_t now,
                      uint64_t max_age, uint64_t max_drift) const override;
};

// Reads the device data from the bundle's account bag alone, with no trust anchor: for use only
// while the device has no pinned validator set, and marked unverified by the caller. Never throws
// for a fault of the account bag; exceptions that are not BocParseError from its parse pass.
UnverifiedAccountState parseAccountStateUnverified(const StateProofBundle& bundle);

}  // namespace infrastructure::ton::boc
