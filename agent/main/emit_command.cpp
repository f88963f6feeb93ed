/*
 * Runs the `emit` mode: it checks that --name is given and that --data parses as a JSON object,
 * looks up the event socket's path in the configuration, and sends the event there. It returns
 * exit code 0 once the event is sent and 1 on any failure, with the reason on standard error.
 */
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>

#include "agent/loops/local_event_client.h"
#include "agent/main/command_line.h"
#include "agent/main/modes.h"
#include "foundation/config/yaml_config.h"

namespace interface_layer::cli {

int runEmitCommand(const CommandLine& line, const char* program) {
  if (line.eventName.empty()) {
    std::fprintf(stderr, "emit: --name is required\n");
    printUsage(program);
    return 1;
  }
  nlohmann::json data;
  try {
    // Exceptions are on and comments are not accepted: "{}" passes, while "[1]" parses but then
    // fails the object check below.
    data = nlohmann::json::parse(line.eventData, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "emit: --data is not valid JSON: %s\n", e.what());
    return 1;
  }
  if (!data.is_object()) {
    std::fprintf(stderr, "emit: --data must be a JSON object\n");
    return 1;
  }

  // emit works without a configuration too: a missing or broken file leaves the default path.
  std::string socketPath = "./corvane.sock";
  try {
    yamlConfig.load(line.env);
    if (yamlConfig.has("events.socketPath")) socketPath = yamlConfig.getString("events.socketPath");
  } catch (...) {
  }

  try {
    // The --data text goes out exactly as typed; the parsed copy only serves to check it.
    sendEvent(socketPath, line.eventName, line.eventData);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "emit: %s\n", e.what());
    return 1;
  }
  std::printf("Event '%s' sent.\n", line.eventName.c_str());
  return 0;
}

}  // namespace interface_layer::cli
