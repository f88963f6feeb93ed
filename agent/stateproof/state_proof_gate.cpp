#include "agent/stateproof/state_proof_gate.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stdexcept>

#include "agent/stateproof/state_proof_pull_request.h"
#include "agent/node/node_client.h"
#include "foundation/config/yaml_config.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "ton/address.h"
#include "ton/records/block_records.h"
#include "ton/boc/boc_parser.h"

namespace application {

namespace boc = infrastructure::ton::boc;
using boc::Bytes32;
using nlohmann::json;

namespace {

constexpr uint64_t kRootShard = 0x8000000000000000ULL;
constexpr int64_t kFloorRetrySeconds = 30;

[[noreturn]] void fail(const std::string& member, const std::string& what) {
  throw std::runtime_error(member + ": " + what);
}

// Unsigned integer member within `max`; `fallback` when absent. Floats, negatives, texts, null and
// booleans are refused: a bundle or file that states a number in another form is not ours.
uint64_t unsignedMember(const json& object, const char* name, uint64_t fallback, uint64_t max) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_number_unsigned()) {
    if (it->is_number_integer()) fail(name, "negative");
    fail(name, "expected an unsigned integer");
  }
  const uint64_t value = it->get<uint64_t>();
  if (value > max) fail(name, "out of range");
  return value;
}

int32_t int32Member(const json& object, const char* name, int32_t fallback) {
  const auto it = object.find(name);
  if (it == object.end()) return fallback;
  if (!it->is_number_integer()) fail(name, "expected an integer");
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      fail(name, "out of range");
    }
    return static_cast<int32_t>(value);
  }
  const int64_t value = it->get<int64_t>();
  if (value < std::numeric_limits<int32_t>::min()) fail(name, "out of range");
  return static_cast<int32_t>(value);
}

const std::string* textMember(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return nullptr;
  if (!it->is_string()) fail(name, "expected a string");
  return &it->get_ref<const std::string&>();
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Bytes32 hashText(const std::string& text, const char* name) {
  if (text.size() != 64) fail(name, "expected 64 hex characters");
  for (char c : text) {
    if (!isHexDigit(c)) fail(name, "expected 64 hex characters");
  }
  Bytes32 out{};
  const std::vector<uint8_t> bytes = hex_decode(text);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Bytes32 hashMember(const json& object, const char* name) {
  const std::string* text = textMember(object, name);
  return text == nullptr ? Bytes32{} : hashText(*text, name);
}

uint64_t shardText(const std::string& text, const char* name) {
  if (text.empty() || text.size() > 16) fail(name, "expected 1 to 16 hex digits");
  uint64_t value = 0;
  for (char c : text) {
    if (!isHexDigit(c)) fail(name, "expected 1 to 16 hex digits");
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

uint64_t shardMember(const json& object, const char* name) {
  const std::string* text = textMember(object, name);
  return text == nullptr ? kRootShard : shardText(*text, name);
}

// Digits only, within 64 bits: strtoull would take blanks, a sign and wrap-around.
uint64_t decimalText(const std::string& text, const char* name) {
  if (text.empty()) fail(name, "expected decimal digits");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') fail(name, "expected decimal digits");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) fail(name, "out of range");
    value = value * 10 + digit;
  }
  return value;
}

std::vector<uint8_t> base64Member(const json& object, const char* name) {
  const std::string* text = textMember(object, name);
  if (text == nullptr) return {};
  try {
    return base64_decode(*text);
  } catch (const std::exception& e) {
    fail(name, e.what());
  }
}

const json& requiredObject(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) fail(name, "missing");
  return *it;
}

std::string shardHex(uint64_t shard) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, shard);
  return text;
}

json blockIdJson(const boc::BlockIdExt& block) {
  return json{{"wc", block.workchain},
              {"shard", shardHex(block.shard)},
              {"seqno", block.seqno},
              {"root_hash", boc::hashToHex(block.rootHash)},
              {"file_hash", boc::hashToHex(block.fileHash)}};
}

boc::Checkpoint unpinned() {
  boc::Checkpoint checkpoint;
  checkpoint.anchor.workchain = -1;
  checkpoint.anchor.shard = kRootShard;
  return checkpoint;
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

bool storedLock() { return infrastructure::storage::fileDeviceState.snapshot().lock; }

// A duration the configuration reader cannot give (a number beyond its range) keeps the value the
// device has without the setting: the operator is told, and the gate goes on.
int64_t durationSetting(const char* key, int64_t fallback) {
  try {
    return StateProofGate::configValue(key, fallback);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error,
               "StateProofGate: setting %s cannot be read (%s) — using the default %lld s", key,
               e.what(), static_cast<long long>(fallback));
    return fallback;
  }
}

}  // namespace

