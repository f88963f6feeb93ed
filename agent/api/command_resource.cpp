// "/cmd": the checks, the replay guard's record, the run and the signed reply, step by step.
#include "agent/api/command_resource.h"

#include <exception>
#include <string>

#include "agent/node/node_text.h"
#include "foundation/exec/shell_command_executor.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/device_state_json.h"
#include "foundation/storage/file_device_state.h"

namespace deviceapi {

namespace {

using application::Command;
using application::CommandExecution;
using application::CommandReplayGuard;
using infrastructure::storage::fileDeviceState;

}  // namespace

// --- "/cmd" in steps, shared by the relay's path and the server's ---

// Steps 1 to 7: lock, parsing, fields, signature, owner, receiver. Answers a refusal itself and
// returns false; true leaves the reply untouched and *command filled.
bool admitCommand(const Request& request, Reply* reply, Command* command) {
  const DeviceState snapshot = fileDeviceState.snapshot();
  if (snapshot.lock) {
    logDebugLimited("deviceapi::execCmd: device locked");
    respond(reply, kForbidden, "device is locked");
    return false;
  }
  const std::string& body = request.body;
  logDebugLimited("deviceapi::execCmd: %s", application::escapeForLog(body));
  try {
    *command = CommandExecution::parseCommand(body);
  } catch (const std::exception& e) {
    // The parser's text quotes the body it stopped in: a peer's bytes, escaped and cut.
    logLimited(LogLevel::Error, "deviceapi::execCmd: build: %s",
               application::escapeForLog(e.what()).c_str());
    respond(reply, kBadRequest, e.what());
    return false;
  }
  if (!CommandExecution::validate(*command)) {
    respond(reply, kUnauthorized, "invalid cmd params");
    return false;
  }
  if (!CommandExecution::verifySignature(*command)) {
    respond(reply, kUnauthorized, "invalid signature");
    return false;
  }
  if (!fileDeviceState.isOwner(command->sender)) {
    logDebugLimited("deviceapi::execCmd: invalid sender %s", command->sender);
    respond(reply, kUnauthorized, "invalid sender");
    return false;
  }
  if (snapshot.address.empty() || command->receiver != snapshot.address) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug, "deviceapi::execCmd: receiver mismatch (got=%s want=%s)",
                 command->receiver.c_str(), snapshot.address.c_str());
    }
    respond(reply, kUnauthorized, "receiver mismatch");
    return false;
  }
  return true;
}

// Step 8: the replay guard. Recorded before execution, so a command answered 5.00 cannot be sent
// again with the same uuid. An identical repeat of a command that was answered gets the same
// signed reply again (its first one may have been lost) and runs nothing.
CommandReplayGuard::Admission recordCommand(const Command& command,
                                            const CommandReplayGuard::Digest& digest) {
  return CommandReplayGuard::instance().admit(command.uuid, command.sender, command.ts, digest,
                                              nowSeconds());
}

void refuseReplayedCommand(const Command& command, Reply* reply) {
  logDebugLimited("deviceapi::execCmd: replay or stale command uuid=%s",
                  application::escapeForLog(command.uuid));
  respond(reply, kUnauthorized, "replayed or stale command");
}

// Steps 9 and 10: run the command and answer the signed reply, which the replay guard keeps for
// an identical repeat. First the guard's record must hold the command on stable storage (admitted
// as `serial`): a command that runs before that could run again after a power cut. Blocks for the
// record's flushes and while the command runs.
void completeCommand(const Command& command, const CommandReplayGuard::Digest& digest,
                     uint64_t serial, Reply* reply) {
  try {
    CommandReplayGuard::instance().makeDurable(serial, nowSeconds());
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "deviceapi::execCmd: command not run: %s", e.what());
    respond(reply, kInternalError, "command.Execute: cannot record the command");
    return;
  }
  try {
    const infrastructure::exec::ShellCommandExecutor executor;
    const std::string output = CommandExecution::execute(command, executor);
    const application::CommandReply signedReply =
        CommandExecution::buildReply(command, output, nowSeconds());
    std::string text = signedReply.toJson().dump();
    respond(reply, kContent, text);
    CommandReplayGuard::instance().storeReply(command.uuid, command.sender, digest,
                                              std::move(text));
  } catch (const std::exception& e) {
    respond(reply, kInternalError, std::string("command.Execute: ") + e.what());
  }
}

// What a running command is known by to the workers: the guard's key and the signed content.
std::string runningKey(const Command& command, const CommandReplayGuard::Digest& digest) {
  std::string key = command.uuid;
  key.push_back('\0');
  key += infrastructure::storage::normalizeKey(command.sender);
  key.push_back('\0');
  key.append(digest.begin(), digest.end());
  return key;
}

void execCmd(const Request& request, Reply* reply) {
  Command command;
  if (!admitCommand(request, reply, &command)) return;
  const CommandReplayGuard::Digest digest = CommandExecution::computeHash(command);
  const CommandReplayGuard::Admission admission = recordCommand(command, digest);
  switch (admission.verdict) {
    case CommandReplayGuard::Verdict::Accepted:
      completeCommand(command, digest, admission.serial, reply);
      break;
    case CommandReplayGuard::Verdict::Repeat:
      respond(reply, kContent, admission.reply);
      break;
    default:
      refuseReplayedCommand(command, reply);
  }
}

}  // namespace deviceapi
