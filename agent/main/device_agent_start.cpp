#include "agent/main/device_agent_start.h"

#include "agent/device_agent.h"
#include "agent/guards/command_replay_guard.h"
#include "agent/loops/pending_charge.h"
#include "agent/node/node_client.h"
#include "agent/stateproof/state_proof_gate.h"
#include "foundation/helpers.h"
#include "foundation/storage/file_device_state.h"

namespace interface_layer::cli {

void runDeviceAgent(const std::string& port, const application::ServiceSettings& settings) {
  infrastructure::coap::nodeClient.setTimeoutSeconds(settings.coapTimeout);
  application::StateProofGate::instance().useSettings(settings.stateProof);
  // Before the device API can admit anything: what was accepted before the restart stays refused.
  const std::string& contract = infrastructure::storage::fileDeviceState.contractPath;
  application::CommandReplayGuard::instance().openRecord(
      contract.empty() ? std::string() : contract + application::CommandReplayGuard::kRecordSuffix,
      nowSeconds());
  // The pending Charge's record is read (and may log) here, before the receive thread runs: a
  // "/charge-nudge" uses it under the CoAP mutex.
  (void)application::PendingCharge::instance();
  DeviceAgent agent(settings);
  agent.run(port);
}

}  // namespace interface_layer::cli
