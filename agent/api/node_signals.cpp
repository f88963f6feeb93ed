// "/sync" and "/charge-nudge": the node's authority over the device, in steps.
#include "agent/api/node_signals.h"

#include <sodium.h>

#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/json_number.h"
#include "agent/guards/node_signal_replay_guard.h"
#include "agent/loops/pending_charge.h"
#include "agent/node/node_text.h"
#include "agent/stateproof/state_proof_pull_request.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "platform/clock.h"

namespace deviceapi {

namespace {

using application::NodeSignalReplayGuard;
using infrastructure::crypto::SodiumCrypto;
using infrastructure::storage::fileDeviceState;

// Part of what the replay guard remembers of a body: the same body sent to the other resource is
// another signal.
constexpr const char* kSyncPath = "/sync";
constexpr const char* kChargeNudgePath = "/charge-nudge";

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> bytesOf(const std::array<uint8_t, 32>& digest) {
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

// How long a minute stamp is accepted from the start of its minute: that minute and the next.
constexpr int64_t kStampLifetimeSeconds = 120;

// A stamp of the current or the previous UTC minute: a node clock up to about a minute behind
// the device's is accepted. Gives the first second at which the stamp is no longer accepted (the
// start of its minute + 120 s), nullopt when it is not accepted now.
std::optional<int64_t> verifyRecentMinuteStamp(const std::string& nodeKeyHex,
                                               const std::string& signature, int64_t now) {
  for (const int64_t at : {now, now - 60}) {
    if (!verifyMinuteStamp(nodeKeyHex, signature, at)) continue;
    const int64_t minuteStart = at - ((at % 60) + 60) % 60;
    return minuteStart + kStampLifetimeSeconds;
  }
  return std::nullopt;
}

// A node signal's body is accepted once while its stamp lasts (a captured one replayed from
// another address must not roll the state back). Answers the refusal and returns false.
bool recordNodeSignal(const NodeSignalReplayGuard::Digest& digest, int64_t validUntil, int64_t now,
                      Reply* reply) {
  switch (NodeSignalReplayGuard::instance().checkAndRecord(digest, validUntil, now)) {
    case NodeSignalReplayGuard::Verdict::Accepted:
      return true;
    case NodeSignalReplayGuard::Verdict::Replayed:
      logDebugLimited("deviceapi: node signal replayed");
      respond(reply, kUnauthorized, "replayed request");
      return false;
    case NodeSignalReplayGuard::Verdict::Full:
      break;
  }
  respond(reply, kUnavailable, "too many node signals");
  return false;
}

// A number member of a request body: missing or null reads as 0; a value of another JSON type
// throws the library's type error; one that is not whole or does not fit [minimum, maximum]
// gives nullopt.
std::optional<int64_t> numberOr0(const nlohmann::json& object, const char* name, int64_t minimum,
                                 int64_t maximum) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0;
  return application::jsonWholeNumber(*it, minimum, maximum);
}

// --- "/sync" and "/charge-nudge": the node's authority ---

struct NodeSignal {
  std::string address;
  std::string nodePubKey;
  std::string signature;
};

NodeSignal readNodeSignal(const nlohmann::json& body) {
  return NodeSignal{jsonStringOr(body, "address"), jsonStringOr(body, "nodePubKey"),
                    jsonStringOr(body, "signature")};
}

// The address and key checks that both resources make first. Answers a refusal and returns
// false.
bool checkNodeAddress(const NodeSignal& signal, const DeviceState& snapshot, Reply* reply) {
  // A device without an address yet has nothing a node could be speaking for.
  if (snapshot.address.empty() || signal.address != snapshot.address) {
    respond(reply, kBadRequest, "wrong device address");
    return false;
  }
  if (signal.nodePubKey.empty()) {
    respond(reply, kBadRequest, "missing nodePubKey");
    return false;
  }
  return true;
}

// Step 6 of "/sync" for an unpinned device: the window and the owner's authorisation.
bool authoriseFirstPin(const nlohmann::json& body, const NodeSignal& signal,
                       const DeviceState& snapshot, int64_t now, Reply* reply) {
  if (snapshot.nodePinWindowUntil == 0 || snapshot.nodePinWindowUntil < now) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug,
                 "deviceapi::sync: nodePubKey pin rejected \xE2\x80\x94 window not open "
                 "(windowUntil=%lld now=%lld)",
                 static_cast<long long>(snapshot.nodePinWindowUntil), static_cast<long long>(now));
    }
    respond(reply, kUnauthorized,
            "nodePubKey pin window expired; re-register to open a new window");
    return false;
  }
  const std::string ownerKey = jsonStringOr(body, "oapk");
  const std::string ownerSignature = jsonStringOr(body, "oas");
  if (ownerKey.empty() || ownerSignature.empty()) {
    logDebugLimited("deviceapi::sync: first pin missing oapk/oas");
    respond(reply, kUnauthorized, "node-pin requires owner authorisation");
    return false;
  }
  if (!fileDeviceState.isOwner(ownerKey)) {
    logDebugLimited("deviceapi::sync: oapk not a registered owner: %.16s...", ownerKey);
    respond(reply, kUnauthorized, "node-pin requires owner authorisation");
    return false;
  }
  const auto digest = nodePinDigest(snapshot.address, signal.nodePubKey, snapshot.regEpoch);
  if (!SodiumCrypto::verifyDetached(ownerKey, bytesOf(digest), ownerSignature)) {
    logDebugLimited("deviceapi::sync: owner node-pin signature verification failed");
    respond(reply, kUnauthorized, "invalid owner node-pin signature");
    return false;
  }
  logDebugLimited("deviceapi::sync: owner node-pin signature verified (oapk=%.16s...)", ownerKey);
  return true;
}