std::string besideContract(const std::string& contract, const char* suffix) {
  if (!contract.empty() && contract.front() == '/') return contract + suffix;
  return "./" + contract + suffix;
}

boc::BlockIdExt parseBlockId(const json& value) {
  if (!value.is_object()) throw std::runtime_error("block id: expected an object");
  boc::BlockIdExt block;
  block.workchain = int32Member(value, "wc", 0);
  block.shard = shardMember(value, "shard");
  block.seqno = static_cast<uint32_t>(
      unsignedMember(value, "seqno", 0, std::numeric_limits<uint32_t>::max()));
  block.rootHash = hashMember(value, "root_hash");
  block.fileHash = hashMember(value, "file_hash");
  return block;
}

boc::StateProofBundle parseStateProofBundle(const std::string& body) {
  const json j = parseJson(body);
  if (!j.is_object()) throw std::runtime_error("bundle: expected a JSON object");
  boc::StateProofBundle bundle;
  bundle.version = static_cast<uint32_t>(
      unsignedMember(j, "version", 1, std::numeric_limits<uint32_t>::max()));
  if (const std::string* address = textMember(j, "contract_address")) {
    bundle.contract_address = *address;
  }
  bundle.account_state_boc = base64Member(j, "account_state_boc");
  bundle.shard_proof_boc = base64Member(j, "shard_proof_boc");
  bundle.proof_boc = base64Member(j, "proof_boc");
  bundle.block_proof_boc = base64Member(j, "block_proof_boc");
  try {
    bundle.master_block_id = parseBlockId(requiredObject(j, "master_block_id"));
  } catch (const std::exception& e) {
    fail("master_block_id", e.what());
  }
  try {
    bundle.shard_block_id = parseBlockId(requiredObject(j, "shard_block_id"));
  } catch (const std::exception& e) {
    fail("shard_block_id", e.what());
  }
  bundle.block_utime =
      unsignedMember(j, "block_utime", 0, std::numeric_limits<uint64_t>::max());
  if (const std::string* lt = textMember(j, "last_tx_lt")) {
    bundle.last_tx_lt = decimalText(*lt, "last_tx_lt");
  }
  bundle.last_tx_hash = hashMember(j, "last_tx_hash");
  bundle.config_seqno = static_cast<uint32_t>(
      unsignedMember(j, "config_seqno", 0, std::numeric_limits<uint32_t>::max()));
  return bundle;
}

boc::TrustAnchor anchorFromConfigProof(const boc::BlockIdExt& block,
                                       const std::vector<uint8_t>& configProof,
                                       const std::vector<uint8_t>& blockProof) {
  if (block.workchain != -1 || block.shard != kRootShard) {
    throw std::runtime_error("anchor block is not a masterchain block");
  }
  // The verifier's own derivation: a sound Merkle proof, bound to the block's root hash, with a
  // readable parameter 34.
  boc::BlockLink link;
  link.from = block;
  link.configProof = configProof;
  boc::ValidatorSet set;
  const int code = boc::deriveLinkValidatorSet(link, set);
  if (code != boc::kChainOk) {
    throw std::runtime_error(std::string("configProof: ") + boc::chainCheckText(code));
  }
  // The key-block flag and seqno: from the block proof when there is one (a configuration proof
  // may prune BlockInfo), else from the configuration proof itself.
  const char* source = blockProof.empty() ? "configProof" : "blockProof";
  const auto root = boc::parseBoc(blockProof.empty() ? configProof : blockProof).singleRoot();
  const int merkle = checkMerkleProof(*root, block.rootHash);
  if (merkle != boc::kMerkleOk) {
    throw std::runtime_error(std::string(source) + ": " + boc::merkleCheckText(merkle));
  }
  boc::BlockInfoFields info;
  try {
    info = boc::readBlockInfo(root->refs[0]);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(source) + ": " + e.what());
  }
  if (info.notMaster || info.workchain != -1) {
    throw std::runtime_error(std::string(source) + ": BlockInfo is not a masterchain block's");
  }
  if (!info.keyBlock) throw std::runtime_error(std::string(source) + ": not a key block");
  if (info.seqno != block.seqno) {
    throw std::runtime_error(std::string(source) + ": BlockInfo seqno " +
                             std::to_string(info.seqno) + " != block_id seqno " +
                             std::to_string(block.seqno));
  }
  return boc::trustAnchorAt(block, std::move(set));
}

