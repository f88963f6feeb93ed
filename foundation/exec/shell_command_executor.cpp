#include "foundation/exec/shell_command_executor.h"

#include <stdexcept>

#include "foundation/log.h"
#include "platform/process.h"

namespace infrastructure::exec {

namespace {
constexpr const char* kRouterPrefix = "ndms ";
constexpr std::size_t kRouterPrefixLen = 5;
}  // namespace

ShellCommandExecutor::~ShellCommandExecutor() = default;

std::vector<std::string> ShellCommandExecutor::argumentsFor(const std::string& command,
                                                            bool* router) {
  const bool toRouter =
      command.size() > 4 && command.compare(0, kRouterPrefixLen, kRouterPrefix) == 0;
  if (router != nullptr) *router = toRouter;
  if (toRouter) return {"ndmq", "-p", command.substr(kRouterPrefixLen), "-x"};
  return {"/bin/sh", "-c", command};
}

std::string ShellCommandExecutor::execute(const std::string& command) const {
  bool router = false;
  std::vector<std::string> argv = argumentsFor(command, &router);
  // argv[2] is the rest after "ndms " for the router and the whole command for the shell.
  if (debugEnabled) {
    logMessage(LogLevel::Debug, "ShellCommandExecutor: executing command (len=%zu, keenetic=%d)",
               argv[2].size(), router ? 1 : 0);
  }
  return runProcess(argv);
}

std::string ShellCommandExecutor::runProcess(const std::vector<std::string>& argv) {
  platform::CapturedOutput captured;
  try {
    captured = platform::runCaptured(argv, kMaxOutputBytes);
  } catch (const platform::ProcessError& e) {
    // Owners see only these two texts (after "error: "); the system's reason stays here.
    if (debugEnabled) logMessage(LogLevel::Debug, "ShellCommandExecutor: %s", e.what());
    throw std::runtime_error(e.stage() == platform::ProcessError::Stage::Pipe
                                 ? "CreatePipe failed"
                                 : "CreateProcess failed");
  }
  if (captured.truncated) captured.output += kTruncationMarker;
  return std::move(captured.output);
}

}  // namespace infrastructure::exec