// The tariff of "/charge-nudge", read and checked before anything is stored.
struct Tariff {
  std::string fee;
  uint32_t period = 0;
  uint8_t profitShare = 0;
  uint32_t validUntil = 0;
  std::string minBalance;
  std::string signature;
};

// Reads the tariff object; answers a refusal and returns nullopt. Type errors of its members
// leave as the JSON library's exceptions.
std::optional<Tariff> readTariff(const nlohmann::json& object, Reply* reply) {
  Tariff tariff;
  tariff.fee = jsonStringOr(object, "fee");
  tariff.minBalance = jsonStringOr(object, "minBalance");
  tariff.signature = jsonStringOr(object, "signature");
  const std::optional<int64_t> period = numberOr0(object, "period", 0, UINT32_MAX);
  const std::optional<int64_t> profitShare = numberOr0(object, "profitShare", 0, UINT8_MAX);
  const std::optional<int64_t> validUntil = numberOr0(object, "validUntil", 0, UINT32_MAX);
  const char* outOfRange = !period        ? "tariff.period out of range"
                           : !profitShare ? "tariff.profitShare out of range"
                           : !validUntil  ? "tariff.validUntil out of range"
                                          : nullptr;
  if (outOfRange != nullptr) {
    respond(reply, kBadRequest, outOfRange);
    return std::nullopt;
  }
  tariff.period = static_cast<uint32_t>(*period);
  tariff.profitShare = static_cast<uint8_t>(*profitShare);
  tariff.validUntil = static_cast<uint32_t>(*validUntil);
  if (tariff.fee.empty() || tariff.minBalance.empty() || tariff.signature.empty() ||
      tariff.period == 0) {
    respond(reply, kBadRequest, "malformed tariff");
    return std::nullopt;
  }
  return tariff;
}

}  // namespace

std::string minuteStamp(int64_t unixTime) {
  std::tm utc{};
  if (!platform::utcTime(unixTime, &utc)) return std::string();
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &utc);
  return std::string(text, length);
}

bool verifyMinuteStamp(const std::string& nodeKeyHex, const std::string& signatureBase64,
                       int64_t unixTime) {
  const std::string stamp = minuteStamp(unixTime);
  if (stamp.empty()) return false;
  return SodiumCrypto::verifyDetached(nodeKeyHex, bytesOf(stamp), signatureBase64);
}

std::array<uint8_t, 32> nodePinDigest(const std::string& address, const std::string& nodePubKey,
                                      uint64_t regEpoch) {
  std::string message = "corvane-node-pin";
  message.push_back('\0');
  message += address;
  message.push_back('\0');
  message += nodePubKey;
  message.push_back('\0');
  for (int shift = 56; shift >= 0; shift -= 8) {
    message.push_back(static_cast<char>((regEpoch >> shift) & 0xFF));
  }
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(message.data()),
                     message.size());
  return digest;
}

