#include "agent/node/registration_service.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include "agent/loops/pending_charge.h"
#include "agent/node/node_client.h"
#include "agent/node/node_text.h"
#include "agent/stateproof/state_proof_gate.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/device_state.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "ton/messages.h"

namespace application {

namespace {

using infrastructure::storage::fileDeviceState;

constexpr int64_t kSignedLifetimeSeconds = 300;
constexpr int64_t kPinWindowSeconds = 120;

// Set while the signed messages were left out of the last registration for a Charge on record.
std::atomic<bool> signedMessagesOwed{false};

// The Charge the device signed that is not settled yet (it may still land, or has been refused
// and may have been passed on all the same), named for a log line; nullopt when there is none.
// The contract takes one message per seqno, and the device tells which of its messages it took
// only by the seqno moving past it: a SetNode signed with a Charge's seqno that lands instead of
// the Charge would be taken for the Charge, and the period for paid.
std::optional<std::string> unsettledCharge() {
  PendingCharge& pending = PendingCharge::instance();
  if (!pending.unsettled()) return std::nullopt;
  const std::optional<PendingChargeRecord> record = pending.current();
  if (!record || record->landedAt) return std::string("being signed");
  return record->seqno ? "seqno=" + std::to_string(*record->seqno)
                       : std::string("of unknown seqno");
}

std::vector<uint8_t> signWithDeviceKey(const std::vector<uint8_t>& digest) {
  return infrastructure::crypto::deviceCrypto().sign(digest);
}

nlohmann::json registerInfoJson(const infrastructure::ton::SignedRegisterInfo& ri) {
  return {{"a", ri.contract},
          {"dt", ri.dtype},
          {"ver", ri.version},
          {"k", ri.publicKey},
          {"sn", std::to_string(ri.seqno)},
          {"vu", ri.validUntil},
          {"s", ri.signature}};
}

nlohmann::json setNodeJson(const infrastructure::ton::SignedSetNode& sx) {
  return {{"a", sx.contract},    {"n", sx.nodeAddress},
          {"k", sx.publicKey},   {"sn", std::to_string(sx.seqno)},
          {"vu", sx.validUntil}, {"s", sx.signature}};
}

// The signed members: RegisterInfo (when due) with the node's sequence number n, then SetNode
// with n + 1 (n when no RegisterInfo went in). Whatever was attached before a failure stays.
void attachSignedMessages(const infrastructure::coap::NodeClient& client, const DeviceState& state,
                          const NodeEndpoint& node, const std::string& publicKey, bool stampDue,
                          nlohmann::json* body, bool* stampSent) {
  try {
    uint64_t seqno = client.fetchDeviceSeqno(state.address, node.ipPort);
    const int64_t now = nowSeconds();
    const auto validUntil = static_cast<uint32_t>(now + kSignedLifetimeSeconds);
    // Before anything is signed: no Charge may take these seqnos while they may still land, and
    // none is signed while a Charge holds the seqno (one signed since the check above).
    if (!PendingCharge::instance().noteSignedMessage(stampDue ? seqno + 1 : seqno, validUntil,
                                                     now)) {
      signedMessagesOwed = true;
      logMessage(LogLevel::Info,
                 "RegistrationService: a Charge holds seqno=%llu until it settles; "
                 "SetNode/RegisterInfo left out until it has",
                 static_cast<unsigned long long>(seqno));
      return;
    }
    if (stampDue) {
      (*body)["ri"] = registerInfoJson(infrastructure::ton::buildSignedRegisterInfo(
          state.address, state.dtype, state.version, publicKey, seqno, validUntil,
          signWithDeviceKey));
      *stampSent = true;
      if (debugEnabled) {
        logMessage(LogLevel::Debug,
                   "RegistrationService: attached signed RegisterInfo (seqno=%llu)",
                   static_cast<unsigned long long>(seqno));
      }
      ++seqno;
    }
    (*body)["sx"] = setNodeJson(infrastructure::ton::buildSignedSetNode(
        state.address, node.address, publicKey, seqno, validUntil, signWithDeviceKey));
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "RegistrationService: attached signed SetNode (seqno=%llu)",
                 static_cast<unsigned long long>(seqno));
    }
  } catch (const std::exception& e) {
    logMessage(LogLevel::Warn, "RegistrationService: SetNode/RegisterInfo build skipped: %s",
               e.what());
    *stampSent = false;
  }
}

struct RegisterReply {
  std::string address;
  std::string node;
  bool riCommitted = false;
};

// A reply's address is stored, and the device's own is then named in every signed message: one
// that those messages cannot name would strand the device on it. Refused before anything is
// stored, with the node's text escaped in the WARN and left out of the error.
void requireContractAddress(const char* member, const std::string& value) {
  if (value.empty() || isContractAddress(value)) return;
  logMessage(LogLevel::Warn,
             "RegistrationService: register reply's \"%s\" is not a contract address: %s", member,
             escapeForLog(value).c_str());
  throw std::runtime_error(std::string("RegistrationService: register reply's \"") + member +
                           "\" is not a contract address");
}

