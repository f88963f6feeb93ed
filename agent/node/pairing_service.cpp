/*
 * Pairs an unbound device with a node: a random five-digit code is offered by POST, then later
 * rounds poll the node by GET until it answers "bound" with a usable contract address. The session
 * (code, node endpoint, node address, status) lives in fileDeviceState's pairing record, read as a
 * copy under pairingMutex and written through setPairing and clearPairing. offerCode lets only a
 * code-conflict error return false, so allocatePairingCode can draw again; every other error
 * passes on. A poll error holding "not found" hands the session to rotate, which clears it and
 * allocates afresh.
 */
#include "agent/node/pairing_service.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "agent/node/node_client.h"
#include "agent/node/node_selection.h"
#include "agent/node/node_text.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"

namespace application {

namespace {

using infrastructure::storage::fileDeviceState;
using namespace std::chrono_literals;

constexpr int kMaxCodeAttempts = 5;
constexpr auto kHeartbeatPeriod = 2s;
constexpr const char* kPairingPath = "/device/pairing";

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  // compare(0, n, prefix) compares at most the text's whole length, so a text shorter than the
  // prefix never matches: "node" against prefix "nodeclient" gives false.
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct PairingReply {
  std::string status;
  std::string address;
};

PairingReply readReply(const std::vector<uint8_t>& payload) {
  // With allow_exceptions true and comments not ignored, a malformed payload throws parse_error,
  // which reaches the callers' catch blocks like any node failure.
  const nlohmann::json reply =
      nlohmann::json::parse(payload.begin(), payload.end(), nullptr, true, false);
  PairingReply out;
  // A missing or non-string "s" throws here too; "a" is optional and stays "" when absent.
  out.status = reply.at("s").get<std::string>();
  if (reply.contains("a")) out.address = reply.at("a").get<std::string>();
  return out;
}

// The contract address a reply binds the device to; "" while it does not. An address that the
// signed messages could not name would bind the device to nothing it can ever use, so such a
// reply counts as pending.
std::string boundAddress(const PairingReply& reply) {
  if (reply.status != "bound" || reply.address.empty()) return "";
  if (!isContractAddress(reply.address)) {
    logMessage(LogLevel::Warn,
               "PairingService: \"bound\" reply's \"a\" is not a contract address, still "
               "pairing: %s",
               escapeForLog(reply.address).c_str());
    return "";
  }
  return reply.address;
}

std::string pairingBody(const DeviceState& state, const std::string& code) {
  const auto& crypto = infrastructure::crypto::deviceCrypto();
  nlohmann::json body = {
      {"k", crypto.publicSignHex()}, {"n", crypto.publicNaclHex()}, {"code", code}};
  if (!state.name.empty()) body["nm"] = state.name;
  if (!state.dtype.empty()) body["t"] = state.dtype;
  if (!state.version.empty()) body["ver"] = state.version;
  return body.dump();
}

PairingState currentSession() {
  // A copy is returned so the node requests that follow run without the pairing lock.
  threading::MutexLock lock(fileDeviceState.pairingMutex);
  return fileDeviceState.pairing;
}

// Registers `code`; false when the node refused it as taken.
bool offerCode(const infrastructure::coap::NodeClient& client, const DeviceState& state,
               const std::string& code, const std::string& endpoint,
               const std::string& nodeAddress) {
  try {
    const PairingReply reply =
        readReply(client.POST(kPairingPath, pairingBody(state, code), endpoint));
    const std::string address = boundAddress(reply);
    if (!address.empty()) {
      PairingService::recordBoundAddress(address);
    } else {
      // The session is stored only after the POST has succeeded, so a failed offer leaves none
      // behind.
      fileDeviceState.setPairing(code, endpoint, nodeAddress, "pending");
    }
    return true;
  } catch (const std::exception& e) {
    // Anything but a taken code is rethrown, unchanged, to allocatePairingCode's caller.
    if (!PairingService::isCodeConflict(e.what())) throw;
    return false;
  }
}

void rotate(const infrastructure::coap::NodeClient& client, const PairingState& session) {
  logMessage(LogLevel::Info, "PairingService: pairing record missing on %s, rotating code",
             session.nodeIpPort.c_str());
  // Cleared first: if both allocations below fail, the next round finds no session and selects a
  // node afresh.
  fileDeviceState.clearPairing();
  if (!session.nodeIpPort.empty()) {
    try {
      PairingService::allocatePairingCode(client, session.nodeIpPort, session.nodeAddress);
      logMessage(LogLevel::Info, "PairingService: code rotated on current node %s",
                 session.nodeIpPort.c_str());
      return;
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "PairingService: failed to rotate on %s: %s",
                 session.nodeIpPort.c_str(), e.what());
    }
  }
  // Reached when the session had no endpoint or the same-node attempt threw; failures here
  // propagate.
  const NodeEndpoint node = selectFastestNode(client);
  PairingService::allocatePairingCode(client, node.ipPort, node.address);
}

}  // namespace

