/*
 * Draws the pairing display of `corvane setup`. It polls the state files that the service writes,
 * redraws the code box only when the code changes, and stops once an address appears or the
 * service's heartbeat goes stale. Every read of the pairing record goes through a copy taken under
 * its mutex.
 */
#include "agent/main/setup_command.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "foundation/logline/log_line.h"
#include "foundation/storage/file_device_state.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace interface_layer::cli {

namespace {

using infrastructure::storage::fileDeviceState;

PairingState pairingRecord() {
  threading::MutexLock lock(fileDeviceState.pairingMutex);
  return fileDeviceState.pairing;
}

void showCompleted(const std::string& address) {
  platform::clearConsole();
  std::printf("Device pairing completed.\nAddress: %s\n", logline::neutralise(address).c_str());
  std::fflush(stdout);
}

}  // namespace

bool heartbeatIsFresh(int64_t heartbeatAt, int64_t nowNanoseconds) {
  if (heartbeatAt == 0) return false;
  // The file is written by another process and may hold any number: compute in 128 bits so that
  // no value overflows. Fresh: now - heartbeat < 10 s and a nanosecond.
  const __int128 age =
      static_cast<__int128>(nowNanoseconds) - static_cast<__int128>(heartbeatAt) * 1000000000;
  // Example: a heartbeat of 100 s checked at exactly 110 s gives an age of 10000000000, which is
  // fresh; one nanosecond later the age is 10000000001, which is stale. A heartbeat ahead of now
  // gives a negative age, which counts as fresh.
  return age < 10000000001;
}

bool isServiceRunning() {
  return heartbeatIsFresh(pairingRecord().heartbeatAt, platform::realtimeNanoseconds());
}

void showPairingCode(const std::string& code) {
  static const std::string rule(40, '=');
  platform::clearConsole();
  const std::string text =
      code.empty() ? "...loading..." : "    " + logline::neutralise(code) + "    ";
  std::printf(
      "\n%s\nSetup Device\n\n+---------------+\n| %s |\n+---------------+\n\n"
      "Enter this code in the app to bind the device.\n"
      "The code refreshes about once per minute.\n%s\n",
      rule.c_str(), text.c_str(), rule.c_str());
  std::fflush(stdout);
}

void runSetupCommand() {
  // The bound address is checked before the heartbeat, so a bound device is reported even when no
  // service is running.
  const auto bound = fileDeviceState.snapshot();
  if (!bound.address.empty()) {
    std::printf("Device contract address is already configured:\n%s\n",
                logline::neutralise(bound.address).c_str());
    return;
  }
  if (!isServiceRunning()) {
    std::printf(
        "corvane service is not running.\n"
        "Start the service first so it can create a pairing session.\n"
        "You can also run it locally: corvane\n");
    return;
  }
  std::printf("Waiting for pairing session...\n");
  std::fflush(stdout);

  std::string lastCode;
  bool placeholderShown = false;
  for (;;) {
    try {
      fileDeviceState.update();
    } catch (...) {
      // A file caught between two writes of the service is read again a second later.
    }
    const auto state = fileDeviceState.snapshot();
    if (!state.address.empty()) {
      showCompleted(state.address);
      return;
    }
    const std::string code = pairingRecord().code;
    if (!code.empty()) {
      // The box is redrawn only when the code changes, so the console is not cleared every second.
      if (code != lastCode) {
        lastCode = code;
        showPairingCode(code);
        placeholderShown = false;
      }
    } else if (!lastCode.empty()) {
      lastCode.clear();
      showPairingCode("");
      placeholderShown = true;
    } else if (!placeholderShown) {
      showPairingCode("");
      placeholderShown = true;
    }
    // This is checked after the redraw, so the last code seen stays on screen above the stop
    // message.
    if (!isServiceRunning()) {
      std::printf("corvane service stopped before pairing completed.\n");
      return;
    }
    // sleep_for resumes after a signal handler ran, so the pause is a whole second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace interface_layer::cli