RegisterReply readReply(const std::vector<uint8_t>& payload) {
  const nlohmann::json reply =
      nlohmann::json::parse(payload.begin(), payload.end(), nullptr, true, false);
  if (!reply.is_object()) {
    throw nlohmann::json::type_error::create(302, "register reply must be a JSON object", &reply);
  }
  if (debugEnabled) {
    logMessage(LogLevel::Debug, "RegistrationService: register response: %s",
               escapeForLog(reply.dump()).c_str());
  }
  RegisterReply out;
  if (reply.contains("a")) out.address = reply.at("a").get<std::string>();
  if (reply.contains("n")) out.node = reply.at("n").get<std::string>();
  if (reply.contains("riCommitted")) out.riCommitted = reply.at("riCommitted").get<bool>();
  requireContractAddress("a", out.address);
  requireContractAddress("n", out.node);
  return out;
}

// The locked change of a successful registration; returns the address as it now stands.
std::string applyRegistration(const DeviceState& before, const NodeEndpoint& node,
                              const RegisterReply& reply, bool stampSent, uint64_t newEpoch) {
  std::string address;
  fileDeviceState.change([&](DeviceState& s) {
    // A node may tell an unbound device its contract, but never re-point a bound one: a contract
    // that names this device's key with owners of the node's choosing would pass every later check.
    if (!reply.address.empty() && s.address.empty()) s.address = reply.address;
    if (!reply.address.empty() && s.address != reply.address) {
      logMessage(LogLevel::Warn,
                 "RegistrationService: node named another contract address, kept %s",
                 s.address.c_str());
    }
    if (!reply.node.empty()) s.node = reply.node;
    if (reply.riCommitted && stampSent) {
      s.lastStampedDtype = before.dtype;
      s.lastStampedVersion = before.version;
    }
    if (s.node.empty() && !node.address.empty()) s.node = node.address;
    s.nodeIpPort = node.ipPort;
    s.nodePubKey.clear();
    s.nodePinWindowUntil = nowSeconds() + kPinWindowSeconds;
    s.regEpoch = newEpoch;
    if (debugEnabled) {
      logMessage(LogLevel::Debug,
                 "RegistrationService: opened nodePubKey pin window (expires +%ds, regEpoch=%llu)",
                 static_cast<int>(kPinWindowSeconds), static_cast<unsigned long long>(newEpoch));
    }
    address = s.address;
    return true;
  });
  return address;
}

}  // namespace

nlohmann::json RegistrationService::buildRequest(const infrastructure::coap::NodeClient& client,
                                                 const DeviceState& state, const NodeEndpoint& node,
                                                 bool* stampSent) {
  const auto& crypto = infrastructure::crypto::deviceCrypto();
  const std::string publicKey = crypto.publicSignHex();
  nlohmann::json body = {
      {"k", publicKey}, {"n", crypto.publicNaclHex()}, {"re", std::to_string(state.regEpoch + 1)}};
  if (!state.address.empty()) body["a"] = state.address;
  *stampSent = false;
  // Owed only by this registration: one with nothing to sign (a node without an address) owes none,
  // or the alive loop would return for it at once, again and again.
  signedMessagesOwed = false;
  const bool stampDue =
      state.dtype != state.lastStampedDtype || state.version != state.lastStampedVersion;
  if (!state.address.empty() && !node.address.empty()) {
    if (const std::optional<std::string> charge = unsettledCharge()) {
      // They wait for the Charge: once it has settled, the device registers again with them. A
      // refused Charge is not signed again meanwhile, so that it settles (pending_charge.h).
      signedMessagesOwed = true;
      PendingCharge::instance().messageWaits(nowSeconds());
      logMessage(LogLevel::Info,
                 "RegistrationService: a Charge (%s) has not settled; SetNode/RegisterInfo left "
                 "out until it has",
                 charge->c_str());
    } else {
      attachSignedMessages(client, state, node, publicKey, stampDue, &body, stampSent);
    }
  }
  return body;
}

bool RegistrationService::signedMessagesDue() { return signedMessagesOwed && !unsettledCharge(); }

void RegistrationService::registerDevice() { registerDevice(infrastructure::coap::nodeClient); }

void RegistrationService::registerDevice(const infrastructure::coap::NodeClient& client) {
  logDebug("RegistrationService::registerDevice");
  const NodeEndpoint node = selectFastestNode(client);
  logMessage(LogLevel::Info, "RegistrationService: registering on node %s", node.ipPort.c_str());

  const DeviceState state = fileDeviceState.snapshot();
  bool stampSent = false;
  const nlohmann::json body = buildRequest(client, state, node, &stampSent);

  std::vector<uint8_t> payload;
  try {
    // Encoded like every query item: the node's query decoding would turn a '+' of a
    // user-friendly address into a blank.
    const std::string path =
        state.address.empty()
            ? std::string("/register")
            : "/register" + infrastructure::coap::encodeQuery({{"a", state.address}});
    payload = client.POST(path, body.dump(), node.ipPort);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("register POST: ") + e.what());
  }
  const RegisterReply reply = readReply(payload);
  const std::string address = applyRegistration(state, node, reply, stampSent, state.regEpoch + 1);
  logMessage(LogLevel::Info, "RegistrationService: registered, node=%s address=%s",
             node.ipPort.c_str(), address.c_str());
  // On this thread, so that what follows the registration (the start report) reads the pulled
  // switches. A failed pull is the gate's to log; it never undoes the registration.
  try {
    StateProofGate::instance().onSyncSignal(client);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "RegistrationService: state-proof pull failed: %s", e.what());
  }
}

}  // namespace application
