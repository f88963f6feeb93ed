// The service's settings: every configuration value the running service uses after start-up,
// read and checked once, on the main thread, before any other thread exists, and then handed to
// the parts that use them. Once the service runs, no setting can end or derail it: the threads
// take their values from here, and the two reads of the configuration that remain (node selection's
// masterNodes, the state-proof gate's localFiles.contract) find what start-up already checked.
//
// One rule per setting:
//   timeout.coap          duration, required, 1 s to 1 day: the node client's reply wait
//   timeout.alive         duration, required, 1 s to 1 day: the pause between alive messages
//   events.pollInterval   duration, optional (1 s), 1 s to 1 day: the collector schedule's pause
//   events.socketPath     text, optional ("./corvane.sock"), not empty and no longer than a local
//                         socket address holds (platform::maxLocalSocketPathLength()): the local
//                         event channel
//   events.collectorsDir  text, optional ("./collectors"): the collector scripts
//   masterNodes           list of host:port (port 1 to 65535), required (may be empty): checked
//                         here, read by node selection
//   stateproof.verify_floor  duration, optional (30 min), 0 s to 30 days
//   stateproof.max_age       duration, optional (30 min), 0 s to 365 days
//   stateproof.max_drift     duration, optional (1 min), 0 s to 1 day
// A required setting that is missing, or any of the first six that is malformed, out of range, or
// a list or a map where one value is expected, ends the process with the configuration's FATAL
// line and exit code 1 (YamlConfig's getters), and so do:
//   "corvane: invalid socket path for key: events.socketPath = <text> (empty)" (or "(<n> bytes,
//   at most <limit> here)", or "(a NUL byte)", each NUL byte of <text> shown as "\x00");
//   "corvane: invalid directory for key: events.collectorsDir = <text> (a NUL byte)";
//   "corvane: invalid node endpoint for key: masterNodes = <entry> (host:port, the port from 1
//   to 65535)".
// A state-proof duration that is malformed, out of range or written as a list or a map is refused
// with an ERROR line and keeps its default: no setting may keep the trust anchor from deciding, or
// reopen the unverified path (agent/stateproof/state_proof_gate.h).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/config/yaml_config.h"

namespace application {

constexpr int64_t kSecondsPerDay = 86400;

constexpr infrastructure::config::DurationRange kCoapTimeoutRange{1, kSecondsPerDay};
constexpr infrastructure::config::DurationRange kAlivePauseRange{1, kSecondsPerDay};
constexpr infrastructure::config::DurationRange kPollIntervalRange{1, kSecondsPerDay};
constexpr infrastructure::config::DurationRange kVerifyFloorRange{0, 30 * kSecondsPerDay};
constexpr infrastructure::config::DurationRange kMaxAgeRange{0, 365 * kSecondsPerDay};
constexpr infrastructure::config::DurationRange kMaxDriftRange{0, kSecondsPerDay};

// The state-proof gate's durations, in seconds.
struct StateProofSettings {
  int64_t verifyFloor = 1800;  // a pull at least this often
  int64_t maxAge = 1800;       // oldest verified block accepted
  int64_t maxDrift = 60;       // furthest a verified block may lie in the future
};

// What the service's threads use, in seconds where a duration. The defaults of the two required
// durations are those of the shipped configuration; start-up always sets them.
struct ServiceSettings {
  int64_t coapTimeout = 30;
  int64_t alivePause = 30;
  int64_t pollInterval = 1;
  std::string socketPath = "./corvane.sock";
  std::string collectorsDir = "./collectors";
  StateProofSettings stateProof;
};

// Reads every setting above from `config` by its rule, in the order of the table. The state-proof
// durations as readStateProofSettings.
ServiceSettings readServiceSettings(const YamlConfig& config);

// The three state-proof durations: each absent one keeps its default; one that is malformed, out
// of range, a list or a map keeps it too, after ERROR "corvane: invalid duration for key: <key> =
// <text> — using the default <n> s" (or "duration out of range for key: <key> = <text> (from <min>
// s to <max> s) — ..."). Never ends the process, never throws.
StateProofSettings readStateProofSettings(const YamlConfig& config);

}  // namespace application
