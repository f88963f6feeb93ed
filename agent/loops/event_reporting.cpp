/*
 * Builds and posts the two kinds of event a device sends its node. LocalEventDispatch::dispatch
 * drops the event unless events are on, the contract address is set and the name is non-empty. It
 * then signs address, timestamp and name with the device key and posts a JSON body through the
 * node client. EventReporting::sendStart fetches the contract's seqno, claims it with
 * PendingCharge before signing, and builds and posts a signed start report. Both methods work from
 * one device-state snapshot and catch and log their own exceptions.
 */
#include "agent/loops/event_reporting.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/loops/pending_charge.h"
#include "agent/node/node_client.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/device_state.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "ton/messages.h"

namespace application {

namespace {

// Added to the current time to give validUntil. For example, now = 1000 gives 1300, which is then
// narrowed to 32 bits.
constexpr int64_t kSignedLifetimeSeconds = 300;

// Passed to buildSignedReportStart as its signing function, so the builder chooses the digest and
// the device key signs it.
std::vector<uint8_t> signWithDeviceKey(const std::vector<uint8_t>& digest) {
  return infrastructure::crypto::deviceCrypto().sign(digest);
}

// The event's data as an object: text that is not JSON, or JSON of another type, is {}.
nlohmann::json eventData(const std::string& dataText) {
  try {
    // Exceptions are on and comments are not allowed, so unparsable text lands in the catch. A
    // parsed array, string or number falls through as well. All of these yield {}.
    nlohmann::json data = nlohmann::json::parse(dataText, nullptr, true, false);
    if (data.is_object()) return data;
  } catch (const nlohmann::json::exception&) {
  }
  return nlohmann::json::object();
}

// The name as it goes into a log line: a local program must not be able to write lines of its
// own into the service's log (a line feed in the name) or drive the operator's terminal.
std::string loggable(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 names keep their letters. Only C0 controls and
    // DEL become '?'.
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

nlohmann::json startReportJson(const infrastructure::ton::SignedReportStart& rs) {
  // nlohmann::json keeps object keys sorted, so the dump lists a, ev, k, s, sn, ver, vu in that
  // order. The seqno goes as a decimal string, while vu stays a number.
  return {{"a", rs.contract},
          {"ev", "start"},
          {"k", rs.publicKey},
          {"s", rs.signature},
          {"sn", std::to_string(rs.seqno)},
          {"ver", rs.version},
          {"vu", rs.validUntil}};
}

}  // namespace

void LocalEventDispatch::dispatch(const std::string& name, const std::string& dataText) {
  dispatch(infrastructure::coap::nodeClient, name, dataText);
}

void LocalEventDispatch::dispatch(const infrastructure::coap::NodeClient& client,
                                  const std::string& name, const std::string& dataText) {
  // One snapshot serves every check and the POST, so a state change partway through cannot mix an
  // old address with a new endpoint.
  const DeviceState snap = infrastructure::storage::fileDeviceState.snapshot();
  const std::string shown = loggable(name);
  if (!snap.events) {
    logDebug("LocalEventDispatch: events flag off, skipping '%s'", shown);
    return;
  }
  if (snap.address.empty()) {
    logDebug("LocalEventDispatch: device not yet registered, skipping '%s'", shown);
    return;
  }
  // The empty-name check comes after the flag and address checks. An unregistered device or a
  // switched-off flag therefore logs at debug, not warning.
  if (name.empty()) {
    logMessage(LogLevel::Warn, "LocalEventDispatch: empty event name, skipping");
    return;
  }
  try {
    // The timestamp text is joined without separators between address and name to form the signed
    // digest. The same string goes into "ts", so the node can rebuild the digest.
    const std::string ts = std::to_string(nowSeconds());
    const std::string sig =
        infrastructure::crypto::deviceCrypto().signDigestHex(snap.address + ts + name);
    const nlohmann::json body = {{"address", snap.address},
                                 {"name", name},
                                 {"data", eventData(dataText)},
                                 {"ts", ts},
                                 {"sig", sig},
                                 {"ev", name}};
    (void)client.POST("event", body.dump(), snap.nodeIpPort);
    logMessage(LogLevel::Info, "LocalEventDispatch: sent event '%s'", shown.c_str());
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    logDebug("LocalEventDispatch: node endpoint not yet resolved, skipping '%s'", shown);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "LocalEventDispatch: error sending event '%s': %s", shown.c_str(),
               e.what());
  }
}

bool EventReporting::sendStart() { return sendStart(infrastructure::coap::nodeClient); }

bool EventReporting::sendStart(const infrastructure::coap::NodeClient& client) {
  const DeviceState snap = infrastructure::storage::fileDeviceState.snapshot();
  // Returning true here, as after a logged failure, asks for no further attempt. Only the seqno
  // wait below returns false.
  if (!snap.events) return true;
  try {
    const std::string endpoint = snap.nodeIpPort;
    const uint64_t seqno = client.fetchDeviceSeqno(snap.address, endpoint);
    const int64_t now = nowSeconds();
    // Example: now = 1000 gives validUntil = 1300. noteSignedMessage gets this value before
    // anything is signed.
    const auto validUntil = static_cast<uint32_t>(now + kSignedLifetimeSeconds);
    // Before it is signed: no Charge may take its seqno while it may still land, and it waits
    // while a Charge holds the seqno.
    if (!PendingCharge::instance().noteSignedMessage(seqno, validUntil, now)) {
      logMessage(LogLevel::Info,
                 "EventReporting::sendStart: a Charge holds seqno=%llu until it settles; the start "
                 "report waits",
                 static_cast<unsigned long long>(seqno));
      // False means nothing was signed or posted yet, so the attempt can be made again later.
      return false;
    }
    const infrastructure::ton::SignedReportStart report =
        infrastructure::ton::buildSignedReportStart(
            snap.address, snap.version, infrastructure::crypto::deviceCrypto().publicSignHex(),
            seqno, validUntil, signWithDeviceKey);
    (void)client.POST("event", startReportJson(report).dump(), endpoint);
    logMessage(LogLevel::Info, "EventReporting::sendStart: reported on-chain start (seqno=%llu)",
               static_cast<unsigned long long>(seqno));
  } catch (const std::exception& e) {
    // Errors from the seqno fetch, the report build or the POST all end here, and the method still
    // returns true.
    logMessage(LogLevel::Error, "EventReporting::sendStart: %s", e.what());
  }
  return true;
}

}  // namespace application
