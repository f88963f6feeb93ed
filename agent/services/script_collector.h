// The collector schedule: thread 8 of the agent follows the contract's cron expression.
//
// The contract's `stat` switch turns the schedule on and its data carries the expression, which
// the state-proof gate stores in the device state as cronSchedule (agent/services/cron_schedule.h
// for the grammar). At each matching UTC minute the collector announces that it runs the
// collector scripts of the configured directory; no script is looked for or run on this device,
// so it only logs:
//   INFO  "ScriptCollectorLoop: cron fired, running scripts in <dir>"
//   DEBUG "ScriptCollectorLoop: no scripts found in <dir>"
// A new expression text is logged once, as INFO "ScriptCollectorLoop: cron updated: <text>" or,
// when it does not parse, WARN "ScriptCollectorLoop: invalid cron expression: <text>" (and the
// collector then stays silent until the text changes). The schedule is kept while `stat` is off or
// the address is missing, and used again when they come back with the same text.
//
// When the loop looks: a firing is decided once per minute, so with a poll interval of a minute
// or less (0 or less counts as 1 s) the thread sleeps until the start of the next UTC minute and
// looks then; a longer interval is slept as configured (and, as ever, can step over matching
// minutes). The state is
// read at each wake, so a change of the switch or the expression takes effect from the next
// minute on.
//
// Thread safety: a ScriptCollector belongs to one thread. The loop reads the device state through
// FileDeviceState::snapshot and holds nothing else.
#pragma once

#include <cstdint>
#include <string>

#include "agent/services/cron_schedule.h"
#include "foundation/device_state.h"

namespace application {

class ScriptCollector {
 public:
  explicit ScriptCollector(std::string dir) : dir_(std::move(dir)) {}

  // One look at the state `state` at Unix time `now` (seconds): takes up a new expression text,
  // and fires when the schedule matches now's minute and that minute has not fired yet. Returns
  // true when it fired.
  bool pass(const DeviceState& state, int64_t now);

 private:
  std::string dir_;
  std::string lastExpression_;
  CronSchedule schedule_;
  int64_t lastFiredMinute_ = 0;  // Unix minutes of the last firing
};

// How long the loop sleeps after a pass at the Unix time `nowMs` (milliseconds), in milliseconds:
// until just after the start of the next minute, or `intervalSeconds` (at most a day) when that is
// longer than a minute.
int64_t collectorPauseMs(int64_t intervalSeconds, int64_t nowMs);

// Thread 8: logs INFO "ScriptCollectorLoop: starting (dir=<dir> interval=<n>s)", then passes
// for ever, the first at once and then after collectorPauseMs each. Never returns; catches nothing (nothing in a pass
// throws but the snapshot's allocation).
[[noreturn]] void runScriptCollectorLoop(int64_t interval, const std::string& dir);

}  // namespace application
