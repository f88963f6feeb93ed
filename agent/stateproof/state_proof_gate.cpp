/*
 * Runs the device's state-proof pull and keeps the gate's trust state. pullLocked fills one Pull
 * record through a chain of step functions, each returning nothing to go on or a Stop that holds
 * the pull's one log line. The verifier's status splits the chain into two paths: the unverified
 * bootstrap path, which ends in applyUnverified, and the accepted path, which ends in
 * acceptVerified. acceptVerified advances and persists the checkpoint, calls rotateAnchor and
 * applies the state. floorTick and floorWait pace pulls from lastVerify_ and verifyFloor_, and
 * onSyncSignal and floorTick call ensureConfigured before pulling so the trust files are loaded.
 */
#include "agent/stateproof/state_proof_gate.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include "agent/node/node_client.h"
#include "agent/stateproof/bundle_json.h"
#include "agent/stateproof/proof_json.h"
#include "agent/stateproof/trust_files.h"
#include "foundation/config/yaml_config.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "ton/address.h"
#include "ton/chain/tl_proof.h"

namespace application {

namespace boc = infrastructure::ton::boc;
using boc::Bytes32;

namespace {

const char* yesNo(bool value) { return value ? "true" : "false"; }

// Reads the store anew each time, so a stop line reports the lock as stored when the line is made,
// not as the pull's snapshot had it.
bool storedLock() { return infrastructure::storage::fileDeviceState.snapshot().lock; }

// --- the pull's steps ---

// Why a pull stops: the one line it leaves in the log.
struct Stop {
  LogLevel level;
  std::string line;
};

// A step returns nothing to go on, or why the pull stops there.
using Step = std::optional<Stop>;

// The line is cut where logMessage would cut it, so that logging it is logging the format.
Stop stop(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf keeps at most 2047 characters plus the terminator; on an encoding error (negative n)
// the line is emptied instead of being left unset.
Stop stop(LogLevel level, const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) line[0] = '\0';
  return Stop{level, line};
}

// Debug stops go to logDebug, every other level to logMessage at the stop's own level.
void logStop(const Stop& s) {
  if (s.level == LogLevel::Debug) {
    logDebug("%s", s.line);
  } else {
    logMessage(s.level, "%s", s.line.c_str());
  }
}

// What one pull learns, in the order it learns it.
struct Pull {
  // The device state as the pull starts; its address is what the pull asks about and checks the
  // bundle against.
  DeviceState device;
  // The gate's fields, copied under its field mutex once the device is known to be registered.
  boc::Checkpoint checkpoint;
  int64_t maxAge = 0;
  int64_t maxDrift = 0;
  bool anchorProvisioned = false;
  std::vector<uint8_t> body;
  boc::StateProofBundle bundle;
  int64_t verifyAt = 0;
  boc::VerifyResult result;
  const char* statusText = "";
  boc::UnverifiedAccountState unverified;  // only on the path without a trust anchor
};

// An empty contract address means not registered; the pull ends before any request.
Step checkRegistered(const Pull& pull) {
  if (!pull.device.address.empty()) return std::nullopt;
  return stop(LogLevel::Debug, "StateProofGate: device not yet registered, skipping pull");
}

// The query names the device and, while a block is pinned, the block the node proves from.
std::map<std::string, std::string> pullQuery(const Pull& pull) {
  std::map<std::string, std::string> query{{"address", pull.device.address}};
  if (pull.checkpoint.anchor.present) {
    const boc::TrustAnchor& a = pull.checkpoint.anchor;
    // For an anchor at workchain -1, shard kRootShard, seqno 100, this starts
    // "-1:8000000000000000:100:" and is followed by the two hashes in hex, separated by a colon.
    query["checkpoint"] = std::to_string(a.workchain) + ":" + proof_json::shardHex(a.shard) + ":" +
                          std::to_string(a.seqno) + ":" + boc::hashToHex(a.rootHash) + ":" +
                          boc::hashToHex(a.fileHash);
  }
  return query;
}

// A node not yet resolved is the normal state before registration, not a failure.
Step fetchBundle(const infrastructure::coap::NodeClient& client, Pull& pull) {
  try {
    pull.body = client.GET("state-proof", pullQuery(pull), "");
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    return stop(LogLevel::Debug, "StateProofGate: node endpoint not yet resolved, skipping pull");
  } catch (const std::exception& e) {
    return stop(LogLevel::Warn,
                "StateProofGate: GET /state-proof failed (keeping last verified state, "
                "fail-closed): %s",
                e.what());
  }
  return std::nullopt;
}

Step checkNotEmpty(const Pull& pull) {
  if (!pull.body.empty()) return std::nullopt;
  return stop(LogLevel::Warn,
              "StateProofGate: empty /state-proof response (fail-closed, no change)");
}

Step readBundle(Pull& pull) {
  try {
    pull.bundle = parseStateProofBundle(std::string(pull.body.begin(), pull.body.end()));
  } catch (const std::exception& e) {
    return stop(LogLevel::Warn, "StateProofGate: malformed StateProofBundle JSON: %s", e.what());
  }
  return std::nullopt;
}

// Both forms of an address name the same account: compare what they name, not their texts.
Step checkOwnContract(const Pull& pull) {
  // An address that does not parse, on either side, counts as a mismatch.
  bool sameAccount = false;
  try {
    sameAccount = infrastructure::ton::parseAddress(pull.bundle.contract_address) ==
                  infrastructure::ton::parseAddress(pull.device.address);
  } catch (const std::exception&) {
    sameAccount = false;
  }
  if (sameAccount) return std::nullopt;
  return stop(LogLevel::Warn,
              "StateProofGate: bundle contract_address (%s) does not match this device's own "
              "address (%s) — refusing bundle (possible cross-device bundle substitution)",
              pull.bundle.contract_address.c_str(), pull.device.address.c_str());
}

void verifyBundle(Pull& pull) {
  const boc::BocStateProofVerifier verifier;
  // The checkpoint and durations are the copies taken at the pull's start, so a settings change or
  // an anchor move during the pull does not reach this verification.
  pull.result =
      verifier.verify(pull.bundle, pull.checkpoint, static_cast<uint64_t>(pull.verifyAt),
                      static_cast<uint64_t>(pull.maxAge), static_cast<uint64_t>(pull.maxDrift));
  pull.statusText = boc::verifyStatusText(pull.result.status);
}

// Without a validator set, a provisioned anchor that did not load keeps the unverified path shut.
Step checkNoAnchorProvisioned(const Pull& pull) {
  if (!pull.anchorProvisioned) return std::nullopt;
  return stop(LogLevel::Warn,
              "StateProofGate: bundle rejected (%s) and the provisioned trust anchor did not "
              "load — refusing unverified state (lock stays %s)",
              pull.statusText, yesNo(storedLock()));
}

Step readUnverified(Pull& pull) {
  pull.unverified = boc::parseAccountStateUnverified(pull.bundle);
  if (pull.unverified.ok) return std::nullopt;
  return stop(LogLevel::Warn,
              "StateProofGate: bundle rejected (%s) and unverified fallback parse also failed "
              "(%s) — keeping last known state (lock stays %s)",
              pull.statusText, pull.unverified.error.c_str(), yesNo(storedLock()));
}

// ownKey is used only to print this device's key in the refusal line; the comparison itself is
// done by isOwnSigningKey.
Step checkUnverifiedKey(const Pull& pull, const StateProofGate& gate,
                        const StateProofGate::OwnKey& ownKey) {
  const Bytes32& key = pull.unverified.state.devicePublicKey;
  if (gate.isOwnSigningKey(key)) return std::nullopt;
  return stop(LogLevel::Warn,
              "StateProofGate: unverified bundle's devicePublicKey (%s) does not match this "
              "device's own signing key (%s) — refusing to apply",
              boc::hashToHex(key).c_str(), ownKey().c_str());
}

// The store is read again: a verified state may have been applied since the pull began.
Step checkNotDowngrading(const Pull& pull) {
  // The lock logged is the fresh one, which may differ from the pull's snapshot.
  const DeviceState fresh = infrastructure::storage::fileDeviceState.snapshot();
  if (!fresh.stateVerified) return std::nullopt;
  return stop(LogLevel::Info,
              "StateProofGate: no trust anchor yet (%s) but local state is already VERIFIED — "
              "refusing to downgrade it with an unverified parse (lock stays %s)",
              pull.statusText, yesNo(fresh.lock));
}

Step checkAccepted(const Pull& pull) {
  // Any status other than Accepted stops here; RejectedNoCheckpoint never reaches this step
  // because it took the unverified branch.
  if (pull.result.status == boc::Accepted) return std::nullopt;
  return stop(LogLevel::Warn,
              "StateProofGate: bundle rejected (%s) — keeping last verified state (lock stays "
              "%s): %s",
              pull.statusText, yesNo(storedLock()), pull.result.message.c_str());
}

Step checkVerifiedKey(const Pull& pull, const StateProofGate& gate,
                      const StateProofGate::OwnKey& ownKey) {
  const Bytes32& key = pull.result.state.devicePublicKey;
  if (gate.isOwnSigningKey(key)) return std::nullopt;
  return stop(LogLevel::Warn,
              "StateProofGate: VERIFIED bundle's devicePublicKey (%s) does not match this "
              "device's own signing key (%s) — refusing to apply (checkpoint not advanced)",
              boc::hashToHex(key).c_str(), ownKey().c_str());
}

}  // namespace

// An empty clock or key function is replaced by the default, so clock_ and ownKey_ are always
// callable; the checkpoint starts unpinned until ensureConfigured loads the trust files.
StateProofGate::StateProofGate(Clock clock, OwnKey ownKey)
    : clock_(clock ? std::move(clock) : Clock(&nowSeconds)),
      ownKey_(ownKey ? std::move(ownKey) : OwnKey([] {
        return infrastructure::crypto::deviceCrypto().publicSignHex();
      })),
      checkpoint_(unpinnedCheckpoint()) {}

StateProofGate& StateProofGate::instance() {
  static StateProofGate gate;
  return gate;
}

int64_t StateProofGate::now() const { return clock_(); }

// New durations reach the next pull, which copies maxAge_ and maxDrift_ at its start; verifyFloor_
// is read by each floorTick and floorWait.
void StateProofGate::useSettings(const StateProofSettings& settings) {
  threading::MutexLock lock(mutex_);
  verifyFloor_ = settings.verifyFloor;
  maxAge_ = settings.maxAge;
  maxDrift_ = settings.maxDrift;
}

bool StateProofGate::isOwnSigningKey(const Bytes32& key) const {
  try {
    // The own key is asked for on each call; a text that does not decode, or that decodes to a
    // length other than the key's, gives false.
    const std::vector<uint8_t> own = hex_decode(ownKey_());
    return own.size() == key.size() && std::equal(own.begin(), own.end(), key.begin());
  } catch (const std::exception&) {
    return false;
  }
}

void StateProofGate::ensureConfigured() {
  threading::MutexLock lock(mutex_);
  if (configured_) return;
  const std::string contract = yamlConfig.has("localFiles.contract")
                                   ? yamlConfig.getString("localFiles.contract")
                                   : std::string("corvane.contract.json");
  // Both paths come from the same contract path, so the two files sit side by side; loadTrustFiles
  // then fills checkpoint_ and anchorProvisioned_ in place.
  checkpointPath_ = besideContract(contract, kCheckpointSuffix);
  anchorPath_ = besideContract(contract, kAnchorSuffix);
  loadTrustFiles(anchorPath_, checkpointPath_, checkpoint_, anchorProvisioned_);
  configured_ = true;
}

boc::Checkpoint StateProofGate::checkpoint() const {
  threading::MutexLock lock(mutex_);
  return checkpoint_;
}

int64_t StateProofGate::lastVerify() const {
  threading::MutexLock lock(mutex_);
  return lastVerify_;
}

std::string StateProofGate::checkpointPath() const {
  threading::MutexLock lock(mutex_);
  return checkpointPath_;
}

std::string StateProofGate::anchorPath() const {
  threading::MutexLock lock(mutex_);
  return anchorPath_;
}

void StateProofGate::onSyncSignal() { onSyncSignal(infrastructure::coap::nodeClient); }

// Pulls no matter how long ago the last verification was; the floor is not consulted.
void StateProofGate::onSyncSignal(const infrastructure::coap::NodeClient& client) {
  ensureConfigured();
  logDebug("StateProofGate: node-signed /sync signal -> immediate pull+verify");
  pullAndVerify(client);
}

void StateProofGate::floorTick() { floorTick(infrastructure::coap::nodeClient); }

void StateProofGate::floorTick(const infrastructure::coap::NodeClient& client) {
  ensureConfigured();
  const int64_t t = now();
  int64_t last = 0;
  int64_t floor = 0;
  {
    threading::MutexLock lock(mutex_);
    last = lastVerify_;
    floor = verifyFloor_;
  }
  // With last 1000 and verify_floor 1800, a tick at 2700 (1700 elapsed) does nothing and one at
  // 2800 pulls; last 0 means no pull has reached verification, and it always pulls.
  if (last == 0 || t - last >= floor) {
    logDebug("StateProofGate: verify_floor elapsed (or never verified) -> pull+verify");
    pullAndVerify(client);
  }
}

int64_t StateProofGate::floorWait() const {
  const int64_t t = now();
  threading::MutexLock lock(mutex_);
  if (lastVerify_ == 0) return kFloorRetrySeconds;
  const int64_t longest = std::max(kFloorRetrySeconds, verifyFloor_);
  // With verify_floor 1800 and lastVerify 1000, the wait is 800 at time 2000, and the 10 left at
  // 2790 is raised to 30. After the clock is set back to 0, the 2800 left is cut to 1800. A floor
  // below 30 makes longest 30, so every wait is 30.
  return std::clamp(lastVerify_ + verifyFloor_ - t, kFloorRetrySeconds, longest);
}

void StateProofGate::pullAndVerify(const infrastructure::coap::NodeClient& client) {
  threading::MutexLock pull(pullMutex_);
  pullLocked(client);
}

void StateProofGate::pullLocked(const infrastructure::coap::NodeClient& client) {
  Pull pull;
  pull.device = infrastructure::storage::fileDeviceState.snapshot();
  if (auto s = checkRegistered(pull)) return logStop(*s);
  {  // what verification will read, as it stands when the pull starts
    threading::MutexLock lock(mutex_);
    pull.checkpoint = checkpoint_;
    pull.maxAge = maxAge_;
    pull.maxDrift = maxDrift_;
    pull.anchorProvisioned = anchorProvisioned_;
  }
  if (auto s = fetchBundle(client, pull)) return logStop(*s);
  if (auto s = checkNotEmpty(pull)) return logStop(*s);
  if (auto s = readBundle(pull)) return logStop(*s);
  if (auto s = checkOwnContract(pull)) return logStop(*s);
  // lastVerify_ is set before the outcome is known, so a rejected bundle also restarts the
  // verify_floor wait; pulls that stop earlier leave it unchanged.
  pull.verifyAt = startVerification();
  verifyBundle(pull);

  // Only this status opens the unverified path; its steps run in order, and the first refusal ends
  // the pull.
  if (pull.result.status == boc::RejectedNoCheckpoint) {
    if (auto s = checkNoAnchorProvisioned(pull)) return logStop(*s);
    if (auto s = readUnverified(pull)) return logStop(*s);
    if (auto s = checkUnverifiedKey(pull, *this, ownKey_)) return logStop(*s);
    if (auto s = checkNotDowngrading(pull)) return logStop(*s);
    return applyUnverified(pull.unverified.state, pull.statusText);
  }
  if (auto s = checkAccepted(pull)) return logStop(*s);
  if (auto s = checkVerifiedKey(pull, *this, ownKey_)) return logStop(*s);
  acceptVerified(pull.bundle, pull.result);
}

int64_t StateProofGate::startVerification() {
  const int64_t verifyAt = now();
  threading::MutexLock lock(mutex_);
  lastVerify_ = verifyAt;
  return verifyAt;
}

void StateProofGate::applyUnverified(const boc::DeviceContractState& state,
                                     const char* statusText) {
  logMessage(LogLevel::Warn,
             "StateProofGate: no trust anchor yet (%s) — applying UNVERIFIED state parsed from "
             "the node-supplied bundle (stateVerified=false). This is the bootstrap path, not a "
             "proof: provision a trust anchor to close it.",
             statusText);
  applyState(state, false);
}

void StateProofGate::acceptVerified(const boc::StateProofBundle& bundle,
                                    const boc::VerifyResult& result) {
  {
    threading::MutexLock lock(mutex_);
    // The marks only move forward: with checkpoint seqno 500, a bundle at masterchain seqno 480
    // leaves all three as they were, yet the checkpoint is persisted either way.
    if (bundle.master_block_id.seqno >= checkpoint_.seqno) {
      checkpoint_.seqno = bundle.master_block_id.seqno;
      checkpoint_.lastTxLt = result.lastTransLt;
      checkpoint_.configSeqno = bundle.config_seqno;
    }
    persistCheckpoint(checkpointPath_, checkpoint_);
  }
  // The marks are persisted before the anchor moves and the state is applied; rotateAnchor then
  // reads the updated checkpoint_.
  rotateAnchor(bundle);
  applyState(result.state, true);
  logMessage(LogLevel::Info, "StateProofGate: bundle ACCEPTED, checkpoint advanced to seqno=%u",
             bundle.master_block_id.seqno);
}

void StateProofGate::rotateAnchor(const boc::StateProofBundle& bundle) {
  boc::PartialBlockProof proof;
  try {
    boc::TlReader reader(bundle.block_proof_boc);
    proof = reader.readPartialBlockProof();
  } catch (const std::exception& e) {
    // verify read these very bytes; nothing to rotate to if they do not read again.
    logMessage(LogLevel::Warn, "StateProofGate: block proof re-read failed: %s", e.what());
    return;
  }
  uint32_t pinned = 0;
  {
    threading::MutexLock lock(mutex_);
    pinned = checkpoint_.anchor.seqno;
  }
  // The newest key block the chain left by a link whose configuration proof gave its signers:
  // that set was used, and checked, by verify.
  for (size_t i = proof.steps.size(); i-- > 1;) {
    const boc::BlockLink& into = proof.steps[i - 1];
    const boc::BlockLink& out = proof.steps[i];
    // A fitting pair is two forward links meeting at a key block: into ends at it, and out starts
    // from it carrying the configuration proof of its set.
    if (!into.isForward || !into.toKeyBlock || !out.isForward || !(out.from == into.to)) continue;
    // The search ends at the first fitting pair whose key block is not newer than the pinned one,
    // so the anchor never moves back and is never rewritten onto the same block.
    if (into.to.seqno <= pinned) break;
    try {
      // The anchor is built and the file written before the lock is taken, so a failure in either
      // leaves the pinned anchor in memory untouched.
      boc::TrustAnchor anchor = anchorFromConfigProof(into.to, out.configProof, into.destProof);
      writeAnchorFile(anchorPath(), into.to, out.configProof, into.destProof);
      threading::MutexLock lock(mutex_);
      checkpoint_.anchor = std::move(anchor);
      // The high-water seqno is raised to the new anchor's block if it lags behind it.
      checkpoint_.seqno = std::max(checkpoint_.seqno, checkpoint_.anchor.seqno);
      persistCheckpoint(checkpointPath_, checkpoint_);
      logMessage(LogLevel::Info, "StateProofGate: trust anchor moved to key block seqno=%u",
                 checkpoint_.anchor.seqno);
    } catch (const std::exception& e) {
      logMessage(LogLevel::Warn, "StateProofGate: trust anchor not moved to key block seqno=%u: %s",
                 into.to.seqno, e.what());
    }
    // Only the newest fitting pair is tried, whether or not the move succeeded.
    return;
  }
}

void StateProofGate::applyState(const boc::DeviceContractState& state, bool verified) {
  auto& store = infrastructure::storage::fileDeviceState;
  try {
    store.change([&](DeviceState& s) {
      if (s.lock != state.lock) {
        logMessage(LogLevel::Info, "StateProofGate: lock changed via %s state: %s -> %s",
                   verified ? "VERIFIED" : "UNVERIFIED", yesNo(s.lock), yesNo(state.lock));
      }
      s.lock = state.lock;
      s.stat = state.stat;
      s.events = state.events;
      s.devicePublicKey = boc::hashToHex(state.devicePublicKey);
      // A state without a node keeps the stored node; otherwise it is written as
      // "<workchain>:<hash hex>".
      if (state.hasNode) {
        s.node = std::to_string(state.nodeWorkchain) + ":" + boc::hashToHex(state.nodeHash);
      }
      // Owners are replaced wholesale, each value written as its number in text: a value of 2 is
      // stored as "2".
      s.ownerPublicKeys.clear();
      for (const auto& [key, value] : state.owners) {
        s.ownerPublicKeys[key] = std::to_string(static_cast<unsigned>(value));
      }
      // An empty schedule keeps the stored one.
      if (!state.cronSchedule.empty()) s.cronSchedule = state.cronSchedule;
      // The flag records which path wrote this state; checkNotDowngrading reads it to keep an
      // unverified pull from replacing a verified state.
      s.stateVerified = verified;
      return true;
    });
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn, "StateProofGate: failed to persist device state after %s apply: %s",
               verified ? "verified" : "unverified", e.what());
  }
}

}  // namespace application
