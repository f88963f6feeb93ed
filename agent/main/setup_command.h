// `corvane setup`: the pairing display, run as a second process beside the service.
//
// The two processes meet only through files: the service keeps the pairing session (code, node)
// in the setup file and refreshes its heartbeat every 2 s in a file beside it (the setup file's
// name + ".heartbeat") while the device is unbound; once an owner binds the device, the contract
// address appears in the contract file. The display re-reads the files once a second
// (FileDeviceState::update) and shows the current code in a box until the address appears or the
// heartbeat goes stale. It never writes any of them.
//
// Run after initGlobalsFromConfig (read-only state files), on the main thread alone.
#pragma once

#include <cstdint>
#include <string>

namespace interface_layer::cli {

// The whole display:
//  - already bound: "Device contract address is already configured:\n" and the address;
//  - no running service: "corvane service is not running.\n" and two lines of advice;
//  - otherwise "Waiting for pairing session...\n", then once a second: reload the files; bound ->
//    clear the console, "Device pairing completed.\n", "Address: <address>\n", done; a new code ->
//    redraw the box with it; the code gone -> redraw the box with "...loading..."; no code ever ->
//    the "...loading..." box once; heartbeat stale -> "corvane service stopped before pairing
//    completed.\n", done.
// The address came from the pairing node: it is printed neutralised as log lines are
// (foundation/logline/log_line.h), so a control character in it cannot act on the console.
// Returns when done.
void runSetupCommand();

// True when the pairing record's heartbeatAt is set (not 0) and at most 10 s old by the system
// clock; a heartbeat in the future counts as fresh too.
bool isServiceRunning();

// The rule of isServiceRunning for a heartbeat (Unix seconds) at the time `nowNanoseconds`
// (nanoseconds since the Unix epoch). Safe for any value the setup file may hold.
bool heartbeatIsFresh(int64_t heartbeatAt, int64_t nowNanoseconds);

// Clears the console and draws the pairing box with `code` ("...loading..." when it is empty),
// then flushes standard output.
void showPairingCode(const std::string& code);

}  // namespace interface_layer::cli
