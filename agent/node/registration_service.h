// Registration: attaching a bound device to a node.
//
// registerDevice chooses the fastest node (agent/node/node_selection.h) and POSTs "/register"
// there with the device's two public keys, the next registration epoch and, when both the device
// and the node have a contract address, two signed contract messages for the node to submit: a
// SetNode naming this node, and, while the device type or version differs from the pair last
// confirmed by a node ("riCommitted"), a RegisterInfo stamping the current pair. The node's reply
// may hand the device its contract address and the node's own address.
//
// On success the chosen node becomes the device's node endpoint (nodeIpPort, the default target
// of every later node request), the pinned node key is cleared and the 120 s window in which
// "/sync" may pin a new one opens, regEpoch grows by one, the state is saved, and the contract
// state is pulled from the new node on this thread (StateProofGate::onSyncSignal through the
// same client; its failures are logged, never thrown), so that the start report that follows
// reads the contract's switches.
//
// While a Charge the device signed has not settled (agent/loops/pending_charge.h), the signed
// messages are left out (INFO "RegistrationService: a Charge (seqno=<n>) has not settled;
// SetNode/RegisterInfo left out until it has"): signed with the seqno the Charge holds, one of
// them could land instead of the Charge, and the device, which sees only the contract's seqno move
// past the Charge's, would take its own message for the Charge. Once the Charge has settled,
// signedMessagesDue() tells the main loop to register again, with them. A refused Charge settles
// only once it can no longer land, and the charge loop would sign the next one with the same seqno
// meanwhile: left out for a refused Charge, the SetNode takes the turn, and the charge loop signs
// no Charge until it has gone out (PendingCharge::turnOfSignedMessage), so that a node that
// refuses every Charge still gets it within minutes.
//
// Runs on the main-loop thread. No lock is held during a node request; the device state's lock
// is held exclusively only for the update and its save.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/node/node_selection.h"
#include "foundation/device_state.h"

namespace infrastructure::coap {
class NodeClient;
}

namespace application {

class RegistrationService {
 public:
  // One registration through the process's node client. Throws (state unchanged unless noted):
  //  - selectFastestNode's errors;
  //  - std::runtime_error "register POST: <text>" when the request fails;
  //  - the JSON library's error for a reply that is not an object or whose "a", "n" (strings)
  //    or "riCommitted" (boolean) have another type;
  //  - std::runtime_error "RegistrationService: register reply's \"<a or n>\" is not a contract
  //    address" when a non-empty "a" or "n" is none (isContractAddress in
  //    agent/node/node_text.h), after WARN "RegistrationService: register reply's \"<a or
  //    n>\" is not a contract address: <its text, escaped>";
  //  - FileDeviceState::save's error (the new values stay in memory; no pull is made).
  // A failure to fetch the sequence number or to sign is not one: it is logged as WARN
  // "RegistrationService: SetNode/RegisterInfo build skipped: <text>" and the request goes
  // without what could not be built. The reply's "a" is taken only by a device that has no
  // contract address yet; a bound device keeps its own (WARN when the node names another).
  static void registerDevice();
  static void registerDevice(const infrastructure::coap::NodeClient& client);

  // True when the last registration left its signed messages out for a Charge that has settled
  // since: the device should register again. Any thread.
  static bool signedMessagesDue();

  // The "/register" body for the state `state` and the chosen node, built as registerDevice
  // builds it (the signed members fetched and signed through `client`). `stampSent` tells
  // whether a RegisterInfo went in.
  static nlohmann::json buildRequest(const infrastructure::coap::NodeClient& client,
                                     const DeviceState& state, const NodeEndpoint& node,
                                     bool* stampSent);
};

}  // namespace application
