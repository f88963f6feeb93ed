// "/cmd" (POST): an owner's signed, encrypted shell command (agent/api/command_execution.h) in,
// the device's signed reply to it out, as steps. The relay runs them in a row on its own thread
// (execCmd). The server runs the checks and the record at once on the receive thread and the
// command on a worker thread, which sends the reply when it ends (serveCommandOnWorker,
// agent/api/server_resources.h); both answer the same codes and texts in the same order.
//
// The order of the checks, each refusal answered with its code and text: the lock (4.03 "device
// is locked"), parsing (4.00 with the parser's text), the fields (4.01 "invalid cmd params"), the
// signature (4.01 "invalid signature"), the owner (4.01 "invalid sender"), the receiver (4.01
// "receiver mismatch"), then the replay guard (4.01 "replayed or stale command").
//
// No command runs twice, across restarts either: before an accepted command runs, the thread that
// runs it waits until the replay guard's record file holds it on stable storage
// (application::CommandReplayGuard::makeDurable), never under the CoAP mutex. When that write
// fails the command does not run: the answer is 5.00 "command.Execute: cannot record the
// command", the request stays refused, and the reason is logged as ERROR. After a restart a
// repeat of a command accepted before is refused 4.01 "replayed or stale command" (its reply was
// not kept). An identical repeat of a command that was answered gets the same signed reply again
// (its first one may have been lost) and runs nothing.
#pragma once

#include <cstdint>
#include <string>

#include "agent/api/command_execution.h"
#include "agent/api/request_reply.h"
#include "agent/guards/command_replay_guard.h"

namespace deviceapi {

// The whole of "/cmd" on the calling thread: the checks, the record, the command and the reply.
// Blocks for the record's flushes and while the command runs; holds no lock meanwhile.
void execCmd(const Request& request, Reply* reply);

// The checks up to the receiver, on a snapshot of the record. Answers a refusal itself and
// returns false; true leaves *reply untouched and *command filled. Its ERROR line
// "deviceapi::execCmd: build: %s" is limited (logLimited).
bool admitCommand(const Request& request, Reply* reply, application::Command* command);

// The replay guard's verdict on an admitted command: recorded before execution, so a command
// answered 5.00 cannot be sent again with the same uuid.
application::CommandReplayGuard::Admission recordCommand(
    const application::Command& command, const application::CommandReplayGuard::Digest& digest);

// Answers 4.01 "replayed or stale command".
void refuseReplayedCommand(const application::Command& command, Reply* reply);

// Runs a command the guard accepted as `serial` and answers its signed reply (2.05), which the
// guard keeps for an identical repeat; 5.00 "command.Execute: <reason>" when it cannot run. First
// waits until the guard's record is durable (see above). Blocks; call without the CoAP mutex.
void completeCommand(const application::Command& command,
                     const application::CommandReplayGuard::Digest& digest, uint64_t serial,
                     Reply* reply);

// What a running command is known by to the workers (CommandWorkers::join): the guard's key and
// the signed content.
std::string runningKey(const application::Command& command,
                       const application::CommandReplayGuard::Digest& digest);

}  // namespace deviceapi
