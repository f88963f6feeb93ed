// Stopping the service on SIGINT and SIGTERM.
//
// The service runs many threads that use process-wide objects (the configuration, the device
// state, the logger's mutex) until the very end. Ending the process with exit() from a signal
// handler would run the static destructors while those threads still use the objects, and a
// handler may not call exit() safely anyway. So the two stop signals are blocked in every thread
// and taken by one thread that waits for them (sigwait); it ends the process with _exit(0), which
// runs neither static destructors nor atexit handlers. Standard output and standard error are
// flushed first, so nothing already written is lost.
//
// Order of use, in main, before any other thread exists:
//   platform::blockStopSignals();           // every thread made afterwards inherits the mask
//   platform::startStopSignalWaiter(onStop);
// Child processes get an empty signal mask again (platform/process.h).
#pragma once

#include <chrono>
#include <functional>

namespace platform {

// Blocks SIGINT and SIGTERM in the calling thread. Threads started afterwards inherit the blocked
// mask, so call it before any thread exists. A stop signal that arrives before the waiter runs
// stays pending and is taken by the waiter once it does.
// Throws std::runtime_error "blockStopSignals: <reason>" when the mask cannot be changed.
void blockStopSignals();

// Starts the one thread that waits for SIGINT or SIGTERM; call it once, after blockStopSignals.
//
// When a stop signal arrives, `onStop` runs with the signal's number on a thread of its own (it
// may log a line, take locks). Once it returns, standard output and standard error are flushed
// and the process ends with exit code 0 through _exit. If `onStop` has not returned within
// `grace` (a log write stuck on a full pipe, a lock that is never released), the process ends
// with exit code 0 at the end of the grace all the same: a stop signal always stops.
//
// Throws std::runtime_error "startStopSignalWaiter: <reason>" when the thread cannot be started.
void startStopSignalWaiter(std::function<void(int signal)> onStop,
                           std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Makes a write past the process's file-size limit (RLIMIT_FSIZE, `ulimit -f`, `prlimit
// --fsize`) fail with EFBIG instead of ending the process with SIGXFSZ: a save that outgrows the
// limit is then a failed save, reported by its writer like a full disk. Call it once at start,
// before any thread exists (the disposition is process-wide). Child processes start with the
// default disposition again (platform/process.h). Throws std::runtime_error
// "ignoreFileSizeSignal: <reason>" when the disposition cannot be changed.
void ignoreFileSizeSignal();

// The name of a stop signal ("SIGINT", "SIGTERM"); "signal <n>" for any other number.
const char* stopSignalName(int signal);

}  // namespace platform
