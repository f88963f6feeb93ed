#include "agent/main/status_command.h"

#include <sodium.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "agent/coap_mutex.h"
#include "agent/node/node_client.h"
#include "agent/service_settings.h"
#include "coap/endpoint/coap.h"
#include "foundation/config/yaml_config.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/logline/log_line.h"
#include "foundation/storage/file_device_state.h"

namespace interface_layer::cli {

namespace {

using infrastructure::storage::fileDeviceState;

// One line of the report. Most texts came from a node or from a file another process can write
// (the pairing node's endpoint, the contract address a node bound, the node and group a
// registration named), so every field is shown the way the log shows a node's text: control
// characters as "\xHH", one field on one line, nothing that acts on the terminal.
void printField(const char* label, const std::string& text) {
  std::printf("%s%s\n", label, logline::neutralise(text).c_str());
}

void printUnbound(const DeviceState& state) {
  PairingState pairing;
  {
    threading::MutexLock lock(fileDeviceState.pairingMutex);
    pairing = fileDeviceState.pairing;
  }
  std::printf("Status:  Pairing\n");
  printField("Name:         ", state.name);
  std::printf("PubKey:       %s\n", infrastructure::crypto::deviceCrypto().publicSignHex().c_str());
  if (!pairing.code.empty()) {
    printField("Pairing Code: ", pairing.code);
    printField("Node:         ", pairing.nodeIpPort);
  }
}

// timeout.coap, when it is set, is the wait for the node (read as the service reads it: a value
// that cannot be read ends the command with its FATAL).
void useConfiguredCoapTimeout() {
  if (yamlConfig.has("timeout.coap")) {
    infrastructure::coap::nodeClient.setTimeoutSeconds(
        yamlConfig.getDuration("timeout.coap", application::kCoapTimeoutRange));
  }
}

void printBound(const DeviceState& state) {
  // Before anything is printed, so that a bad setting ends the command with its FATAL alone.
  useConfiguredCoapTimeout();
  std::printf("Status:  ");
  std::fflush(stdout);  // the node may take its time; show what is known meanwhile
  const NodeReport node = askNodeAboutDevice(state);
  std::printf("%s\n", node.online ? "Online" : "Offline");
  printField("Name:    ", state.name);
  printField("Address: ", state.address);
  printField("Node:    ", state.node);
  printField("Group:   ", state.group);
  printField("Elector: ", state.elector);
  // The stream's default format: six significant digits.
  std::ostringstream balance;
  balance << node.balance;
  std::printf("Balance: %s TON\n", balance.str().c_str());
}

}  // namespace

std::string storedNodeEndpoint() {
  // The store's start-up forgets nodeIpPort (it is stale after a restart of the service); the
  // file still holds what the running service registered on.
  try {
    if (fileDeviceState.contractPath.empty() || !fileExists(fileDeviceState.contractPath))
      return "";
    return jsonStringOr(parseJson(readFile(fileDeviceState.contractPath)), "nodeIpPort");
  } catch (const std::exception&) {
    return "";
  }
}

namespace {

// A client-only endpoint with the device's own key, handed to the node client for the length of
// the report: the node knows the device by that key, and nothing of the service's is touched.
class StatusEndpoint {
 public:
  StatusEndpoint() {
    std::vector<uint8_t> seed = hex_decode(infrastructure::crypto::deviceCrypto().secretHex());
    if (seed.size() == COAP_SECRET_SIZE) endpoint_ = Coap(seed.data(), seed.size(), 0);
    sodium_memzero(seed.data(), seed.size());
    infrastructure::coap::nodeClient.setCoap(endpoint_);
  }
  ~StatusEndpoint() {
    infrastructure::coap::nodeClient.setCoap(nullptr);
    infrastructure::coap::CoapLock lock(infrastructure::coap::coapMutex());
    Coap_Free(endpoint_);
  }
  StatusEndpoint(const StatusEndpoint&) = delete;
  StatusEndpoint& operator=(const StatusEndpoint&) = delete;

 private:
  struct Coap* endpoint_ = nullptr;
};

}  // namespace

NodeReport askNodeAboutDevice(const DeviceState& state) {
  fileDeviceState.changeInMemory([](DeviceState& live) {
    live.nodeIpPort = storedNodeEndpoint();
    return true;
  });
  StatusEndpoint endpoint;
  NodeReport report;
  try {
    // Online only on a 2.05: every other outcome (no endpoint, no reply, an error code) throws.
    (void)infrastructure::coap::nodeClient.GET("device/info", {{"address", state.address}}, "");
    report.online = true;
  } catch (const std::exception&) {
    report.online = false;
  }
  report.balance = infrastructure::coap::nodeClient.getBalance();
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
