#include "agent/api/device_api.h"

#include <sodium.h>

#include <ctime>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "agent/api/command_workers.h"
#include "agent/api/command_execution.h"
#include "agent/guards/command_replay_guard.h"
#include "agent/api/json_number.h"
#include "agent/guards/node_signal_replay_guard.h"
#include "agent/stateproof/state_proof_pull_request.h"
#include "coap/endpoint/coap.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/exec/shell_command_executor.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/device_state_json.h"
#include "foundation/storage/file_device_state.h"
#include "platform/clock.h"

namespace deviceapi {

namespace {

using application::Command;
using application::CommandExecution;
using application::CommandReplayGuard;
using application::NodeSignalReplayGuard;
using infrastructure::crypto::SodiumCrypto;
using infrastructure::storage::fileDeviceState;

constexpr uint8_t kContent = COAP_CODE_CONTENT;                   // 2.05
constexpr uint8_t kChanged = COAP_CODE_CHANGED;                   // 2.04
constexpr uint8_t kBadRequest = COAP_CODE_BAD_REQUEST;            // 4.00
constexpr uint8_t kUnauthorized = COAP_CODE_UNAUTHORIZED;         // 4.01
constexpr uint8_t kForbidden = COAP_CODE_FORBIDDEN;               // 4.03
constexpr uint8_t kInternalError = COAP_CODE_INTERNAL_SERVER_ERROR;  // 5.00
constexpr uint8_t kUnavailable = COAP_CODE_SERVICE_UNAVAILABLE;   // 5.03

// The paths must outlive the endpoint, which keeps the pointers.
constexpr const char* kInfoPath = "/info";
constexpr const char* kCmdPath = "/cmd";
constexpr const char* kSyncPath = "/sync";
constexpr const char* kSignPath = "/sign";
constexpr const char* kChargeNudgePath = "/charge-nudge";

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> bytesOf(const std::array<uint8_t, 32>& digest) {
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

// A stamp of the current or the previous UTC minute: a node clock up to about a minute behind
// the device's is accepted. Gives the first second at which the stamp is no longer accepted (the
// start of its minute + 120 s), nullopt when it is not accepted now.
std::optional<int64_t> verifyRecentMinuteStamp(const std::string& nodeKeyHex,
                                               const std::string& signature, int64_t now) {
  for (const int64_t at : {now, now - 60}) {
    if (!verifyMinuteStamp(nodeKeyHex, signature, at)) continue;
    const int64_t minuteStart = at - ((at % 60) + 60) % 60;
    return minuteStart + 120;
  }
  return std::nullopt;
}

// A node signal's body is accepted once while its stamp lasts (a captured one replayed from
// another address must not roll the state back). Answers the refusal and returns false.
bool recordNodeSignal(const NodeSignalReplayGuard::Digest& digest, int64_t validUntil,
                      int64_t now, struct CoAPMessage* response) {
  switch (NodeSignalReplayGuard::instance().checkAndRecord(digest, validUntil, now)) {
    case NodeSignalReplayGuard::Verdict::Accepted:
      return true;
    case NodeSignalReplayGuard::Verdict::Replayed:
      logDebugLimited("deviceapi: node signal replayed");
      respond(response, kUnauthorized, "replayed request");
      return false;
    case NodeSignalReplayGuard::Verdict::Full:
      break;
  }
  respond(response, kUnavailable, "too many node signals");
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

// The "/info" body. It changes only with the address or the device key, yet it is the request
// peers send most, and copying the record and building JSON for each one cost more than the rest
// of the request together. So each thread keeps the body it made last, with the two texts it was
// made from: a request compares them under the shared lock and renders again only on a
// difference. Comparing contents rather than counting changes also follows records replaced
// wholesale (update, tests).
const std::string& infoText() {
  struct Rendered {
    bool made = false;
    std::string address;
    std::string publicKey;
    std::string text;
  };
  thread_local Rendered last;
  const std::string& publicKey = infrastructure::crypto::deviceCrypto().publicSignHex();
  const bool current = fileDeviceState.read([&](const DeviceState& state) {
    if (last.made && state.address == last.address && publicKey == last.publicKey) return true;
    last.address = state.address;
    return false;
  });
  if (current) return last.text;
  last.made = false;  // until the text matches the texts again
  last.publicKey = publicKey;
  last.text = nlohmann::json{{"address", last.address}, {"publicKey", last.publicKey}}.dump();
  last.made = true;
  return last.text;
}

// --- "/cmd" in steps, shared by the relay's path and the server's ---

// Steps 1 to 7: lock, parsing, fields, signature, owner, receiver. Answers a refusal itself and
// returns false; true leaves the response untouched and *command filled.
bool admitCommand(struct CoAPMessage* request, struct CoAPMessage* response, Command* command) {
  const DeviceState snapshot = fileDeviceState.snapshot();
  if (snapshot.lock) {
    logDebugLimited("deviceapi::execCmd: device locked");
    respond(response, kForbidden, "device is locked");
    return false;
  }
  const std::string body = payloadText(request);
  logDebugLimited("deviceapi::execCmd: %s", body);
  try {
    *command = CommandExecution::parseCommand(body);
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "deviceapi::execCmd: build: %s", e.what());
    respond(response, kBadRequest, e.what());
    return false;
  }
  if (!CommandExecution::validate(*command)) {
    respond(response, kUnauthorized, "invalid cmd params");
    return false;
  }
  if (!CommandExecution::verifySignature(*command)) {
    respond(response, kUnauthorized, "invalid signature");
    return false;
  }
  if (!fileDeviceState.isOwner(command->sender)) {
    logDebugLimited("deviceapi::execCmd: invalid sender %s", command->sender);
    respond(response, kUnauthorized, "invalid sender");
    return false;
  }
  if (snapshot.address.empty() || command->receiver != snapshot.address) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug, "deviceapi::execCmd: receiver mismatch (got=%s want=%s)",
                 command->receiver.c_str(), snapshot.address.c_str());
    }
    respond(response, kUnauthorized, "receiver mismatch");
    return false;
  }
  return true;
}

