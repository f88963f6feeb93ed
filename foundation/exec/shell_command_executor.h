// Runs owners' command texts as child processes (the device API's "/cmd").
//
// Routing: a command whose first five characters are exactly "ndms " goes to the router's
// command-line tool as  ndmq -p <rest> -x  (the rest as ONE argument, even when empty or full of
// blanks); every other command goes to the system shell as  /bin/sh -c <command>.
//
// The child keeps the agent's standard input; its standard output and standard error are
// captured together, in the order it wrote them. It inherits no other descriptor and starts with
// default signal handling and an empty signal mask (platform/process.h). At most
// kMaxOutputBytes are kept: the rest is read and dropped, and kTruncationMarker is appended.
// The exit status is not looked at: a failing command that prints something reads like a
// successful one.
//
// There is no time-out: each call blocks its thread until the child has closed its output and
// exited. Holds no state; any number of threads may run commands at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/command_executor.h"

namespace infrastructure::exec {

class ShellCommandExecutor : public application::ports::CommandExecutor {
 public:
  static constexpr std::size_t kMaxOutputBytes = 1024 * 1024;
  static constexpr const char* kTruncationMarker = "\n[output truncated]";

  ~ShellCommandExecutor() override;

  // Routes the command (above), logs it at DEBUG when debugEnabled, and returns runProcess of the
  // argument vector. Throws std::runtime_error "CreatePipe failed" or "CreateProcess failed".
  std::string execute(const std::string& command) const override;

  // The argument vector that execute runs for `command`. `router` (may be null) is set to
  // whether the command went to "ndmq".
  static std::vector<std::string> argumentsFor(const std::string& command, bool* router);

  // Starts argv (argv[0] looked up on PATH) and returns its merged, capped output.
  // Throws std::runtime_error "CreatePipe failed" when the output pipe cannot be made and
  // "CreateProcess failed" when the program cannot be started (not found, not executable).
  static std::string runProcess(const std::vector<std::string>& argv);
};

}  // namespace infrastructure::exec
