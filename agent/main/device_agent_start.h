// The hand-over from the service's start-up to the device agent.
#pragma once

#include <string>

#include "agent/service_settings.h"

namespace interface_layer::cli {

// Runs the device agent on the UDP port `port` (the "--port" text, unchanged) with `settings`
// (read by start-up): the node client's reply wait, the state-proof gate's durations and what the
// agent's threads use. Called once, on the main thread, after the singletons are filled and the
// stop-signal waiter runs. Never returns: the service ends through SIGINT/SIGTERM (exit code 0)
// or a fatal error (exit code 1). First opens the command replay guard's record beside the
// contract file ("<contract>" + application::CommandReplayGuard::kRecordSuffix; none when the
// contract path is empty). May throw when the agent cannot start; runService then ends the
// process with exit code 1.
[[noreturn]] void runDeviceAgent(const std::string& port,
                                 const application::ServiceSettings& settings);

}  // namespace interface_layer::cli
