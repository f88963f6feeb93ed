// The collector's cron grammar and matching: the minutes an independent cron library computes
// over long windows (fixtures/cron_table.json, made by gen/gen_cron_table.mjs), the refusals of
// the grammar, and numbers at the edge of overflow.
#include "agent/loops/cron_schedule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace {

// Reads the fixture through CORVANE_SOURCE_DIR, so the test finds it from any working directory; a
// missing or malformed file makes the parse throw, which fails the calling test.
nlohmann::json cronTable() {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/agent/loops/fixtures/cron_table.json");
  return nlohmann::json::parse(in);
}

// 2024-01-01T00:00:00Z was a Monday.
constexpr int64_t kMonday20240101 = 1704067200;

// For each valid expression, walks every minute of the fixture's window and compares matches()
// with the set of minute offsets the other library fired on. It stops reporting after five
// disagreements per expression so one bad expression cannot flood the output.
TEST(CronSchedule, MatchesEveryMinuteAsTheIndependentLibraryDoes) {
  const nlohmann::json table = cronTable();
  const int64_t from = table.at("from").get<int64_t>();
  ASSERT_EQ(from, kMonday20240101);
  ASSERT_FALSE(table.at("valid").empty());
  for (const auto& entry : table.at("valid")) {
    const std::string expression = entry.at("expression").get<std::string>();
    SCOPED_TRACE(expression);
    CronSchedule schedule;
    ASSERT_TRUE(parseCronExpression(schedule, expression));
    const auto firedList = entry.at("fired").get<std::vector<int64_t>>();
    const std::set<int64_t> fired(firedList.begin(), firedList.end());
    const int64_t minutes = entry.at("minutes").get<int64_t>();
    int64_t disagreements = 0;
    for (int64_t m = 0; m < minutes && disagreements < 5; ++m) {
      // Any second of the minute decides alike.
      const int64_t t = from + m * 60 + (m % 60);
      const bool want = fired.count(m) != 0;
      if (schedule.matches(t) != want) {
        ++disagreements;
        // On a disagreement matches() returned the opposite of the fixture, so !want is what our
        // code said.
        ADD_FAILURE() << "minute " << m << " after the window start: ours " << !want;
      }
    }
  }
}

// Each refused expression must return false and clear a valid flag that was set beforehand. The
// schedule left behind must then match nothing.
TEST(CronSchedule, RefusesWhatTheGrammarDoesNotHold) {
  const nlohmann::json table = cronTable();
  ASSERT_FALSE(table.at("invalid").empty());
  for (const auto& entry : table.at("invalid")) {
    const std::string expression = entry.get<std::string>();
    SCOPED_TRACE("\"" + expression + "\"");
    CronSchedule schedule;
    schedule.valid = true;  // a failed parse must clear it
    EXPECT_FALSE(parseCronExpression(schedule, expression));
    EXPECT_FALSE(schedule.valid);
    EXPECT_FALSE(schedule.matches(kMonday20240101));
  }
}

TEST(CronSchedule, FieldMasksAtTheBounds) {
  struct Case {
    const char* field;
    int lo, hi;
    uint64_t mask;
  };
  const Case cases[] = {
      {"*", 0, 59, (uint64_t{1} << 60) - 1},  // bits above 31 need 64-bit shifts
      {"59", 0, 59, uint64_t{1} << 59},
      {"32-59", 0, 59, ((uint64_t{1} << 60) - 1) & ~((uint64_t{1} << 32) - 1)},
      {"*/15", 0, 59, (1ULL << 0) | (1ULL << 15) | (1ULL << 30) | (1ULL << 45)},
      {"*/10", 1, 31, (1ULL << 1) | (1ULL << 11) | (1ULL << 21) | (1ULL << 31)},
      // A step as large as a number can be: the first value only, without overflowing.
      {"*/2147483647", 0, 59, 1},
      {"*/2147483647", 1, 31, 2},
      {"0000000000000000000000000000005", 0, 59, 1ULL << 5},
      {"2147483647", 0, 59, 0},
      {"0-2147483647", 0, 59, 0},
      {"2147483647-2147483647", 0, 59, 0},
      {"2147483648", 0, 59, 0},
      {"*/2147483648", 0, 59, 0},
      {"99999999999999999999999", 0, 59, 0},
      {"1-2147483648", 0, 59, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The expected mask is compared whole, so a stray bit outside [lo, hi] fails as well.
    EXPECT_EQ(parseCronField(c.field, c.lo, c.hi), c.mask);
  }
}

// Only plain ASCII digits that fit an int are accepted. Signs, spaces, trailing letters and the
// empty string fail.
TEST(CronSchedule, NumbersAreDigitsOnlyAndFitAnInt) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {"0", true, 0},           {"007", true, 7}, {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {"", false, 0},   {"-1", false, 0},
      {"+1", false, 0},         {" 1", false, 0}, {"1 ", false, 0},
      {"1a", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The -42 sentinel shows that a failed parse leaves out untouched and a good one overwrites
    // it.
    int out = -42;
    EXPECT_EQ(parseCronNumber(c.text, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : -42);
  }
}

// Every field bit is set but valid stays false, so the valid flag alone decides that nothing
// matches. A value-initialised schedule matches nothing as well.
TEST(CronSchedule, AZeroScheduleMatchesNothing) {
  CronSchedule schedule;
  schedule.minutes = ~uint64_t{0};
  schedule.hours = schedule.daysOfMonth = schedule.months = ~uint32_t{0};
  schedule.daysOfWeek = 0xff;
  EXPECT_FALSE(schedule.matches(kMonday20240101));  // not valid
  EXPECT_FALSE(CronSchedule{}.matches(kMonday20240101));
}

}  // namespace
