// The state-proof thread: the one thread that pulls on its own account. It keeps the floor
// (StateProofGate::floorTick) and serves the pull requests a node-signed "/sync" raises
// (StateProofPullRequest, agent/stateproof/state_proof_pull_request.h), outside any CoAP handler
// and without the CoAP mutex, which a pull needs.
#pragma once

namespace application {

// The body of the state-proof thread, on the process-wide gate: ensureConfigured, then for ever a
// floor tick and a wait of floorWait for a pull request, which is served at once. Exceptions of
// each step are logged and the loop goes on; a failed configuration is logged and retried by the
// next tick.
[[noreturn]] void runStateProofThread();

}  // namespace application
