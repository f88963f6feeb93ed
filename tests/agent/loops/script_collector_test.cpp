// The collector schedule as its thread runs it: the wake-ups the loop computes, driven on a
// made-up clock through whole days, the lines it logs as the state changes, and the loop itself
// woken by a change of the device state.
#include "agent/loops/script_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"

namespace {

using application::collectorPauseMs;
using application::LoopStop;
using application::runScriptCollector;
using application::ScriptCollector;

// 2024-01-01T00:00:00Z, a Monday.
constexpr int64_t kStart = 1704067200;

DeviceState scheduled(const std::string& expression, bool stat = true) {
  DeviceState s;
  s.address = "0:" + std::string(64, 'd');
  s.stat = stat;
  s.cronSchedule = expression;
  return s;
}

// Runs the loop's passes from `startMs` for `days`, sleeping as the loop sleeps; the Unix minutes
// that fired and how many times the loop woke.
struct CollectorRun {
  std::vector<int64_t> firedMinutes;
  int64_t wakes = 0;
};
CollectorRun runDays(ScriptCollector& collector, const DeviceState& state, int64_t interval,
                     int64_t startMs, int days) {
  CollectorRun run;
  const int64_t endMs = startMs + int64_t{days} * 86'400'000;
  for (int64_t nowMs = startMs; nowMs < endMs;) {
    nowMs += collector.pauseMs(interval, nowMs);
    ++run.wakes;
    if (collector.pass(state, nowMs / 1000)) run.firedMinutes.push_back(nowMs / 1000 / 60);
  }
  return run;
}

int64_t minuteOf(int day, int hour, int minute) {
  return (kStart + day * 86400 + hour * 3600 + minute * 60) / 60;
}

TEST(ScriptCollector, FiresOnceInEachMatchingMinuteAndWakesOncePerMinute) {
  testing::internal::CaptureStderr();
  ScriptCollector collector("./collectors");
  // Starting a few seconds into the Monday, with the default 1 s poll interval.
  const CollectorRun run =
      runDays(collector, scheduled("0 12 * * 1-5"), 1, kStart * 1000 + 3217, 7);
  const std::string log = testing::internal::GetCapturedStderr();
  // Monday to Friday at 12:00; not the weekend.
  EXPECT_EQ(run.firedMinutes,
            (std::vector<int64_t>{minuteOf(0, 12, 0), minuteOf(1, 12, 0), minuteOf(2, 12, 0),
                                  minuteOf(3, 12, 0), minuteOf(4, 12, 0)}));
  // One wake a minute (each minute start of the week, and the one ending the run), not one a
  // second.
  EXPECT_EQ(run.wakes, 7 * 24 * 60 + 1);
  EXPECT_NE(log.find("ScriptCollectorLoop: cron updated: 0 12 * * 1-5"), std::string::npos);
  EXPECT_NE(log.find("ScriptCollectorLoop: cron fired for 12:00 UTC; no script is run "
                     "(./collectors is not read)"),
            std::string::npos)
      << log;
}

TEST(ScriptCollector, AnIntervalLongerThanAMinuteStepsOverNoMatchingMinute) {
  struct Case {
    const char* expression;
    int64_t interval;
    size_t firings;    // in the pauses of one day from Monday 00:00:03, after a first pass
    int64_t maxWakes;  // at most: one per interval and one per firing
  };
  const Case cases[] = {
      {"*/15 * * * *", 3600, 95, 24 + 96 + 1},  // 00:00 fired at the first pass
      {"7,8 3 * * *", 86'400, 2, 1 + 2 + 1},    // two neighbouring minutes under a day's interval
      {"59 23 * * *", 3600, 1, 24 + 1 + 1},    {"0 12 * * *", 90, 1, 960 + 1 + 1},
      {"0 12 * * 6", 3600, 0, 24 + 1},  // none today: woken once per interval only
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    ScriptCollector collector("d");
    // The loop's first pass comes at once, as in runScriptCollector; then its pauses.
    const int64_t startMs = kStart * 1000 + 3000;
    collector.pass(scheduled(c.expression), startMs / 1000);
    const CollectorRun run = runDays(collector, scheduled(c.expression), c.interval, startMs, 1);
    size_t today = 0;
    for (const int64_t minute : run.firedMinutes) today += minute < minuteOf(1, 0, 0) ? 1 : 0;
    EXPECT_EQ(today, c.firings);
    EXPECT_LE(run.wakes, c.maxWakes);
  }
  (void)testing::internal::GetCapturedStderr();
  // The schedule off: the interval as configured, whatever the expression.
  ScriptCollector off("d");
  testing::internal::CaptureStderr();
  const CollectorRun run = runDays(off, scheduled("* * * * *", false), 3600, kStart * 1000, 1);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.wakes, 24);
  EXPECT_TRUE(run.firedMinutes.empty());
}

TEST(ScriptCollector, SleepsToTheNextMinuteUnlessTheIntervalIsLonger) {
  struct Case {
    int64_t interval;
    int64_t nowMs;
    int64_t pauseMs;
  };
  const Case cases[] = {
      {1, kStart * 1000, 60'005},           // at a minute's start: the next one
      {1, kStart * 1000 + 59'999, 6},       // a hair before the next minute
      {0, kStart * 1000 + 30'000, 30'005},  // 0 (or less) counts as 1 s: no busy loop
      {-5, kStart * 1000 + 59'999, 6},
      {60, kStart * 1000 + 10'000, 50'005},
      {61, kStart * 1000 + 10'000, 61'000},
      {90, kStart * 1000, 90'000},                    // longer than a minute: as configured
      {int64_t{1} << 40, kStart * 1000, 86'400'000},  // bounded: the loop still looks daily
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(collectorPauseMs(c.interval, c.nowMs), c.pauseMs);
  }
}

TEST(ScriptCollector, StepsAndBothDayFieldsOverAMonth) {
  struct Case {
    const char* expression;
    size_t firings;  // in January 2024
  };
  const Case cases[] = {
      {"*/15 * * * *", 31 * 24 * 4},
      {"0 0 */10 * *", 4},  // the 1st, 11th, 21st and 31st
      {"0 0 13 * 5", 0},    // January 13th 2024 was a Saturday: both day fields must match
      {"0 0 13 * 6", 1},
      {"00 05 * * *", 31},
      {"0\t0  * *   *", 31},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    ScriptCollector collector("d");
    EXPECT_EQ(runDays(collector, scheduled(c.expression), 1, kStart * 1000, 31).firedMinutes.size(),
              c.firings);
  }
  (void)testing::internal::GetCapturedStderr();
}

TEST(ScriptCollector, StateChangesAreLoggedOnceAndTheScheduleIsKept) {
  ScriptCollector collector("d");
  const int64_t at = kStart + 12 * 3600;  // Monday 12:00
  testing::internal::CaptureStderr();
  // The switch off or no address: nothing at all, whatever the expression.
  EXPECT_FALSE(collector.pass(scheduled("* * * * *", false), at));
  DeviceState unbound = scheduled("* * * * *");
  unbound.address.clear();
  EXPECT_FALSE(collector.pass(unbound, at));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // An invalid text is reported when first seen, then the collector stays silent.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(collector.pass(scheduled("0 0 * * 7"), at));
  EXPECT_FALSE(collector.pass(scheduled("0 0 * * 7"), at + 60));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("ScriptCollectorLoop: invalid cron expression: 0 0 * * 7"),
            log.rfind("ScriptCollectorLoop: invalid cron expression: 0 0 * * 7"));
  EXPECT_NE(log.find("invalid cron expression"), std::string::npos);

  // A valid text fires once in its minute, survives the switch going off and on again, and the
  // minute it already fired in does not fire again.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(collector.pass(scheduled("0 12 * * *"), at));
  EXPECT_FALSE(collector.pass(scheduled("0 12 * * *"), at + 30));
  EXPECT_FALSE(collector.pass(scheduled("0 12 * * *", false), at + 86400));
  EXPECT_TRUE(collector.pass(scheduled("0 12 * * *"), at + 86400 + 1));
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("cron updated"), log.rfind("cron updated"));
}

TEST(ScriptCollector, AFiringIsOneLineSayingThatNoScriptRunsEvenWhenDebugging) {
  ScriptCollector collector("./c");
  const int64_t at = kStart + 23 * 3600 + 59 * 60 + 59;  // Monday 23:59:59
  debugEnabled = true;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(collector.pass(scheduled("* * * * *"), at));
  const std::string log = testing::internal::GetCapturedStderr();
  debugEnabled = false;
  const std::string fired =
      "[INFO ] ScriptCollectorLoop: cron fired for 23:59 UTC; no script is run (./c is not read)\n";
  EXPECT_EQ(log.substr(log.find("[INFO ] ScriptCollectorLoop: cron fired")), fired) << log;
}

// A real-time clock that stands still at one instant and counts how often the loop looks at it
// (once per pass), so a test can wait for the loop's next pass.
class StillClock {
 public:
  explicit StillClock(int64_t unixMs) : unixMs_(unixMs) {}

  int64_t read() {
    std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    return unixMs_;
  }
  // True once the clock has been read `count` times; false when `limit` passed first.
  bool waitForReads(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, limit, [&] { return reads_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  int reads_ = 0;   // guarded by mutex_
  int64_t unixMs_;  // fixed
};

void setState(const DeviceState& next) {
  infrastructure::storage::fileDeviceState.changeInMemory([&](DeviceState& live) {
    live = next;
    return true;
  });
}

TEST(ScriptCollectorLoop, AScheduleArrivingMidMinuteIsTakenUpAndFiresInThatMinute) {
  setState(scheduled("", false));
  // Monday 12:00:01: the next minute's look is 59 s away on this clock.
  StillClock clock((kStart + 12 * 3600 + 1) * 1000);
  ScriptCollector collector("./collectors");
  LoopStop stop;
  testing::internal::CaptureStderr();
  std::thread loop([&] { runScriptCollector(collector, 1, stop, [&] { return clock.read(); }); });
  const bool firstLook = clock.waitForReads(1, std::chrono::seconds(30));
  // A state pull brings the switch and a schedule that matches this very minute.
  setState(scheduled("0 12 * * *"));
  // The pass after a change reads the clock once more; far sooner than the next minute.
  const bool lookedAfterChange = firstLook && clock.waitForReads(2, std::chrono::seconds(30));
  // Another change within the minute wakes the loop again, but the minute has fired already.
  DeviceState locked = scheduled("0 12 * * *");
  locked.lock = true;
  setState(locked);
  const bool lookedAgain = lookedAfterChange && clock.waitForReads(3, std::chrono::seconds(30));
  stop.stop();
  loop.join();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(firstLook);
  EXPECT_TRUE(lookedAfterChange) << "no pass followed the change within 30 s";
  EXPECT_TRUE(lookedAgain);
  EXPECT_NE(log.find("[INFO ] ScriptCollectorLoop: cron updated: 0 12 * * *"), std::string::npos)
      << log;
  const auto fired = log.find("ScriptCollectorLoop: cron fired for 12:00 UTC; no script is run");
  EXPECT_NE(fired, std::string::npos) << log;
  EXPECT_EQ(fired, log.rfind("ScriptCollectorLoop: cron fired")) << log;
}

}  // namespace