// Step 8: the replay guard. Recorded before execution, so a command answered 5.00 cannot be sent
// again with the same uuid. An identical repeat of a command that was answered gets the same
// signed reply again (its first one may have been lost) and runs nothing.
CommandReplayGuard::Admission recordCommand(const Command& command,
                                            const CommandReplayGuard::Digest& digest) {
  return CommandReplayGuard::instance().admit(command.uuid, command.sender, command.ts, digest,
                                              nowSeconds());
}

void refuseReplayedCommand(const Command& command, struct CoAPMessage* response) {
  logDebugLimited("deviceapi::execCmd: replay or stale command uuid=%s", command.uuid);
  respond(response, kUnauthorized, "replayed or stale command");
}

// Steps 9 and 10: run the command and answer the signed reply, which the replay guard keeps for
// an identical repeat. First the guard's record must hold the command on stable storage (admitted
// as `serial`): a command that runs before that could run again after a power cut. Blocks for the
// record's flushes and while the command runs.
void completeCommand(const Command& command, const CommandReplayGuard::Digest& digest,
                     uint64_t serial, struct CoAPMessage* response) {
  try {
    CommandReplayGuard::instance().makeDurable(serial, nowSeconds());
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "deviceapi::execCmd: command not run: %s", e.what());
    respond(response, kInternalError, "command.Execute: cannot record the command");
    return;
  }
  try {
    const infrastructure::exec::ShellCommandExecutor executor;
    const std::string output = CommandExecution::execute(command, executor);
    const application::CommandReply reply =
        CommandExecution::buildReply(command, output, nowSeconds());
    std::string text = reply.toJson().dump();
    respond(response, kContent, text);
    CommandReplayGuard::instance().storeReply(command.uuid, command.sender, digest,
                                              std::move(text));
  } catch (const std::exception& e) {
    respond(response, kInternalError, std::string("command.Execute: ") + e.what());
  }
}

// What a running command is known by to the workers: the guard's key and the signed content.
std::string runningKey(const Command& command, const CommandReplayGuard::Digest& digest) {
  std::string key = command.uuid;
  key.push_back('\0');
  key += infrastructure::storage::normalizeKey(command.sender);
  key.push_back('\0');
  key.append(digest.begin(), digest.end());
  return key;
}

