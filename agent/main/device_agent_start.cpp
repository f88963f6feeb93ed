#include "agent/main/device_agent_start.h"

#include <chrono>
#include <thread>

#include "foundation/log.h"

namespace interface_layer::cli {

void runDeviceAgent(const std::string& port, int64_t coapTimeoutSeconds) {
  // The device agent (its CoAP server on `port`, its threads and main loop) and the node client
  // (whose reply wait is `coapTimeoutSeconds`) are not part of this build yet: the service has
  // done everything up to here and stays up, doing nothing, until it is stopped.
  logMessage(LogLevel::Info,
             "corvane: device agent not in this build yet (port %s, node reply wait %lld s); "
             "waiting for SIGINT or SIGTERM",
             port.c_str(), static_cast<long long>(coapTimeoutSeconds));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace interface_layer::cli