boc::TrustAnchor anchorFromFileText(const std::string& text) {
  const json j = parseJson(text);
  if (!j.is_object()) throw std::runtime_error("anchor: expected a JSON object");
  const boc::BlockIdExt block = parseBlockId(requiredObject(j, "block_id"));
  const std::string* proof = textMember(j, "configProof");
  if (proof == nullptr || proof->empty()) fail("configProof", "missing");
  return anchorFromConfigProof(block, base64Member(j, "configProof"),
                               base64Member(j, "blockProof"));
}

std::string anchorFileText(const boc::BlockIdExt& block, const std::vector<uint8_t>& configProof,
                           const std::vector<uint8_t>& blockProof) {
  json j = {{"block_id", blockIdJson(block)},
            {"configProof", base64_encode(configProof.data(), configProof.size())}};
  if (!blockProof.empty()) j["blockProof"] = base64_encode(blockProof.data(), blockProof.size());
  return j.dump();
}

StateProofGate::StateProofGate(Clock clock, OwnKey ownKey)
    : clock_(clock ? std::move(clock) : Clock(&nowSeconds)),
      ownKey_(ownKey ? std::move(ownKey)
                     : OwnKey([] { return infrastructure::crypto::deviceCrypto().publicSignHex(); })),
      checkpoint_(unpinned()) {}

StateProofGate& StateProofGate::instance() {
  static StateProofGate gate;
  return gate;
}

int64_t StateProofGate::now() const { return clock_(); }

int64_t StateProofGate::configValue(const std::string& key, int64_t fallback) {
  return yamlConfig.has(key) ? yamlConfig.getDuration(key) : fallback;
}

bool StateProofGate::isOwnSigningKey(const Bytes32& key) const {
  try {
    const std::vector<uint8_t> own = hex_decode(ownKey_());
    return own.size() == key.size() && std::equal(own.begin(), own.end(), key.begin());
  } catch (const std::exception&) {
    return false;
  }
}

void StateProofGate::ensureConfigured() {
  std::lock_guard lock(mutex_);
  if (configured_) return;
  const std::string contract = yamlConfig.has("localFiles.contract")
                                   ? yamlConfig.getString("localFiles.contract")
                                   : std::string("corvane.contract.json");
  checkpointPath_ = besideContract(contract, kCheckpointSuffix);
  anchorPath_ = besideContract(contract, kAnchorSuffix);
  // The files before any setting: whatever a setting does, a provisioned anchor has been looked
  // at (and, broken, has shut the unverified path) before the first pull can run.
  loadFiles();
  verifyFloor_ = durationSetting("stateproof.verify_floor", verifyFloor_);
  maxAge_ = durationSetting("stateproof.max_age", maxAge_);
  maxDrift_ = durationSetting("stateproof.max_drift", maxDrift_);
  configured_ = true;
}

void StateProofGate::loadFiles() {
  loadAnchorFile();
  loadCheckpointFile();
}

void StateProofGate::loadAnchorFile() {
  // Anything at the path (a directory, a dangling link) counts as provisioned, and so does a path
  // that cannot be looked at: a damaged anchor must close the gate, not reopen the unverified path.
  bool present = true;
  try {
    present = entryExists(anchorPath_);
  } catch (const std::exception& e) {
    anchorProvisioned_ = true;
    logMessage(LogLevel::Error,
               "StateProofGate: trust anchor cannot be examined — no state is applied until it is "
               "fixed: %s",
               e.what());
    return;
  }
  if (!present) {
    logMessage(LogLevel::Info,
               "StateProofGate: no trust anchor at %s (state from the node is applied "
               "UNVERIFIED until one is provisioned)",
               anchorPath_.c_str());
    return;
  }
  anchorProvisioned_ = true;
  try {
    boc::TrustAnchor anchor = anchorFromFileText(readFile(anchorPath_));
    checkpoint_.anchor = std::move(anchor);
    checkpoint_.seqno = checkpoint_.anchor.seqno;
    logMessage(LogLevel::Info,
               "StateProofGate: trust anchor loaded: key block seqno=%u, %zu validators",
               checkpoint_.anchor.seqno, checkpoint_.anchor.validatorSet.validators.size());
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error,
               "StateProofGate: trust anchor %s refused — no state is applied until it is "
               "fixed: %s",
               anchorPath_.c_str(), e.what());
  }
}

