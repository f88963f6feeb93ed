// The modes `version`, `setup` and `status`, and the dispatch of the command line to every mode.
#include "agent/main/modes.h"

#include <cstdio>
#include <exception>

#include "agent/main/setup_command.h"
#include "agent/main/startup.h"
#include "agent/main/status_command.h"
#include "foundation/log.h"
#include "foundation/logline/log_line.h"
#include "foundation/version.h"

namespace interface_layer::cli {

int runVersionCommand() {
  std::printf("%s\n", versionString());
  return 0;
}

namespace {

// `setup` and `status` end with exit code 1 when their start-up fails (no configuration file, a
// configuration file that does not parse, a key file that cannot be written); the reason is
// logged like every other fatal start-up error.
template <typename Mode>
int runConsoleMode(const CommandLine& line, Mode mode) {
  try {
    initGlobalsFromConfig(line.env, StateFiles::ReadOnly);
    return mode();
  } catch (const std::exception& e) {
    logMessage(LogLevel::Fatal, "%s", e.what());
  } catch (...) {
    logMessage(LogLevel::Fatal, "corvane: start-up failed with an unknown error");
  }
  return 1;
}

}  // namespace

int runSetupMode(const CommandLine& line) {
  return runConsoleMode(line, [] {
    // The display owns the console: no DEBUG lines between its redraws.
    debugEnabled = false;
    runSetupCommand();
    return 0;
  });
}

int runStatusMode(const CommandLine& line) {
  return runConsoleMode(line, [] {
    printStatus();
    return 0;
  });
}

int runCommandLine(int argc, const char* const* argv) {
  const char* program = argc > 0 ? argv[0] : nullptr;
  const ParsedCommandLine parsed = parseCommandLine(argc, argv);
  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::Help:
      printHelp(program);
      return 0;
    case ParsedCommandLine::Outcome::Unknown:
      // Shown as log lines show text: a control byte in it cannot act on the terminal or start
      // a line of its own.
      std::fprintf(stderr, "unknown argument: %s\n",
                   logline::neutralise(parsed.badArgument).c_str());
      printUsage(program);
      return 1;
    case ParsedCommandLine::Outcome::Run:
      break;
  }
  const CommandLine& line = parsed.line;
  if (line.version || line.command == "version") return runVersionCommand();
  if (line.command == "setup") return runSetupMode(line);
  if (line.command == "status") return runStatusMode(line);
  if (line.command == "emit") return runEmitCommand(line, program);
  runService(line);
}

}  // namespace interface_layer::cli