bool applyNodePin(const std::string& nodePubKey, const DeviceState& checked) {
  return fileDeviceState.changeInMemory([&](DeviceState& state) {
    // The checks were made on a snapshot: a registration (which clears the key, moves regEpoch
    // and opens a new window) or another "/sync" may have changed the record since.
    const bool otherKey = !state.nodePubKey.empty() && state.nodePubKey != nodePubKey;
    if (otherKey || state.regEpoch != checked.regEpoch ||
        state.nodePinWindowUntil != checked.nodePinWindowUntil) {
      return false;
    }
    if (state.nodePubKey.empty()) state.nodePubKey = nodePubKey;
    return true;
  });
}

bool commitNodePin(const std::string& nodePubKey, const DeviceState& checked) {
  if (!applyNodePin(nodePubKey, checked)) return false;
  fileDeviceState.commit();
  return true;
}

namespace {

// --- "/sync" and "/charge-nudge" in steps: check (and record the body), change the record in
// memory, then write it and answer. The relay and the tests run the steps in a row; the server
// leaves the last one to a worker thread, since the write must not happen under the CoAP mutex.

// A "/sync" that passed every check; its body is recorded as accepted.
struct CheckedSync {
  NodeSignal signal;
  DeviceState snapshot;
  NodeSignalReplayGuard::Digest digest{};
};

std::optional<CheckedSync> checkSync(const Request& request, Reply* reply) {
  const std::string& text = request.body;
  logDebugLimited("deviceapi::sync: %s", application::escapeForLog(text));
  nlohmann::json body;
  CheckedSync checked;
  try {
    body = parseJson(text);
    checked.signal = readNodeSignal(body);
    // Read now, so that a member of the wrong type is refused whichever branch follows.
    (void)jsonStringOr(body, "oapk");
    (void)jsonStringOr(body, "oas");
  } catch (const std::exception& e) {
    respond(reply, kBadRequest, e.what());
    return std::nullopt;
  }
  const NodeSignal& signal = checked.signal;
  checked.snapshot = fileDeviceState.snapshot();
  const DeviceState& snapshot = checked.snapshot;
  if (!checkNodeAddress(signal, snapshot, reply)) return std::nullopt;

  const bool pinned = !snapshot.nodePubKey.empty();
  if (pinned && snapshot.nodePubKey != signal.nodePubKey) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug, "deviceapi::sync: nodePubKey mismatch (pinned=%s, got=%s)",
                 snapshot.nodePubKey.c_str(), signal.nodePubKey.c_str());
    }
    respond(reply, kUnauthorized, "nodePubKey mismatch");
    return std::nullopt;
  }
  const int64_t now = nowSeconds();
  if (!pinned && !authoriseFirstPin(body, signal, snapshot, now, reply)) return std::nullopt;
  const std::optional<int64_t> stampValidUntil =
      verifyRecentMinuteStamp(signal.nodePubKey, signal.signature, now);
  if (!stampValidUntil) {
    respond(reply, kBadRequest, "invalid signature");
    return std::nullopt;
  }
  checked.digest = NodeSignalReplayGuard::digestOf(kSyncPath, text);
  if (!recordNodeSignal(checked.digest, *stampValidUntil, now, reply)) return std::nullopt;
  if (!pinned) {
    logDebugLimited("deviceapi::sync: pinning nodePubKey=%s (within registration window)",
                    signal.nodePubKey);
  }
  return checked;
}

// The pin in memory; refuses (and forgets the body) when the record moved since the check.
bool applySync(CheckedSync& checked, Reply* reply) {
  if (applyNodePin(checked.signal.nodePubKey, checked.snapshot)) return true;
  NodeSignalReplayGuard::instance().forget(checked.digest);
  logDebugLimited("deviceapi::sync: device state changed during the check; refusing");
  respond(reply, kUnauthorized, "nodePubKey mismatch");
  return false;
}

// Writes the record and answers; the pull follows only a change that reached the disk.
void finishSync(const CheckedSync& checked, Reply* reply) {
  try {
    fileDeviceState.commit();
  } catch (const std::exception& e) {
    respond(reply, kInternalError, e.what());
    return;
  }
  // The pull needs a node request, which must not run under the CoAP mutex: the state-proof
  // thread takes this request and pulls.
  application::StateProofPullRequest::instance().request();
  respond(reply, kContent,
          nlohmann::json{{"re", std::to_string(checked.snapshot.regEpoch)}}.dump());
}

