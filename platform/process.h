// Child processes: start a program and capture what it writes.
//
// The agent runs owners' commands as child processes and hands their output back. This header is
// the whole contract the upper layers rely on; platform/posix/process.cpp implements it with
// posix_spawn.
//
// What a child gets:
//   - standard input: the caller's standard input, unchanged;
//   - standard output and standard error: the write end of ONE pipe, so both streams arrive in the
//     order the child wrote them;
//   - no other descriptor: every descriptor of the parent above 2 is closed in the child, whether
//     or not it was opened close-on-exec, so a child never holds the agent's sockets or files;
//   - default handling for every signal and an empty signal mask, whatever the calling thread
//     blocks or ignores (the agent blocks SIGINT/SIGTERM in its worker threads);
//   - a process group of its own (its pid is the group's id), so that everything it starts can be
//     ended together with it and a terminal's signals meant for the agent do not reach it;
//   - the caller's environment and working directory.
//
// Every child that runCaptured is waiting for is known to terminateChildren, which the service
// calls when it stops: a command must not outlive the agent that ran it.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Thrown by runCaptured when the child cannot be started. `stage()` tells which step failed so
// that callers can keep their own wording; what() names the step and the system's reason.
class ProcessError : public std::runtime_error {
 public:
  enum class Stage {
    Pipe,   // the output pipe could not be created
    Spawn,  // the program could not be started (not found, not executable, out of resources)
  };

  ProcessError(Stage stage, int errnum, const std::string& what)
      : std::runtime_error(what), stage_(stage), errnum_(errnum) {}

  Stage stage() const { return stage_; }
  // The errno value of the failed call.
  int errnum() const { return errnum_; }

 private:
  Stage stage_;
  int errnum_;
};

struct CapturedOutput {
  std::string output;      // the first bytes the child wrote to stdout/stderr, at most the cap
  bool truncated = false;  // the child wrote more than the cap; the rest was read and dropped
  int waitStatus = 0;      // raw status from waitpid (WIFEXITED/WEXITSTATUS apply)
};

// Runs argv[0] with the arguments argv[1..], waits until every holder of the output pipe has
// closed it and the child has exited, and returns what it wrote. argv[0] is looked up on PATH
// when it has no "/" in it. argv must not be empty and no argument may hold a NUL byte
// (std::invalid_argument otherwise).
//
// The output is captured up to `maxOutput` bytes; anything beyond is still read (so the child is
// never blocked on a full pipe) and discarded, and `truncated` is set.
//
// There is no time-out: a child that never exits, or that leaves a descendant holding its
// output, blocks the caller for as long. Safe to call from several threads at once.
//
// Throws ProcessError (Stage::Pipe or Stage::Spawn) when the child cannot be started; a program
// that starts and then fails is reported only through `waitStatus`. Once terminateChildren has
// been called, no child is started any more (Stage::Spawn, ECANCELED).
CapturedOutput runCaptured(const std::vector<std::string>& argv, std::size_t maxOutput);

// Ends every child of runCaptured that is still waited for, with its whole process group:
// SIGTERM to every group at once, then SIGKILL to each group that still has a process after
// `grace`. From the first call on, runCaptured starts no more children. Returns once every group
// is gone or has been sent SIGKILL, so at most about `grace` later. The runCaptured calls
// blocked on those children then return with what the children wrote. Safe from any thread;
// meant for the one moment the process stops.
void terminateChildren(std::chrono::milliseconds grace);

// Children of runCaptured that are being waited for now.
std::size_t runningChildren();

}  // namespace platform