// What a "/sign" request asks for: the owner-signed digest and the box key, which the owner's
// signature does not cover but which decides whether the box opens.
CommandReplayGuard::Digest signRequestContent(const std::string& address, const std::string& box,
                                              const std::string& boxKey, int64_t ts,
                                              const std::string& uuid) {
  const std::array<uint8_t, 32> signedDigest = signRequestDigest(address, box, ts, uuid);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, signedDigest.data(), signedDigest.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(boxKey.data()), boxKey.size());
  CommandReplayGuard::Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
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
bool checkNodeAddress(const NodeSignal& signal, const DeviceState& snapshot,
                      struct CoAPMessage* response) {
  // A device without an address yet has nothing a node could be speaking for.
  if (snapshot.address.empty() || signal.address != snapshot.address) {
    respond(response, kBadRequest, "wrong device address");
    return false;
  }
  if (signal.nodePubKey.empty()) {
    respond(response, kBadRequest, "missing nodePubKey");
    return false;
  }
  return true;
}

// Step 6 of "/sync" for an unpinned device: the window and the owner's authorisation.
bool authoriseFirstPin(const nlohmann::json& body, const NodeSignal& signal,
                       const DeviceState& snapshot, int64_t now, struct CoAPMessage* response) {
  if (snapshot.nodePinWindowUntil == 0 || snapshot.nodePinWindowUntil < now) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug,
                 "deviceapi::sync: nodePubKey pin rejected \xE2\x80\x94 window not open "
                 "(windowUntil=%lld now=%lld)",
                 static_cast<long long>(snapshot.nodePinWindowUntil),
                 static_cast<long long>(now));
    }
    respond(response, kUnauthorized,
            "nodePubKey pin window expired; re-register to open a new window");
    return false;
  }
  const std::string ownerKey = jsonStringOr(body, "oapk");
  const std::string ownerSignature = jsonStringOr(body, "oas");
  if (ownerKey.empty() || ownerSignature.empty()) {
    logDebugLimited("deviceapi::sync: first pin missing oapk/oas");
    respond(response, kUnauthorized, "node-pin requires owner authorisation");
    return false;
  }
  if (!fileDeviceState.isOwner(ownerKey)) {
    logDebugLimited("deviceapi::sync: oapk not a registered owner: %.16s...", ownerKey);
    respond(response, kUnauthorized, "node-pin requires owner authorisation");
    return false;
  }
  const auto digest = nodePinDigest(snapshot.address, signal.nodePubKey, snapshot.regEpoch);
  if (!SodiumCrypto::verifyDetached(ownerKey, bytesOf(digest), ownerSignature)) {
    logDebugLimited("deviceapi::sync: owner node-pin signature verification failed");
    respond(response, kUnauthorized, "invalid owner node-pin signature");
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
std::optional<Tariff> readTariff(const nlohmann::json& object, struct CoAPMessage* response) {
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
    respond(response, kBadRequest, outOfRange);
    return std::nullopt;
  }
  tariff.period = static_cast<uint32_t>(*period);
  tariff.profitShare = static_cast<uint8_t>(*profitShare);
  tariff.validUntil = static_cast<uint32_t>(*validUntil);
  if (tariff.fee.empty() || tariff.minBalance.empty() || tariff.signature.empty() ||
      tariff.period == 0) {
    respond(response, kBadRequest, "malformed tariff");
    return std::nullopt;
  }
  return tariff;
}

}  // namespace

// --- small helpers ---

