#include "agent/service_settings.h"

#include "foundation/log.h"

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

}  // namespace

ServiceSettings readServiceSettings(const YamlConfig& config) {
  ServiceSettings s;
  s.coapTimeout = config.getDuration("timeout.coap", kCoapTimeoutRange);
  s.alivePause = config.getDuration("timeout.alive", kAlivePauseRange);
  s.pollInterval = optionalDuration(config, "events.pollInterval", kPollIntervalRange, 1);
  s.socketPath = optionalText(config, "events.socketPath", "./corvane.sock");
  s.collectorsDir = optionalText(config, "events.collectorsDir", "./collectors");
  // Node selection reads the list each time it runs; the configuration never changes, so a list
  // found here is found there.
  (void)config.getList("masterNodes");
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
