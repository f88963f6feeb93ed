#include "agent/main/status_command.h"

#include <cstdio>
#include <mutex>
#include <sstream>

#include "foundation/crypto/sodium_crypto.h"
#include "foundation/storage/file_device_state.h"

namespace interface_layer::cli {

namespace {

using infrastructure::storage::fileDeviceState;

void printUnbound(const DeviceState& state) {
  PairingState pairing;
  {
    threading::MutexLock lock(fileDeviceState.pairingMutex);
    pairing = fileDeviceState.pairing;
  }
  std::printf("Status:  Pairing\n");
  std::printf("Name:         %s\n", state.name.c_str());
  std::printf("PubKey:       %s\n", infrastructure::crypto::deviceCrypto().publicSignHex().c_str());
  if (!pairing.code.empty()) {
    std::printf("Pairing Code: %s\n", pairing.code.c_str());
    std::printf("Node:         %s\n", pairing.nodeIpPort.c_str());
  }
}

void printBound(const DeviceState& state) {
  std::printf("Status:  ");
  std::fflush(stdout);  // the node may take its time; show what is known meanwhile
  const NodeReport node = askNodeAboutDevice(state);
  if (node.online.has_value())
    std::printf("%s\n", *node.online ? "Online" : "Offline");
  else
    std::printf("unknown (%s)\n", node.unavailable.c_str());
  std::printf("Name:    %s\n", state.name.c_str());
  std::printf("Address: %s\n", state.address.c_str());
  std::printf("Node:    %s\n", state.node.c_str());
  std::printf("Group:   %s\n", state.group.c_str());
  std::printf("Elector: %s\n", state.elector.c_str());
  if (node.balance.has_value()) {
    // The stream's default format: six significant digits.
    std::ostringstream balance;
    balance << *node.balance;
    std::printf("Balance: %s TON\n", balance.str().c_str());
  } else {
    std::printf("Balance: unknown (%s)\n", node.unavailable.c_str());
  }
}

}  // namespace

NodeReport askNodeAboutDevice(const DeviceState&) {
  // This build has no node client yet, so nothing can be asked: say so rather than print an
  // "Offline" or a balance that no node reported. The node client fills this in: GET
  // "device/info" with {"address": <address>} (online when it returns), then getBalance.
  NodeReport report;
  report.unavailable = "this build cannot reach the node yet";
  return report;
}

void printStatus() {
  const DeviceState state = fileDeviceState.snapshot();
  if (state.address.empty())
    printUnbound(state);
  else
    printBound(state);
  std::fflush(stdout);
}

}  // namespace interface_layer::cli
