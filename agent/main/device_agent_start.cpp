#include "agent/main/device_agent_start.h"

#include "agent/device_agent.h"

namespace interface_layer::cli {

void runDeviceAgent(const std::string& port, int64_t coapTimeoutSeconds) {
  // The node client takes its reply wait here once it is built; nothing else waits on a node.
  (void)coapTimeoutSeconds;
  DeviceAgent agent;
  agent.run(port);
}

}  // namespace interface_layer::cli
