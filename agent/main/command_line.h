// corvane's command line: what the arguments ask for, and the usage text.
//
//   corvane [--env <env>] [--port <port>] [-v]     the device service (no command word)
//   corvane setup                                  the pairing display
//   corvane status                                 the device's state
//   corvane version                                the version text
//   corvane emit --name <name> [--data <json>]     one local event to the running service
//
// Options and command words are compared case-sensitively as whole arguments. Options may come
// before or after the command word and are accepted with every command (ignored where they mean
// nothing); the last command word counts.
#pragma once

#include <string>

namespace interface_layer::cli {

struct CommandLine {
  std::string env = "corvane";   // configuration name ("--env")
  std::string port = "5684";     // UDP port of the device API ("--port"), passed on unchanged
  std::string command;           // "setup", "status", "version", "emit", or "" for the service
  std::string eventName;         // "--name", for emit
  std::string eventData = "{}";  // "--data", for emit
  bool version = false;          // "-v" / "--version"
};

struct ParsedCommandLine {
  enum class Outcome {
    Run,      // run what `line` asks for
    Help,     // "--help" or "-h" came first: print the help text to stdout, exit code 0
    Unknown,  // `badArgument` is not an option or command word, or an option lacks its value
  };
  Outcome outcome = Outcome::Run;
  CommandLine line;
  std::string badArgument;
};

// Walks argv[1..argc-1] once, left to right. An option that takes a value takes the next argument
// when there is one (whatever it looks like); "--env" as the last argument is an unknown argument.
// The walk stops at the first "--help"/"-h" or unknown argument, so nothing after it is examined.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// Writes the usage text (the five lines above) to standard error, with `program` (argv[0]) in all
// five places: the answer to an unknown argument.
void printUsage(const char* program);

// Writes the help text to standard output: the usage text, then what each command does, the
// options with their defaults, where the configuration is looked for and the exit codes.
void printHelp(const char* program);

}  // namespace interface_layer::cli