void StateProofGate::loadCheckpointFile() {
  const bool anchored = !checkpoint_.anchor.validatorSet.validators.empty();
  try {
    // Only "no such file" is no checkpoint; a path that cannot be looked at is one that failed.
    if (!entryExists(checkpointPath_)) {
      logMessage(LogLevel::Info, "StateProofGate: no persisted checkpoint at %s",
                 checkpointPath_.c_str());
      return;
    }
    const json j = parseJson(readFile(checkpointPath_));
    if (!j.is_object()) throw std::runtime_error("expected a JSON object");
    boc::TrustAnchor block;
    block.present = true;
    block.workchain = int32Member(j, "workchain", -1);
    block.shard = shardMember(j, "shard");
    block.seqno = static_cast<uint32_t>(
        unsignedMember(j, "seqno", 0, std::numeric_limits<uint32_t>::max()));
    block.rootHash = hashMember(j, "rootHash");
    block.fileHash = hashMember(j, "fileHash");
    const uint32_t lastSeqno = static_cast<uint32_t>(
        unsignedMember(j, "lastSeqno", block.seqno, std::numeric_limits<uint32_t>::max()));
    const uint64_t lastTxLt =
        unsignedMember(j, "lastTxLt", 0, std::numeric_limits<uint64_t>::max());
    const uint32_t configSeqno = static_cast<uint32_t>(
        unsignedMember(j, "configSeqno", 0, std::numeric_limits<uint32_t>::max()));
    if (!anchored) {
      checkpoint_.anchor = block;
      checkpoint_.seqno = lastSeqno;
    } else {
      // The anchor file is the trust root; the checkpoint only adds the high-water marks.
      checkpoint_.seqno = std::max(lastSeqno, checkpoint_.anchor.seqno);
    }
    checkpoint_.lastTxLt = lastTxLt;
    checkpoint_.configSeqno = configSeqno;
    logMessage(LogLevel::Info, "StateProofGate: loaded persisted checkpoint seqno=%u%s",
               checkpoint_.seqno,
               anchored ? "" : " (no validator set: verify() stays fail-closed)");
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn,
               "StateProofGate: failed to load checkpoint (%s) — treating as unpinned "
               "(fail-closed): %s",
               checkpointPath_.c_str(), e.what());
    if (anchored) {
      checkpoint_.seqno = checkpoint_.anchor.seqno;
      checkpoint_.lastTxLt = 0;
      checkpoint_.configSeqno = 0;
    } else {
      checkpoint_ = unpinned();
    }
  }
}

void StateProofGate::persistCheckpoint() {
  if (checkpointPath_.empty()) return;
  try {
    const boc::TrustAnchor& a = checkpoint_.anchor;
    const json j = {{"configSeqno", checkpoint_.configSeqno},
                    {"fileHash", boc::hashToHex(a.fileHash)},
                    {"lastSeqno", checkpoint_.seqno},
                    {"lastTxLt", checkpoint_.lastTxLt},
                    {"rootHash", boc::hashToHex(a.rootHash)},
                    {"seqno", a.seqno},
                    {"shard", shardHex(a.shard)},
                    {"workchain", a.workchain}};
    writeFile(checkpointPath_, j.dump(), 0600);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn, "StateProofGate: failed to persist checkpoint: %s", e.what());
  }
}

boc::Checkpoint StateProofGate::checkpoint() const {
  std::lock_guard lock(mutex_);
  return checkpoint_;
}

int64_t StateProofGate::lastVerify() const {
  std::lock_guard lock(mutex_);
  return lastVerify_;
}

std::string StateProofGate::checkpointPath() const {
  std::lock_guard lock(mutex_);
  return checkpointPath_;
}

std::string StateProofGate::anchorPath() const {
  std::lock_guard lock(mutex_);
  return anchorPath_;
}

void StateProofGate::onSyncSignal() { onSyncSignal(infrastructure::coap::nodeClient); }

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
    std::lock_guard lock(mutex_);
    last = lastVerify_;
    floor = verifyFloor_;
  }
  if (last == 0 || t - last >= floor) {
    logDebug("StateProofGate: verify_floor elapsed (or never verified) -> pull+verify");
    pullAndVerify(client);
  }
}

int64_t StateProofGate::floorWait() const {
  const int64_t t = now();
  std::lock_guard lock(mutex_);
  if (lastVerify_ == 0) return kFloorRetrySeconds;
  const int64_t longest = std::max(kFloorRetrySeconds, verifyFloor_);
  return std::clamp(lastVerify_ + verifyFloor_ - t, kFloorRetrySeconds, longest);
}

