#include "agent/main/device_agent_start.h"

#include "agent/device_agent.h"
#include "coap/node_client/node_client.h"

namespace interface_layer::cli {

void runDeviceAgent(const std::string& port, int64_t coapTimeoutSeconds) {
  infrastructure::coap::nodeClient.setTimeoutSeconds(coapTimeoutSeconds);
  DeviceAgent agent;
  agent.run(port);
}

}  // namespace interface_layer::cli
