// The modes of the program, and the dispatch from the command line to them (the whole of main).
//
// Each mode but `emit` and `version` first fills the process-wide singletons from the
// configuration (agent/main/startup.h). The service lives in service.cpp and `emit` in
// emit_command.cpp; `version`, `setup`, `status` and the dispatch in modes.cpp.
#pragma once

#include "agent/main/command_line.h"

namespace interface_layer::cli {

// The modes; each returns the exit code, except runService, which never returns.
int runVersionCommand();
int runSetupMode(const CommandLine& line);
int runStatusMode(const CommandLine& line);
int runEmitCommand(const CommandLine& line, const char* program);
[[noreturn]] void runService(const CommandLine& line);

// Parses the arguments and runs the mode they ask for (the whole of main).
int runCommandLine(int argc, const char* const* argv);

}  // namespace interface_layer::cli