void StateProofGate::pullAndVerify(const infrastructure::coap::NodeClient& client) {
  std::lock_guard pull(pullMutex_);
  pullLocked(client);
}

void StateProofGate::pullLocked(const infrastructure::coap::NodeClient& client) {
  const DeviceState device = infrastructure::storage::fileDeviceState.snapshot();
  if (device.address.empty()) {
    logDebug("StateProofGate: device not yet registered, skipping pull");
    return;
  }
  boc::Checkpoint checkpoint;
  int64_t maxAge = 0;
  int64_t maxDrift = 0;
  bool anchorProvisioned = false;
  {
    std::lock_guard lock(mutex_);
    checkpoint = checkpoint_;
    maxAge = maxAge_;
    maxDrift = maxDrift_;
    anchorProvisioned = anchorProvisioned_;
  }

  std::map<std::string, std::string> query{{"address", device.address}};
  if (checkpoint.anchor.present) {
    const boc::TrustAnchor& a = checkpoint.anchor;
    query["checkpoint"] = std::to_string(a.workchain) + ":" + shardHex(a.shard) + ":" +
                          std::to_string(a.seqno) + ":" + boc::hashToHex(a.rootHash) + ":" +
                          boc::hashToHex(a.fileHash);
  }
  std::vector<uint8_t> body;
  try {
    body = client.GET("state-proof", query, "");
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    logDebug("StateProofGate: node endpoint not yet resolved, skipping pull");
    return;
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn,
               "StateProofGate: GET /state-proof failed (keeping last verified state, "
               "fail-closed): %s",
               e.what());
    return;
  }
  if (body.empty()) {
    logMessage(LogLevel::Warn, "StateProofGate: empty /state-proof response (fail-closed, no change)");
    return;
  }
  boc::StateProofBundle bundle;
  try {
    bundle = parseStateProofBundle(std::string(body.begin(), body.end()));
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn, "StateProofGate: malformed StateProofBundle JSON: %s", e.what());
    return;
  }
  // Both forms of an address name the same account: compare what they name, not their texts.
  bool sameAccount = false;
  try {
    sameAccount = infrastructure::ton::parseAddress(bundle.contract_address) ==
                  infrastructure::ton::parseAddress(device.address);
  } catch (const std::exception&) {
    sameAccount = false;
  }
  if (!sameAccount) {
    logMessage(LogLevel::Warn,
               "StateProofGate: bundle contract_address (%s) does not match this device's own "
               "address (%s) — refusing bundle (possible cross-device bundle substitution)",
               bundle.contract_address.c_str(), device.address.c_str());
    return;
  }
  const int64_t verifyAt = now();
  {
    std::lock_guard lock(mutex_);
    lastVerify_ = verifyAt;
  }

  const boc::BocStateProofVerifier verifier;
  const boc::VerifyResult result =
      verifier.verify(bundle, checkpoint, static_cast<uint64_t>(verifyAt),
                      static_cast<uint64_t>(maxAge), static_cast<uint64_t>(maxDrift));
  const char* statusText = boc::verifyStatusText(result.status);

  if (result.status == boc::RejectedNoCheckpoint) {
    if (anchorProvisioned) {
      logMessage(LogLevel::Warn,
                 "StateProofGate: bundle rejected (%s) and the provisioned trust anchor did not "
                 "load — refusing unverified state (lock stays %s)",
                 statusText, yesNo(storedLock()));
      return;
    }
    const boc::UnverifiedAccountState u = boc::parseAccountStateUnverified(bundle);
    if (!u.ok) {
      logMessage(LogLevel::Warn,
                 "StateProofGate: bundle rejected (%s) and unverified fallback parse also failed "
                 "(%s) — keeping last known state (lock stays %s)",
                 statusText, u.error.c_str(), yesNo(storedLock()));
      return;
    }
    if (!isOwnSigningKey(u.state.devicePublicKey)) {
      logMessage(LogLevel::Warn,
                 "StateProofGate: unverified bundle's devicePublicKey (%s) does not match this "
                 "device's own signing key (%s) — refusing to apply",
                 boc::hashToHex(u.state.devicePublicKey).c_str(), ownKey_().c_str());
      return;
    }
    const DeviceState fresh = infrastructure::storage::fileDeviceState.snapshot();
    if (fresh.stateVerified) {
      logMessage(LogLevel::Info,
                 "StateProofGate: no trust anchor yet (%s) but local state is already VERIFIED — "
                 "refusing to downgrade it with an unverified parse (lock stays %s)",
                 statusText, yesNo(fresh.lock));
      return;
    }
    logMessage(LogLevel::Warn,
               "StateProofGate: no trust anchor yet (%s) — applying UNVERIFIED state parsed from "
               "the node-supplied bundle (stateVerified=false). This is the bootstrap path, not a "
               "proof: provision a trust anchor to close it.",
               statusText);
    applyState(u.state, false);
    return;
  }
  if (result.status != boc::Accepted) {
    logMessage(LogLevel::Warn,
               "StateProofGate: bundle rejected (%s) — keeping last verified state (lock stays "
               "%s): %s",
               statusText, yesNo(storedLock()), result.message.c_str());
    return;
  }
  if (!isOwnSigningKey(result.state.devicePublicKey)) {
    logMessage(LogLevel::Warn,
               "StateProofGate: VERIFIED bundle's devicePublicKey (%s) does not match this "
               "device's own signing key (%s) — refusing to apply (checkpoint not advanced)",
               boc::hashToHex(result.state.devicePublicKey).c_str(), ownKey_().c_str());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (bundle.master_block_id.seqno >= checkpoint_.seqno) {
      checkpoint_.seqno = bundle.master_block_id.seqno;
      checkpoint_.lastTxLt = result.lastTransLt;
      checkpoint_.configSeqno = bundle.config_seqno;
    }
    persistCheckpoint();
  }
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
    std::lock_guard lock(mutex_);
    pinned = checkpoint_.anchor.seqno;
  }
  // The newest key block the chain left by a link whose configuration proof gave its signers:
  // that set was used, and checked, by verify.
  for (size_t i = proof.steps.size(); i-- > 1;) {
    const boc::BlockLink& into = proof.steps[i - 1];
    const boc::BlockLink& out = proof.steps[i];
    if (!into.isForward || !into.toKeyBlock || !out.isForward || !(out.from == into.to)) continue;
    if (into.to.seqno <= pinned) break;
    try {
      boc::TrustAnchor anchor = anchorFromConfigProof(into.to, out.configProof, into.destProof);
      const std::string path = anchorPath();
      if (!path.empty()) {
        writeFile(path, anchorFileText(into.to, out.configProof, into.destProof), 0600);
      }
      std::lock_guard lock(mutex_);
      checkpoint_.anchor = std::move(anchor);
      checkpoint_.seqno = std::max(checkpoint_.seqno, checkpoint_.anchor.seqno);
      persistCheckpoint();
      logMessage(LogLevel::Info, "StateProofGate: trust anchor moved to key block seqno=%u",
                 checkpoint_.anchor.seqno);
    } catch (const std::exception& e) {
      logMessage(LogLevel::Warn,
                 "StateProofGate: trust anchor not moved to key block seqno=%u: %s",
                 into.to.seqno, e.what());
    }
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
      if (state.hasNode) {
        s.node = std::to_string(state.nodeWorkchain) + ":" + boc::hashToHex(state.nodeHash);
      }
      s.ownerPublicKeys.clear();
      for (const auto& [key, value] : state.owners) {
        s.ownerPublicKeys[key] = std::to_string(static_cast<unsigned>(value));
      }
      if (!state.cronSchedule.empty()) s.cronSchedule = state.cronSchedule;
      s.stateVerified = verified;
      return true;
    });
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn, "StateProofGate: failed to persist device state after %s apply: %s",
               verified ? "verified" : "unverified", e.what());
  }
}

void runStateProofThread() {
  StateProofGate& gate = StateProofGate::instance();
  try {
    gate.ensureConfigured();
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "StateProofGate: configuration failed: %s", e.what());
  }
  for (;;) {
    try {
      gate.floorTick();
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "StateProofGate floor timer: unhandled exception: %s", e.what());
    } catch (...) {
      logMessage(LogLevel::Error, "StateProofGate floor timer: unhandled non-std exception");
    }
    int64_t wait = kFloorRetrySeconds;
    try {
      wait = gate.floorWait();
    } catch (const std::exception&) {
      // the clock of the service does not throw; keep the retry pace
    }
    if (!StateProofPullRequest::instance().take(std::chrono::seconds(wait))) continue;
    try {
      gate.onSyncSignal();
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "StateProofGate: requested pull failed: %s", e.what());
    } catch (...) {
      logMessage(LogLevel::Error, "StateProofGate: requested pull failed (non-std exception)");
    }
  }
}

}  // namespace application
