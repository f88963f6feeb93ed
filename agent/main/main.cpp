// corvane: the device agent's command line and service.
#include <exception>

#include "agent/main/modes.h"
#include "foundation/log.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  // Before anything is written, in every mode: a save past a file-size limit fails as a save
  // (EFBIG), answered and logged by its writer, instead of killing the process.
  try {
    platform::ignoreFileSizeSignal();
  } catch (const std::exception& e) {
    logMessage(LogLevel::Fatal, "%s", e.what());
    return 1;
  }
  return interface_layer::cli::runCommandLine(argc, argv);
}
