#include "agent/main/device_agent_start.h"

#include "agent/device_agent.h"
#include "agent/guards/command_replay_guard.h"
#include "agent/node/node_client.h"
#include "foundation/helpers.h"
#include "foundation/storage/file_device_state.h"

namespace interface_layer::cli {

void runDeviceAgent(const std::string& port, int64_t coapTimeoutSeconds) {
  infrastructure::coap::nodeClient.setTimeoutSeconds(coapTimeoutSeconds);
  // Before the device API can admit anything: what was accepted before the restart stays refused.
  const std::string& contract = infrastructure::storage::fileDeviceState.contractPath;
  application::CommandReplayGuard::instance().openRecord(
      contract.empty() ? std::string() : contract + application::CommandReplayGuard::kRecordSuffix,
      nowSeconds());
  DeviceAgent agent;
  agent.run(port);
}

}  // namespace interface_layer::cli