std::string PairingService::drawPairingCode() {
  char code[8];
  // Width 5 with zero padding turns 42 into "00042"; randombytes_uniform gives 0..99999 without
  // modulo bias, and the 8-byte buffer holds five digits plus the terminator.
  std::snprintf(code, sizeof code, "%0*u", 5, static_cast<unsigned>(randombytes_uniform(100000)));
  return code;
}

bool PairingService::isCodeConflict(const std::string& errorText) {
  const std::string text = lowerCase(errorText);
  // Lower-casing makes the prefix check case-insensitive; only the node client's error responses
  // count, so another failure whose text holds "409" is not a conflict.
  if (!startsWith(text, "nodeclient: error response ")) return false;
  return text.find("pairing code already in use") != std::string::npos ||
         text.find("409") != std::string::npos;
}

void PairingService::runPairingRound() { runPairingRound(infrastructure::coap::nodeClient); }

void PairingService::runPairingRound(const infrastructure::coap::NodeClient& client) {
  if (fileDeviceState.hasAddress()) return;
  const PairingState session = currentSession();
  // Polling needs both the code and the node endpoint it was registered on.
  if (session.code.empty() || session.nodeIpPort.empty()) {
    const NodeEndpoint node = selectFastestNode(client);
    allocatePairingCode(client, node.ipPort, node.address);
    return;
  }
  try {
    // The poll names the device by its public signing key, not by the code.
    const std::string key = infrastructure::crypto::deviceCrypto().publicSignHex();
    const std::string address =
        boundAddress(readReply(client.GET(kPairingPath, {{"k", key}}, session.nodeIpPort)));
    if (!address.empty()) recordBoundAddress(address);
  } catch (const std::exception& e) {
    if (lowerCase(e.what()).find("not found") != std::string::npos) {
      rotate(client, session);
      return;
    }
    // Any other poll failure keeps the session, so the next round polls again.
    logDebug("PairingService: pairing result failed: %s", std::string(e.what()));
  }
}

void PairingService::allocatePairingCode(const std::string& endpoint,
                                         const std::string& nodeAddress) {
  allocatePairingCode(infrastructure::coap::nodeClient, endpoint, nodeAddress);
}

void PairingService::allocatePairingCode(const infrastructure::coap::NodeClient& client,
                                         const std::string& endpoint,
                                         const std::string& nodeAddress) {
  // One snapshot for all attempts: each redraw sends the same name, type and version.
  const DeviceState state = fileDeviceState.snapshot();
  for (int attempt = 1;; ++attempt) {
    if (offerCode(client, state, drawPairingCode(), endpoint, nodeAddress)) return;
    logMessage(LogLevel::Warn, "PairingService: pairing code conflict, retrying (%d/%d)", attempt,
               kMaxCodeAttempts);
    // Conflicts on attempts 1 to 4 draw a new code; the fifth throws.
    if (attempt == kMaxCodeAttempts) {
      throw std::runtime_error("failed to allocate a unique pairing code after " +
                               std::to_string(kMaxCodeAttempts) + " attempts");
    }
  }
}

void PairingService::recordBoundAddress(const std::string& address) {
  fileDeviceState.change([&](DeviceState& state) {
    state.address = address;
    state.nodeIpPort.clear();
    return true;
  });
  // The address is saved before the session is cleared, so hasAddress is already true and the
  // heartbeat loop ends.
  fileDeviceState.clearPairing();
}

void PairingService::pairingHeartbeat() {
  // The address is checked before each sleep, so after binding the thread returns within one
  // period.
  while (!fileDeviceState.hasAddress()) {
    std::this_thread::sleep_for(kHeartbeatPeriod);
    try {
      fileDeviceState.touchHeartbeat();
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "PairingService::pairingHeartbeat: %s", e.what());
    }
  }
}

}  // namespace application
