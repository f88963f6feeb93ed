// `corvane status`: what the device's files say about it, printed to standard output.
//
// Run after initGlobalsFromConfig (read-only state files), on the main thread alone.
#pragma once

#include <string>

#include "foundation/device_state.h"

namespace interface_layer::cli {

// Unbound device, three lines (five while a pairing code is under way):
//   Status:  Pairing
//   Name:         <name>
//   PubKey:       <the device's Ed25519 public key, hex>
//   Pairing Code: <code>                 only with a code
//   Node:         <pairing node>         only with a code
// Bound device: "Status:  " and Online or Offline, the lines Name, Address, Node, Group,
// Elector, and "Balance: <balance> TON" (see askNodeAboutDevice).
// Each text is printed neutralised as log lines are (foundation/logline/log_line.h): a control
// character in a text a node gave (a line feed in a bound address, an escape in a group) shows as
// "\xHH", so every field stays on its own line; printable text and well-formed UTF-8 print as they
// are.
void printStatus();

// What the node says about a bound device.
struct NodeReport {
  bool online = false;   // the node answered GET "device/info" with 2.05
  double balance = 0.0;  // NodeClient::getBalance: 0 after a failure (logged at ERROR)
};

// Asks the device's node, at the endpoint the running service stored in the contract file
// (storedNodeEndpoint), through a client-only CoAP endpoint keyed with the device's own key
// file, lent to the node client for the length of the call. No stored endpoint, no reply or any
// code but 2.05: Offline. The wait is the node client's, which printStatus sets from the
// configuration's timeout.coap when it is set (at least 7 s).
NodeReport askNodeAboutDevice(const DeviceState& state);

// The nodeIpPort of the contract file as it is on disk; "" when there is none or the file
// cannot be read.
std::string storedNodeEndpoint();

}  // namespace interface_layer::cli
