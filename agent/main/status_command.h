// `corvane status`: what the device's files say about it, printed to standard output.
//
// Run after initGlobalsFromConfig (read-only state files), on the main thread alone.
#pragma once

#include <optional>
#include <string>

#include "foundation/device_state.h"

namespace interface_layer::cli {

// Unbound device, three lines (five while a pairing code is under way):
//   Status:  Pairing
//   Name:         <name>
//   PubKey:       <the device's Ed25519 public key, hex>
//   Pairing Code: <code>                 only with a code
//   Node:         <pairing node>         only with a code
// Bound device: "Status:  " and what the node says, the lines Name, Address, Node, Group,
// Elector, and "Balance: " with the node's figure (see NodeReport).
void printStatus();

// What the node says about a bound device.
struct NodeReport {
  std::optional<bool> online;     // the node answered "device/info" (true) or did not (false)
  std::optional<double> balance;  // the contract's balance in TON
  // Why `online` or `balance` is missing (printed in their place).
  std::string unavailable;
};

// Asks the device's node for the status lines of a bound device.
NodeReport askNodeAboutDevice(const DeviceState& state);

}  // namespace interface_layer::cli
