// The service mode (runService, declared in agent/main/modes.h): start-up, the stop signals and
// the device agent until the process ends.
#include <chrono>
#include <exception>
#include <stdexcept>

#include "agent/main/device_agent_start.h"
#include "agent/main/modes.h"
#include "agent/main/startup.h"
#include "agent/service_settings.h"
#include "foundation/config/yaml_config.h"
#include "foundation/log.h"
#include "foundation/version.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace interface_layer::cli {

namespace {

constexpr std::chrono::milliseconds kChildGrace{2000};
// The stop waiter ends the process anyway after this: room for the children's grace and the
// log line.
constexpr std::chrono::milliseconds kStopGrace{5000};

// Runs on its own thread when SIGINT or SIGTERM arrives; the process ends with exit code 0 right
// after it returns, with logMutex still held.
void handleStopSignal(int signal) ACQUIRE(logMutex) {
  logMessage(LogLevel::Info, "corvane: stopping on %s", platform::stopSignalName(signal));
  // Owners' commands must not outlive the agent: each runs in a process group of its own, which
  // gets SIGTERM now and SIGKILL when it is still there after the grace.
  platform::terminateChildren(kChildGrace);
  // Kept until the end, so that no other thread is cut off in the middle of a log line.
  logMutex.lock();
}

}  // namespace

void runService(const CommandLine& line) {
  application::ServiceSettings settings;
  try {
    // getaddrinfo would take any number and keep its low 16 bits.
    if (!infrastructure::config::readPort(line.port)) {
      throw std::runtime_error("corvane: --port " + line.port +
                               ": not a port number (from 1 to 65535)");
    }
    const ConfiguredFiles files = loadConfiguration(line.env);
    // Every setting the service uses, read and checked while no other thread exists and before
    // any file is touched: one that cannot be read ends the start here.
    settings = application::readServiceSettings(yamlConfig);
    checkConfiguredFiles(files);
    lockServiceFiles(files);
    loadFiles(files, StateFiles::WriteBack);
  } catch (const std::exception& e) {
    logFatal("%s", e.what());
  }
  logMessage(LogLevel::Info, "corvane: %s", versionString());

  // Every thread of the service is made after this point and inherits the blocked stop signals.
  try {
    platform::blockStopSignals();
    platform::startStopSignalWaiter(handleStopSignal, kStopGrace);
  } catch (const std::exception& e) {
    logFatal("%s", e.what());
  }

  // From here on other threads run: a failure ends the process through logFatal, never exit().
  try {
    runDeviceAgent(line.port, settings);
  } catch (const std::exception& e) {
    logFatal("%s", e.what());
  } catch (...) {
    logFatal("corvane: the service failed with an unknown error");
  }
}

}  // namespace interface_layer::cli