std::string payloadText(const struct CoAPMessage* request) {
  size_t length = 0;
  const uint8_t* bytes = CoAPMessage_GetPayload(request, &length, 0);
  if (bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

void respond(struct CoAPMessage* response, uint8_t code, const std::string& body) {
  CoAPMessage_SetCode(response, code);
  if (!body.empty()) {
    CoAPMessage_SetPayload(response, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  }
}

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

std::array<uint8_t, 32> signRequestDigest(const std::string& address, const std::string& box,
                                          int64_t ts, const std::string& uuid) {
  std::string message = "corvane-sign";
  for (const std::string& part : {address, box, std::to_string(ts), uuid}) {
    message.push_back('\0');
    message += part;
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

// --- registration ---

void registerHandlers(struct Coap* coap) {
  const struct {
    const char* path;
    int methods;
    CoapResourceHandler handler;
  } resources[] = {
      {kInfoPath, COAP_METHOD_GET, getInfo},
      {kCmdPath, COAP_METHOD_POST, execCmdDeferred},
      {kSyncPath, COAP_METHOD_POST, syncDeferred},
      {kSignPath, COAP_METHOD_POST, sign},
      {kChargeNudgePath, COAP_METHOD_POST, chargeNudgeDeferred},
  };
  for (const auto& resource : resources) {
    if (Coap_AddRes(coap, resource.path, resource.methods, resource.handler, nullptr) != 0) {
      throw std::runtime_error(std::string("deviceapi::registerHandlers: Coap_AddRes failed for ") +
                               resource.path);
    }
  }
  logMessage(LogLevel::Info, "deviceapi: registered /info /cmd /sync /sign /charge-nudge");
}

// --- the handlers ---

int getInfo(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response, void*) {
  const std::string& text = infoText();
  logDebugLimited("deviceapi::getInfo: %s", text);
  respond(response, kContent, text);
  return 0;
}

int execCmd(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response, void*) {
  Command command;
  if (!admitCommand(request, response, &command)) return 0;
  const CommandReplayGuard::Digest digest = CommandExecution::computeHash(command);
  const CommandReplayGuard::Admission admission = recordCommand(command, digest);
  switch (admission.verdict) {
    case CommandReplayGuard::Verdict::Accepted:
      completeCommand(command, digest, admission.serial, response);
      break;
    case CommandReplayGuard::Verdict::Repeat:
      respond(response, kContent, admission.reply);
      break;
    default:
      refuseReplayedCommand(command, response);
  }
  return 0;
}

int execCmdDeferred(struct Coap* coap, int sock, struct CoAPMessage* request, struct CoAPMessage* response,
                    void*) {
  CommandWorkers& workers = CommandWorkers::instance();
  // A retransmission of a command that is still running: its reply is on the way.
  if (workers.inFlight(request)) return 1;
  Command command;
  if (!admitCommand(request, response, &command)) return 0;
  if (!workers.reserve()) {
    respond(response, kUnavailable, "too many commands running");
    return 0;
  }
  const CommandReplayGuard::Digest digest = CommandExecution::computeHash(command);
  const CommandReplayGuard::Admission admission = recordCommand(command, digest);
  if (admission.verdict != CommandReplayGuard::Verdict::Accepted) workers.release();
  if (admission.verdict == CommandReplayGuard::Verdict::Repeat) {
    respond(response, kContent, admission.reply);
    return 0;
  }
  const std::string key = runningKey(command, digest);
  struct CoAPMessage* reply = CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD);
  if (admission.verdict == CommandReplayGuard::Verdict::Pending && reply != nullptr) {
    // The same command in another request while it runs: it gets the same reply.
    if (workers.join(key, request, reply)) return 1;
  }
  if (admission.verdict != CommandReplayGuard::Verdict::Accepted) {
    if (reply != nullptr) CoAPMessage_Free(reply);
    refuseReplayedCommand(command, response);
    return 0;
  }
  if (reply == nullptr) {
    workers.release();
    respond(response, kInternalError, "command.Execute: out of memory");
    return 0;
  }
  try {
    workers.start(
        coap, sock, request, reply,
        [command, digest, serial = admission.serial](struct CoAPMessage* filled) {
          completeCommand(command, digest, serial, filled);
        },
        key);
  } catch (const std::exception& e) {
    CoAPMessage_Free(reply);
    respond(response, kInternalError, std::string("command.Execute: ") + e.what());
    return 0;
  }
  return 1;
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

std::optional<CheckedSync> checkSync(struct CoAPMessage* request, struct CoAPMessage* response) {
  const std::string text = payloadText(request);
  logDebugLimited("deviceapi::sync: %s", text);
  nlohmann::json body;
  CheckedSync checked;
  try {
    body = parseJson(text);
    checked.signal = readNodeSignal(body);
    // Read now, so that a member of the wrong type is refused whichever branch follows.
    (void)jsonStringOr(body, "oapk");
    (void)jsonStringOr(body, "oas");
  } catch (const std::exception& e) {
    respond(response, kBadRequest, e.what());
    return std::nullopt;
  }
  const NodeSignal& signal = checked.signal;
  checked.snapshot = fileDeviceState.snapshot();
  const DeviceState& snapshot = checked.snapshot;
  if (!checkNodeAddress(signal, snapshot, response)) return std::nullopt;

  const bool pinned = !snapshot.nodePubKey.empty();
  if (pinned && snapshot.nodePubKey != signal.nodePubKey) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug, "deviceapi::sync: nodePubKey mismatch (pinned=%s, got=%s)",
                 snapshot.nodePubKey.c_str(), signal.nodePubKey.c_str());
    }
    respond(response, kUnauthorized, "nodePubKey mismatch");
    return std::nullopt;
  }
  const int64_t now = nowSeconds();
  if (!pinned && !authoriseFirstPin(body, signal, snapshot, now, response)) return std::nullopt;
  const std::optional<int64_t> stampValidUntil =
      verifyRecentMinuteStamp(signal.nodePubKey, signal.signature, now);
  if (!stampValidUntil) {
    respond(response, kBadRequest, "invalid signature");
    return std::nullopt;
  }
  checked.digest = NodeSignalReplayGuard::digestOf(kSyncPath, text);
  if (!recordNodeSignal(checked.digest, *stampValidUntil, now, response)) return std::nullopt;
  if (!pinned) {
    logDebugLimited("deviceapi::sync: pinning nodePubKey=%s (within registration window)",
             signal.nodePubKey);
  }
  return checked;
}

// The pin in memory; refuses (and forgets the body) when the record moved since the check.
bool applySync(const CheckedSync& checked, struct CoAPMessage* response) {
  if (applyNodePin(checked.signal.nodePubKey, checked.snapshot)) return true;
  NodeSignalReplayGuard::instance().forget(checked.digest);
  logDebugLimited("deviceapi::sync: device state changed during the check; refusing");
  respond(response, kUnauthorized, "nodePubKey mismatch");
  return false;
}

// Writes the record and answers; the pull follows only a change that reached the disk.
void finishSync(const CheckedSync& checked, struct CoAPMessage* response) {
  try {
    fileDeviceState.commit();
  } catch (const std::exception& e) {
    respond(response, kInternalError, e.what());
    return;
  }
  // The pull needs a node request, which must not run under the CoAP mutex: the state-proof
  // thread takes this request and pulls.
  application::StateProofPullRequest::instance().request();
  respond(response, kContent,
          nlohmann::json{{"re", std::to_string(checked.snapshot.regEpoch)}}.dump());
}

// A "/charge-nudge" that passed every check; its body is recorded as accepted.
struct CheckedNudge {
  std::string nodePubKey;
  int64_t paidUntil = 0;
  std::string group;
  Tariff tariff;
  NodeSignalReplayGuard::Digest digest{};
};

std::optional<CheckedNudge> checkChargeNudge(struct CoAPMessage* request,
                                             struct CoAPMessage* response) {
  const std::string text = payloadText(request);
  logDebugLimited("deviceapi::charge-nudge: %s", text);
  nlohmann::json body;
  NodeSignal signal;
  try {
    body = parseJson(text);
    signal = readNodeSignal(body);
  } catch (const std::exception& e) {
    respond(response, kBadRequest, e.what());
    return std::nullopt;
  }
  const DeviceState snapshot = fileDeviceState.snapshot();
  if (!checkNodeAddress(signal, snapshot, response)) return std::nullopt;
  if (snapshot.nodePubKey.empty()) {
    respond(response, kUnauthorized, "node not pinned; register first");
    return std::nullopt;
  }
  if (snapshot.nodePubKey != signal.nodePubKey) {
    respond(response, kUnauthorized, "nodePubKey mismatch");
    return std::nullopt;
  }
  const int64_t now = nowSeconds();
  const std::optional<int64_t> stampValidUntil =
      verifyRecentMinuteStamp(signal.nodePubKey, signal.signature, now);
  if (!stampValidUntil) {
    respond(response, kBadRequest, "invalid signature");
    return std::nullopt;
  }

  CheckedNudge checked;
  checked.nodePubKey = signal.nodePubKey;
  try {
    const std::optional<int64_t> paidUntil = numberOr0(body, "paidUntil", INT64_MIN, INT64_MAX);
    checked.group = jsonStringOr(body, "group");
    if (!paidUntil) {
      respond(response, kBadRequest, "paidUntil out of range");
      return std::nullopt;
    }
    checked.paidUntil = *paidUntil;
    const auto it = body.find("tariff");
    if (it == body.end() || !it->is_object()) {
      respond(response, kBadRequest, "missing tariff");
      return std::nullopt;
    }
    std::optional<Tariff> tariff = readTariff(*it, response);
    if (!tariff) return std::nullopt;
    checked.tariff = std::move(*tariff);
  } catch (const std::exception& e) {
    respond(response, kBadRequest, e.what());
    return std::nullopt;
  }
  checked.digest = NodeSignalReplayGuard::digestOf(kChargeNudgePath, text);
  if (!recordNodeSignal(checked.digest, *stampValidUntil, now, response)) return std::nullopt;
  return checked;
}

// The tariff in memory; refuses (and forgets the body) when the key was unpinned meanwhile.
bool applyChargeNudge(const CheckedNudge& checked, struct CoAPMessage* response) {
  const bool applied = fileDeviceState.changeInMemory([&](DeviceState& state) {
    // The key was checked on a snapshot; a registration may have unpinned it since, and a
    // tariff from a node that is no longer trusted must not be kept.
    if (state.nodePubKey != checked.nodePubKey) return false;
    state.paidUntil = checked.paidUntil;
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
  respond(response, kUnauthorized, "nodePubKey mismatch");
  return false;
}

void finishChargeNudge(const CheckedNudge& checked, struct CoAPMessage* response) {
  try {
    fileDeviceState.commit();
  } catch (const std::exception& e) {
    respond(response, kInternalError, e.what());
    return;
  }
  logLimited(LogLevel::Info, "deviceapi::charge-nudge: cached tariff (period=%u) paidUntil=%lld",
             checked.tariff.period, static_cast<long long>(checked.paidUntil));
  respond(response, kChanged, "{}");
}

// Hands the last step of an accepted node signal to a worker thread with a copy of the
// response (the reservation is the caller's). Returns the handler's result.
int finishOnWorker(struct Coap* coap, int sock, struct CoAPMessage* request,
                   struct CoAPMessage* response, CommandWorkers::Job job) {
  CommandWorkers& workers = CommandWorkers::instance();
  struct CoAPMessage* reply = CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD);
  if (reply != nullptr) {
    try {
      workers.start(coap, sock, request, reply, std::move(job));
      return 1;
    } catch (const std::exception&) {
      CoAPMessage_Free(reply);
    }
  } else {
    workers.release();
  }
  // No thread: the change stays in memory and reaches the disk with the next write.
  respond(response, kInternalError, "cannot save the device state now");
  return 0;
}

// The three steps of a node signal.
template <typename Checked>
struct NodeSignalSteps {
  std::optional<Checked> (*check)(struct CoAPMessage* request, struct CoAPMessage* response);
  bool (*apply)(const Checked& checked, struct CoAPMessage* response);
  void (*finish)(const Checked& checked, struct CoAPMessage* response);
};

constexpr NodeSignalSteps<CheckedSync> kSyncSteps{checkSync, applySync, finishSync};
constexpr NodeSignalSteps<CheckedNudge> kChargeNudgeSteps{checkChargeNudge, applyChargeNudge,
                                                          finishChargeNudge};

// All three on the calling thread (the relay's path).
template <typename Checked>
int runNodeSignalNow(const NodeSignalSteps<Checked>& steps, struct CoAPMessage* request,
                     struct CoAPMessage* response) {
  const std::optional<Checked> checked = steps.check(request, response);
  if (!checked || !steps.apply(*checked, response)) return 0;
  steps.finish(*checked, response);
  return 0;
}

// The server's path: the write and the answer on a worker thread.
template <typename Checked>
int runNodeSignalDeferred(const NodeSignalSteps<Checked>& steps, struct Coap* coap, int sock,
                          struct CoAPMessage* request, struct CoAPMessage* response) {
  CommandWorkers& workers = CommandWorkers::instance();
  // A retransmission while the record is being written: the reply is on the way.
  if (workers.inFlight(request)) return 1;
  if (!workers.reserve()) {
    respond(response, kUnavailable, "too many requests running");
    return 0;
  }
  const std::optional<Checked> checked = steps.check(request, response);
  if (!checked || !steps.apply(*checked, response)) {
    workers.release();
    return 0;
  }
  const auto finish = steps.finish;
  return finishOnWorker(coap, sock, request, response,
                        [finish, checked = *checked](struct CoAPMessage* filled) {
                          finish(checked, filled);
                        });
}

}  // namespace

int sync(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response, void*) {
  return runNodeSignalNow(kSyncSteps, request, response);
}

int syncDeferred(struct Coap* coap, int sock, struct CoAPMessage* request,
                 struct CoAPMessage* response, void*) {
  return runNodeSignalDeferred(kSyncSteps, coap, sock, request, response);
}

int chargeNudge(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response,
                void*) {
  return runNodeSignalNow(kChargeNudgeSteps, request, response);
}

int chargeNudgeDeferred(struct Coap* coap, int sock, struct CoAPMessage* request,
                        struct CoAPMessage* response, void*) {
  return runNodeSignalDeferred(kChargeNudgeSteps, coap, sock, request, response);
}

int sign(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response, void*) {
  logDebugLimited("deviceapi::sign: received request");
  nlohmann::json body;
  try {
    body = parseJson(payloadText(request));
  } catch (const std::exception& e) {
    respond(response, kBadRequest, e.what());
    return 0;
  }
  std::string box, senderKey, ownerKey, ownerSignature, uuid;
  int64_t ts = 0;
  try {
    box = body.at("b").get<std::string>();
    senderKey = body.at("k").get<std::string>();
    ownerKey = body.at("ow").get<std::string>();
    ownerSignature = body.at("os").get<std::string>();
    uuid = body.at("uuid").get<std::string>();
    const std::optional<int64_t> stamp =
        application::jsonWholeNumber(body.at("ts"), INT64_MIN, INT64_MAX);
    if (!stamp) throw std::runtime_error("ts is not a whole number in range");
    ts = *stamp;
  } catch (const std::exception& e) {
    logDebugLimited("deviceapi::sign: missing required field: %s", std::string(e.what()));
    respond(response, kBadRequest, "missing required field (b, k, ow, os, uuid, ts)");
    return 0;
  }
  if (uuid.empty()) {
    respond(response, kBadRequest, "uuid must not be empty");
    return 0;
  }
  if (uuid.size() > CommandReplayGuard::kMaxUuidLength) {
    respond(response, kBadRequest, "uuid too long");
    return 0;
  }
  if (!fileDeviceState.isOwner(ownerKey)) {
    logDebugLimited("deviceapi::sign: caller not a registered owner: %.16s...", ownerKey);
    respond(response, kUnauthorized, "caller is not a registered owner");
    return 0;
  }
  const std::string address = fileDeviceState.snapshot().address;
  if (!SodiumCrypto::verifyDetached(ownerKey, bytesOf(signRequestDigest(address, box, ts, uuid)),
                                    ownerSignature)) {
    logDebugLimited("deviceapi::sign: owner signature verification failed");
    respond(response, kUnauthorized, "invalid owner signature");
    return 0;
  }
  const CommandReplayGuard::Digest digest = signRequestContent(address, box, senderKey, ts, uuid);
  const CommandReplayGuard::Admission admission =
      CommandReplayGuard::instance().admit(uuid, ownerKey, ts, digest, nowSeconds());
  if (admission.verdict == CommandReplayGuard::Verdict::Repeat) {
    // The signature that went out before, in case it was lost.
    respond(response, kContent, admission.reply);
    return 0;
  }
  if (admission.verdict != CommandReplayGuard::Verdict::Accepted) {
    logDebugLimited("deviceapi::sign: replay or stale request uuid=%s", uuid);
    respond(response, kUnauthorized, "replayed or stale request");
    return 0;
  }
  const auto& crypto = infrastructure::crypto::deviceCrypto();
  std::string plain;
  try {
    plain = crypto.decrypt(box, senderKey);
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "deviceapi::sign: decrypt: %s", e.what());
    respond(response, kBadRequest, e.what());
    return 0;
  }
  std::vector<uint8_t> data;
  try {
    data = base64_decode(plain);
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "deviceapi::sign: base64 decode: %s", e.what());
    respond(response, kBadRequest, e.what());
    return 0;
  }
  try {
    const std::vector<uint8_t> signature = crypto.sign(data);
    std::string text = hex_encode(signature.data(), signature.size());
    respond(response, kContent, text);
    CommandReplayGuard::instance().storeReply(uuid, ownerKey, digest, std::move(text));
  } catch (const std::exception& e) {
    respond(response, kInternalError, e.what());
  }
  return 0;
}

}  // namespace deviceapi
