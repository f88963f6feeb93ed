/*
 * Turns argv into a ParsedCommandLine and writes the usage and help texts. parseCommandLine starts
 * from CommandLine's defaults, lets each value-taking option consume the following argument, and
 * returns early with Help or Unknown. printUsage writes to standard error; printHelp writes the
 * same usage to standard output, followed by the fixed help body.
 */
#include "agent/main/command_line.h"

#include <cstdio>
#include <cstring>

namespace interface_layer::cli {

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  CommandLine& line = parsed.line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Checked before the option name is matched, so a trailing "--port" skips the value branch and
    // ends as Unknown with badArgument "--port".
    const bool hasValue = i + 1 < argc;
    // Options that take a value; without one they fall through and end as unknown.
    if (hasValue) {
      // The value is taken unchecked: "--data --env" stores "--env" as eventData and never reads
      // it as an option.
      std::string* target = arg == "--env"    ? &line.env
                            : arg == "--port" ? &line.port
                            : arg == "--name" ? &line.eventName
                            : arg == "--data" ? &line.eventData
                                              : nullptr;
      if (target != nullptr) {
        *target = argv[++i];
        // Skips the normal matching, because i already points at the consumed value.
        continue;
      }
    }
    // Only sets a flag and keeps walking, so "-v setup" returns Run with version true and command
    // "setup".
    if (arg == "-v" || arg == "--version") {
      line.version = true;
    } else if (arg == "--help" || arg == "-h") {
      parsed.outcome = ParsedCommandLine::Outcome::Help;
      return parsed;
    } else if (arg == "setup" || arg == "status" || arg == "version" || arg == "emit") {
      line.command = arg;
    } else {
      // Returns at once, so a "--help" after an unknown argument is never seen.
      parsed.outcome = ParsedCommandLine::Outcome::Unknown;
      parsed.badArgument = arg;
      return parsed;
    }
  }
  return parsed;
}

namespace {

void writeUsage(std::FILE* to, const char* program) {
  // A null argv[0] still gives readable usage lines.
  const char* p = program != nullptr ? program : "corvane";
  std::fprintf(to,
               "Usage: %s [--env <env>] [--port <port>] [-v]\n"
               "       %s setup\n"
               "       %s status\n"
               "       %s version\n"
               "       %s emit --name <name> [--data <json>]\n",
               p, p, p, p, p);
}

// What follows the usage in the help text. The search order is YamlConfig::load's; the defaults
// are CommandLine's.
constexpr const char* kHelpBody =
    "\n"
    "Commands:\n"
    "  (none)   the device service: pairs or registers the device and serves its API over\n"
    "           CoAP on UDP --port until SIGINT or SIGTERM; logs to standard error\n"
    "  setup    shows the pairing code while the service (running beside it) pairs the device\n"
    "  status   prints the device's state; a bound device's node is asked whether it is online\n"
    "           and for the balance (each reply waited for up to timeout.coap, or 7 s if longer)\n"
    "  version  prints the version text (also -v, --version); reads no configuration\n"
    "  emit     sends one event line to the running service at events.socketPath\n"
    "\n"
    "Options (accepted before or after the command word):\n"
    "  --env <env>    the configuration's name (default corvane)\n"
    "  --port <port>  the service's UDP port, 1 to 65535 (default 5684)\n"
    "  --name <name>  the event's name (emit; required)\n"
    "  --data <json>  the event's data, a JSON object (emit; default {})\n"
    "  -h, --help     this text\n"
    "\n"
    "Configuration: the first of ./config/<env>.yml, /opt/homebrew/etc/corvane/<env>.yml and\n"
    "/etc/corvane/<env>.yml that exists; relative paths (./config and the paths in the file) are\n"
    "taken from the working directory. Run setup, status and emit in the service's working\n"
    "directory with the service's --env.\n"
    "\n"
    "Exit codes: 0 done (the service: stopped by SIGINT or SIGTERM); 1 an unknown argument, a\n"
    "configuration, setting or file that cannot be used (a FATAL line on standard error, at\n"
    "start or later), or an event that could not be sent.\n";

}  // namespace

void printUsage(const char* program) { writeUsage(stderr, program); }

void printHelp(const char* program) {
  writeUsage(stdout, program);
  std::fputs(kHelpBody, stdout);
  // Flushes stdout so the whole help text is written before the caller goes on.
  std::fflush(stdout);
}

}  // namespace interface_layer::cli