// A "/charge-nudge" that passed every check; its body is recorded as accepted.
struct CheckedNudge {
  std::string nodePubKey;
  int64_t paidUntil = 0;
  std::string group;
  Tariff tariff;
  // The start of the minute the nudge's stamp names: of two nudges, the one with the later stamp
  // was built later.
  int64_t stamp = 0;
  NodeSignalReplayGuard::Digest digest{};
  // Set by the change: paidUntil as it was before.
  int64_t paidUntilBefore = 0;
  // Set by the change: what became of the nudge's paidUntil.
  application::NudgeVerdict verdict = application::NudgeVerdict::Stored;
};

std::optional<CheckedNudge> checkChargeNudge(const Request& request, Reply* reply) {
  const std::string& text = request.body;
  logDebugLimited("deviceapi::charge-nudge: %s", application::escapeForLog(text));
  nlohmann::json body;
  NodeSignal signal;
  try {
    body = parseJson(text);
    signal = readNodeSignal(body);
  } catch (const std::exception& e) {
    respond(reply, kBadRequest, e.what());
    return std::nullopt;
  }
  const DeviceState snapshot = fileDeviceState.snapshot();
  if (!checkNodeAddress(signal, snapshot, reply)) return std::nullopt;
  if (snapshot.nodePubKey.empty()) {
    respond(reply, kUnauthorized, "node not pinned; register first");
    return std::nullopt;
  }
  if (snapshot.nodePubKey != signal.nodePubKey) {
    respond(reply, kUnauthorized, "nodePubKey mismatch");
    return std::nullopt;
  }
  const int64_t now = nowSeconds();
  const std::optional<int64_t> stampValidUntil =
      verifyRecentMinuteStamp(signal.nodePubKey, signal.signature, now);
  if (!stampValidUntil) {
    respond(reply, kBadRequest, "invalid signature");
    return std::nullopt;
  }

  CheckedNudge checked;
  checked.nodePubKey = signal.nodePubKey;
  checked.stamp = *stampValidUntil - kStampLifetimeSeconds;
  try {
    const std::optional<int64_t> paidUntil = numberOr0(body, "paidUntil", INT64_MIN, INT64_MAX);
    checked.group = jsonStringOr(body, "group");
    if (!paidUntil) {
      respond(reply, kBadRequest, "paidUntil out of range");
      return std::nullopt;
    }
    checked.paidUntil = *paidUntil;
    const auto it = body.find("tariff");
    if (it == body.end() || !it->is_object()) {
      respond(reply, kBadRequest, "missing tariff");
      return std::nullopt;
    }
    std::optional<Tariff> tariff = readTariff(*it, reply);
    if (!tariff) return std::nullopt;
    checked.tariff = std::move(*tariff);
  } catch (const std::exception& e) {
    respond(reply, kBadRequest, e.what());
    return std::nullopt;
  }
  checked.digest = NodeSignalReplayGuard::digestOf(kChargeNudgePath, text);
  if (!recordNodeSignal(checked.digest, *stampValidUntil, now, reply)) return std::nullopt;
  return checked;
}

// The tariff in memory; refuses (and forgets the body) when the key was unpinned meanwhile.
bool applyChargeNudge(CheckedNudge& checked, Reply* reply) {
  // Opened here, outside the state lock: the first use in the process reads its file.
  application::PendingCharge& pending = application::PendingCharge::instance();
  const bool applied = fileDeviceState.changeInMemory([&](DeviceState& state) {
    // The key was checked on a snapshot; a registration may have unpinned it since, and a
    // tariff from a node that is no longer trusted must not be kept.
    if (state.nodePubKey != checked.nodePubKey) return false;
    // While a Charge the device signed may still land (or has landed moments ago), an older
    // paidUntil is what a node reading a chain that has not applied it yet sends: it must not give
    // that Charge's period back. Nor may a nudge built before the one that set paidUntil.
    checked.paidUntilBefore = state.paidUntil;
    checked.verdict =
        pending.admitNudge(checked.paidUntil, checked.stamp, state.paidUntil, nowSeconds());
    if (checked.verdict == application::NudgeVerdict::Stored) state.paidUntil = checked.paidUntil;
    if (!checked.group.empty()) state.group = checked.group;
    state.tariffFee = checked.tariff.fee;
    state.tariffPeriod = checked.tariff.period;
    state.tariffProfitShare = checked.tariff.profitShare;
    state.tariffValidUntil = checked.tariff.validUntil;
    state.tariffMinBalance = checked.tariff.minBalance;
    state.tariffSignature = checked.tariff.signature;
    return true;
  });
  if (applied) return true;
  NodeSignalReplayGuard::instance().forget(checked.digest);
  respond(reply, kUnauthorized, "nodePubKey mismatch");
  return false;
}

