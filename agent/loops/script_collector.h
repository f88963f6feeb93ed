// The collector schedule: thread 8 of the agent follows the contract's cron expression.
//
// The contract's `stat` switch turns the schedule on and its data carries the expression, which
// the state-proof gate stores in the device state as cronSchedule (agent/loops/cron_schedule.h
// for the grammar). This device runs no collector script: nothing in the configured directory
// (events.collectorsDir) is looked for, read or run. Each matching UTC minute is logged once:
//   INFO  "ScriptCollectorLoop: cron fired for <HH:MM> UTC; no script is run (<dir> is not read)"
// A new expression text is logged once, as INFO "ScriptCollectorLoop: cron updated: <text>" or,
// when it does not parse, WARN "ScriptCollectorLoop: invalid cron expression: <text>" (and the
// collector then stays silent until the text changes). The schedule is kept while `stat` is off or
// the address is missing, and used again when they come back with the same text.
//
// When the loop looks: a firing is decided once per minute, so with a poll interval of a minute
// or less (0 or less counts as 1 s) the thread sleeps until the start of the next UTC minute and
// looks then. A longer interval is slept as configured, but never past the start of the next
// minute the schedule matches: no matching minute is stepped over, and between them the thread
// wakes once per interval. Every change of the device state (FileDeviceState::changeCount) ends
// the sleep at once, so a schedule or a `stat` switch that a state pull brings in the middle of a
// minute is taken up then ("cron updated" follows the change) and fires in that very minute when
// it matches; the minute still fires once only. Without a change the thread does not wake between
// those looks.
//
// Thread safety: a ScriptCollector belongs to one thread. The loop reads the device state through
// FileDeviceState::snapshot and holds nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/loops/cron_schedule.h"
#include "agent/loops/loop_stop.h"
#include "foundation/device_state.h"

namespace application {

class ScriptCollector {
 public:
  explicit ScriptCollector(std::string dir) : dir_(std::move(dir)) {}

  // One look at the state `state` at Unix time `now` (seconds): takes up a new expression text,
  // and fires when the schedule matches now's minute and that minute has not fired yet. Returns
  // true when it fired.
  bool pass(const DeviceState& state, int64_t now);

  // How long the loop sleeps after a pass at the Unix time `nowMs` (milliseconds): as
  // collectorPauseMs, cut short to just after the start of the next minute the schedule matches
  // when the last pass found the schedule on (`stat`, an address and a valid expression).
  int64_t pauseMs(int64_t intervalSeconds, int64_t nowMs) const;

 private:
  std::string dir_;
  std::string lastExpression_;
  CronSchedule schedule_;
  bool armed_ = false;           // the last pass found the schedule on
  int64_t lastFiredMinute_ = 0;  // Unix minutes of the last firing
};

// How long the loop sleeps after a pass at the Unix time `nowMs` (milliseconds), in milliseconds,
// with no schedule on: until just after the start of the next minute, or `intervalSeconds` (at
// most a day) when that is longer than a minute.
int64_t collectorPauseMs(int64_t intervalSeconds, int64_t nowMs);

// Runs the loop with `collector` until `stop`: a pass at once, then one after each pause
// (ScriptCollector::pauseMs of `interval` at the time of the pass) or change of the device state,
// whichever comes first. `unixMs` is the real-time clock in Unix milliseconds, read once per pass.
// Returns soon after stop(); catches nothing (nothing in a pass throws but the snapshot's
// allocation).
void runScriptCollector(ScriptCollector& collector, int64_t interval, LoopStop& stop,
                        const std::function<int64_t()>& unixMs);

// Thread 8: logs INFO "ScriptCollectorLoop: starting (dir=<dir> interval=<n>s)", then runs the
// loop above on the system clock for ever (LoopStop::never()).
[[noreturn]] void runScriptCollectorLoop(int64_t interval, const std::string& dir);

}  // namespace application
