// The state-proof thread: the floor and the pull requests, served one after the other.
#include "agent/stateproof/state_proof_thread.h"

#include <chrono>
#include <cstdint>
#include <exception>

#include "agent/stateproof/state_proof_gate.h"
#include "agent/stateproof/state_proof_pull_request.h"
#include "foundation/log.h"

namespace application {

void runStateProofThread() {
  StateProofGate& gate = StateProofGate::instance();
  try {
    gate.ensureConfigured();
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "StateProofGate: configuration failed: %s", e.what());
  }
  for (;;) {
    try {
      gate.floorTick();
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "StateProofGate floor timer: unhandled exception: %s", e.what());
    } catch (...) {
      logMessage(LogLevel::Error, "StateProofGate floor timer: unhandled non-std exception");
    }
    int64_t wait = StateProofGate::kFloorRetrySeconds;
    try {
      wait = gate.floorWait();
    } catch (const std::exception&) {
      // the clock of the service does not throw; keep the retry pace
    }
    if (!StateProofPullRequest::instance().take(std::chrono::seconds(wait))) continue;
    try {
      gate.onSyncSignal();
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "StateProofGate: requested pull failed: %s", e.what());
    } catch (...) {
      logMessage(LogLevel::Error, "StateProofGate: requested pull failed (non-std exception)");
    }
  }
}

}  // namespace application