void finishChargeNudge(const CheckedNudge& checked, Reply* reply) {
  try {
    // The record (what the nudge left held, and its stamp) before the state: a power cut between
    // the two leaves paidUntil as it was, with no older nudge able to move it back. Both under
    // the store's writeMutex, so that neither falls between the two writes of the charge loop's.
    application::PendingCharge& pending = application::PendingCharge::instance();
    threading::MutexLock sequence(fileDeviceState.writeMutex);
    pending.commitHeld();
    fileDeviceState.commitHeld();
  } catch (const std::exception& e) {
    respond(reply, kInternalError, e.what());
    return;
  }
  using application::NudgeVerdict;
  if (checked.verdict == NudgeVerdict::Stored && checked.paidUntil != checked.paidUntilBefore) {
    // Every move of paidUntil gets its line: never one left out by the limit on repeated lines.
    logMessage(LogLevel::Info,
               "deviceapi::charge-nudge: cached tariff (period=%u) paidUntil=%lld (was %lld)",
               checked.tariff.period, static_cast<long long>(checked.paidUntil),
               static_cast<long long>(checked.paidUntilBefore));
  } else {
    logLimited(LogLevel::Info, "deviceapi::charge-nudge: cached tariff (period=%u) paidUntil=%lld",
               checked.tariff.period, static_cast<long long>(checked.paidUntil));
  }
  const auto kept = static_cast<long long>(checked.paidUntilBefore);
  const auto nudged = static_cast<long long>(checked.paidUntil);
  switch (checked.verdict) {
    case NudgeVerdict::Stored:
      break;
    case NudgeVerdict::HeldPending:
      logLimited(LogLevel::Info,
                 "deviceapi::charge-nudge: paidUntil stays %lld while a Charge may still land "
                 "(the nudge's %lld is kept for when it cannot)",
                 kept, nudged);
      break;
    case NudgeVerdict::HeldLanded:
      logLimited(LogLevel::Info,
                 "deviceapi::charge-nudge: paidUntil stays %lld: a Charge has landed, and the "
                 "nudge's %lld was read from the chain before it",
                 kept, nudged);
      break;
    case NudgeVerdict::HeldOutOfDate:
      logLimited(LogLevel::Info,
                 "deviceapi::charge-nudge: paidUntil stays %lld, set by a nudge built no earlier "
                 "than this one (its %lld)",
                 kept, nudged);
      break;
  }
  respond(reply, kChanged, "{}");
}

// The three steps of a node signal.
template <typename Checked>
struct NodeSignalSteps {
  std::optional<Checked> (*check)(const Request& request, Reply* reply);
  bool (*apply)(Checked& checked, Reply* reply);
  void (*finish)(const Checked& checked, Reply* reply);
};

constexpr NodeSignalSteps<CheckedSync> kSyncSteps{checkSync, applySync, finishSync};
constexpr NodeSignalSteps<CheckedNudge> kChargeNudgeSteps{checkChargeNudge, applyChargeNudge,
                                                          finishChargeNudge};

// The checks and the change in memory at once; the last step handed back.
template <typename Checked>
FinishStep prepare(const NodeSignalSteps<Checked>& steps, const Request& request, Reply* reply) {
  std::optional<Checked> checked = steps.check(request, reply);
  if (!checked || !steps.apply(*checked, reply)) return nullptr;
  const auto finish = steps.finish;
  return [finish, checked = std::move(*checked)](Reply* filled) { finish(checked, filled); };
}

}  // namespace

FinishStep prepareSync(const Request& request, Reply* reply) {
  return prepare(kSyncSteps, request, reply);
}

FinishStep prepareChargeNudge(const Request& request, Reply* reply) {
  return prepare(kChargeNudgeSteps, request, reply);
}

void sync(const Request& request, Reply* reply) {
  if (const FinishStep finish = prepareSync(request, reply)) finish(reply);
}

void chargeNudge(const Request& request, Reply* reply) {
  if (const FinishStep finish = prepareChargeNudge(request, reply)) finish(reply);
}

}  // namespace deviceapi
