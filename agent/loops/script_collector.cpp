#include "agent/loops/script_collector.h"

#include <algorithm>
#include <chrono>

#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "platform/clock.h"

namespace application {

namespace {

constexpr int64_t kMinuteMs = 60'000;
// Past the minute's start, so that a wake a hair early (the clock being slewed) is not taken for
// the minute before.
constexpr int64_t kPastTheMinuteMs = 5;

// Rounds towards minus infinity: a clock before 1970 must not make two minutes share a number.
int64_t floorDiv(int64_t value, int64_t by) {
  return value >= 0 ? value / by : -((-value + by - 1) / by);
}

}  // namespace

bool ScriptCollector::pass(const DeviceState& state, int64_t now) {
  armed_ = false;
  if (!state.stat || state.address.empty() || state.cronSchedule.empty()) return false;
  if (state.cronSchedule != lastExpression_) {
    lastExpression_ = state.cronSchedule;
    if (!parseCronExpression(schedule_, lastExpression_)) {
      logMessage(LogLevel::Warn, "ScriptCollectorLoop: invalid cron expression: %s",
                 lastExpression_.c_str());
      return false;
    }
    logMessage(LogLevel::Info, "ScriptCollectorLoop: cron updated: %s", lastExpression_.c_str());
  }
  if (!schedule_.valid) return false;
  armed_ = true;
  const int64_t minute = floorDiv(now, 60);
  if (minute == lastFiredMinute_ || !schedule_.matches(now)) return false;
  const int64_t ofDay = minute - floorDiv(minute, 1440) * 1440;
  logMessage(LogLevel::Info,
             "ScriptCollectorLoop: cron fired for %02d:%02d UTC; no script is run (%s is not read)",
             static_cast<int>(ofDay / 60), static_cast<int>(ofDay % 60), dir_.c_str());
  lastFiredMinute_ = minute;
  return true;
}

int64_t ScriptCollector::pauseMs(int64_t intervalSeconds, int64_t nowMs) const {
  const int64_t pause = collectorPauseMs(intervalSeconds, nowMs);
  if (!armed_ || pause <= kMinuteMs + kPastTheMinuteMs) return pause;
  // The minutes that start within the pause, in order (at most a day's 1440): the first that
  // matches ends it.
  for (int64_t start = (floorDiv(nowMs, kMinuteMs) + 1) * kMinuteMs; start - nowMs < pause;
       start += kMinuteMs) {
    if (schedule_.matches(floorDiv(start, 1000))) return start - nowMs + kPastTheMinuteMs;
  }
  return pause;
}

int64_t collectorPauseMs(int64_t intervalSeconds, int64_t nowMs) {
  // Whole seconds up to a day; beyond that the loop still wakes daily and looks again.
  const int64_t interval = std::clamp<int64_t>(intervalSeconds, 1, 86'400) * 1000;
  const int64_t intoMinute = ((nowMs % kMinuteMs) + kMinuteMs) % kMinuteMs;
  const int64_t toNextMinute = kMinuteMs - intoMinute + kPastTheMinuteMs;
  return interval > kMinuteMs ? interval : toNextMinute;
}

void runScriptCollector(ScriptCollector& collector, int64_t interval, LoopStop& stop,
                        const std::function<int64_t()>& unixMs) {
  auto& store = infrastructure::storage::fileDeviceState;
  // stop() sets its flag before it runs the wakers, so a waiter asked again sees it.
  ScopedWaker waker(stop, [] { infrastructure::storage::fileDeviceState.wakeWaiters(); });
  while (!stop.stopped()) {
    // Counted before the snapshot: a change after it ends the wait at once, so a schedule that
    // arrives mid-minute is taken up (and fires) in that minute, not at the next one's start.
    const uint64_t seen = store.changeCount();
    const DeviceState state = store.snapshot();
    const auto lookedAt = std::chrono::steady_clock::now();
    const int64_t nowMs = unixMs();
    collector.pass(state, floorDiv(nowMs, 1000));
    const auto nextLook = lookedAt + std::chrono::milliseconds(collector.pauseMs(interval, nowMs));
    store.waitForChange(seen, nextLook, [&stop] { return stop.stopped(); });
  }
}

void runScriptCollectorLoop(int64_t interval, const std::string& dir) {
  logMessage(LogLevel::Info, "ScriptCollectorLoop: starting (dir=%s interval=%llds)", dir.c_str(),
             static_cast<long long>(interval));
  ScriptCollector collector(dir);
  const auto systemClock = [] { return floorDiv(platform::realtimeNanoseconds(), 1'000'000); };
  // The first look is at once: a schedule already in the state is taken up, and the current
  // minute fires when it matches. The service's stop never comes.
  for (;;) runScriptCollector(collector, interval, LoopStop::never(), systemClock);
}

}  // namespace application
