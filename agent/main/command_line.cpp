#include "agent/main/command_line.h"

#include <cstdio>
#include <cstring>

namespace interface_layer::cli {

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  CommandLine& line = parsed.line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // Options that take a value; without one they fall through and end as unknown.
    if (hasValue) {
      std::string* target = arg == "--env"    ? &line.env
                            : arg == "--port" ? &line.port
                            : arg == "--name" ? &line.eventName
                            : arg == "--data" ? &line.eventData
                                              : nullptr;
      if (target != nullptr) {
        *target = argv[++i];
        continue;
      }
    }
    if (arg == "-v" || arg == "--version") {
      line.version = true;
    } else if (arg == "--help" || arg == "-h") {
      parsed.outcome = ParsedCommandLine::Outcome::Help;
      return parsed;
    } else if (arg == "setup" || arg == "status" || arg == "version" || arg == "emit") {
      line.command = arg;
    } else {
      parsed.outcome = ParsedCommandLine::Outcome::Unknown;
      parsed.badArgument = arg;
      return parsed;
    }
  }
  return parsed;
}

void printUsage(const char* program) {
  const char* p = program != nullptr ? program : "corvane";
  std::fprintf(stderr,
               "Usage: %s [--env <env>] [--port <port>] [-v]\n"
               "       %s setup\n"
               "       %s status\n"
               "       %s version\n"
               "       %s emit --name <name> [--data <json>]\n",
               p, p, p, p, p);
}

}  // namespace interface_layer::cli
