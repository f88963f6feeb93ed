#include "agent/service_settings.h"

#include <string>
#include <vector>

#include "foundation/log.h"
#include "platform/local_socket.h"

namespace application {

namespace {

using infrastructure::config::DurationRange;
using infrastructure::config::DurationStatus;

int64_t optionalDuration(const YamlConfig& config, const char* key, const DurationRange& range,
                         int64_t fallback) {
  return config.has(key) ? config.getDuration(key, range) : fallback;
}

std::string optionalText(const YamlConfig& config, const char* key, const char* fallback) {
  return config.has(key) ? config.getString(key) : std::string(fallback);
}

// A state-proof duration: the gate must run whatever it says, so a bad one keeps the default.
int64_t refusableDuration(const YamlConfig& config, const char* key, const DurationRange& range,
                          int64_t fallback) {
  if (!config.has(key)) return fallback;
  const std::string text = config.valueText(key);
  const auto reading = config.scalars.count(key) != 0
                           ? infrastructure::config::readDuration(text, range)
                           : infrastructure::config::DurationReading{DurationStatus::Malformed, 0};
  switch (reading.status) {
    case DurationStatus::Ok:
      return reading.seconds;
    case DurationStatus::Malformed:
      logMessage(LogLevel::Error,
                 "corvane: invalid duration for key: %s = %s — using the default %lld s", key,
                 text.c_str(), static_cast<long long>(fallback));
      return fallback;
    case DurationStatus::OutOfRange:
      logMessage(LogLevel::Error,
                 "corvane: duration out of range for key: %s = %s (%s) — using the default %lld s",
                 key, text.c_str(), infrastructure::config::rangeText(range).c_str(),
                 static_cast<long long>(fallback));
      return fallback;
  }
  return fallback;
}

// A setting's text with each NUL byte shown as "\x00": "%s" would end the line's text there.
std::string shownWithNul(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\0' ? std::string("\\x00") : std::string(1, c);
  return out;
}

// The system takes a path up to its first NUL byte: a path holding one names another file.
void refuseNul(const char* what, const char* key, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    logFatal("corvane: invalid %s for key: %s = %s (a NUL byte)", what, key,
             shownWithNul(path).c_str());
  }
}

// The local event channel's path: a socket address must hold it, or the channel's thread would
// fail on its first try and local events stay dead for the whole run.
std::string socketPath(const YamlConfig& config) {
  const char* key = "events.socketPath";
  const std::string path = optionalText(config, key, "./corvane.sock");
  if (path.empty()) logFatal("corvane: invalid socket path for key: %s =  (empty)", key);
  refuseNul("socket path", key, path);
  const size_t limit = platform::maxLocalSocketPathLength();
  if (path.size() > limit) {
    logFatal("corvane: invalid socket path for key: %s = %s (%zu bytes, at most %zu here)", key,
             path.c_str(), path.size(), limit);
  }
  return path;
}

// Node selection reads the list each time it runs; the configuration never changes, so a list
// checked here is the one found there.
void checkMasterNodes(const YamlConfig& config) {
  for (const std::string& entry : config.getList("masterNodes")) {
    if (!infrastructure::config::isHostPort(entry)) {
      logFatal(
          "corvane: invalid node endpoint for key: masterNodes = %s (host:port, the port from 1 "
          "to 65535)",
          entry.c_str());
    }
  }
}

}  // namespace

ServiceSettings readServiceSettings(const YamlConfig& config) {
  ServiceSettings s;
  s.coapTimeout = config.getDuration("timeout.coap", kCoapTimeoutRange);
  s.alivePause = config.getDuration("timeout.alive", kAlivePauseRange);
  s.pollInterval = optionalDuration(config, "events.pollInterval", kPollIntervalRange, 1);
  s.socketPath = socketPath(config);
  s.collectorsDir = optionalText(config, "events.collectorsDir", "./collectors");
  refuseNul("directory", "events.collectorsDir", s.collectorsDir);
  checkMasterNodes(config);
  s.stateProof = readStateProofSettings(config);
  return s;
}

StateProofSettings readStateProofSettings(const YamlConfig& config) {
  StateProofSettings s;
  s.verifyFloor =
      refusableDuration(config, "stateproof.verify_floor", kVerifyFloorRange, s.verifyFloor);
  s.maxAge = refusableDuration(config, "stateproof.max_age", kMaxAgeRange, s.maxAge);
  s.maxDrift = refusableDuration(config, "stateproof.max_drift", kMaxDriftRange, s.maxDrift);
  return s;
}

}  // namespace application
