// The collector's schedule: a five-field cron expression read into bit masks.
//
// The contract carries the expression as text (the device state's cronSchedule). The grammar is
// deliberately small, and everything outside it is refused rather than guessed at:
//   - exactly five fields separated by white space (blanks, tabs, line breaks; runs count as
//     one): minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of week 0-6 (Sunday 0);
//   - a field is a comma-separated list of items, none of them empty;
//   - an item is "*" (the whole range), "*/n" with n >= 1 (the lower bound and every n-th value
//     after it), "a-b" with lo <= a <= b <= hi, or a single value within the bounds;
//   - a number is ASCII digits only (leading zeros allowed), at most 2147483647.
// Names of months and days, "?", "L", "W", "#", a step after a range or a value, and 7 for
// Sunday are refused. A field whose mask comes out empty is invalid, and so is the expression.
//
// Matching is in UTC and needs all five fields to match: a restricted day of month AND a
// restricted day of week (classic cron accepts either one when both are restricted).
//
// Nothing here throws; a number too large to read is an invalid field.
#pragma once

#include <cstdint>
#include <string>

struct CronSchedule {
  uint64_t minutes = 0;      // bit m: minute m (0-59)
  uint32_t hours = 0;        // bit h: hour h (0-23)
  uint32_t daysOfMonth = 0;  // bit d: day of month d (1-31)
  uint32_t months = 0;       // bit m: month m (1-12, January = 1)
  uint8_t daysOfWeek = 0;    // bit w: day of week w (0-6, Sunday = 0)
  bool valid = false;        // the masks come from a successfully parsed expression

  // True when the UTC minute holding the Unix time `time` (seconds) matches every field. An
  // invalid schedule (among them a zero-initialised one) matches nothing.
  bool matches(int64_t time) const;
};

// Parses `text` into `out`. Clears out.valid first; on success stores the five masks, sets valid
// and returns true. On failure returns false and leaves out.valid false.
bool parseCronExpression(CronSchedule& out, const std::string& text);

// The mask of one field with the bounds lo..hi (0 <= lo <= hi <= 63): bit v set for every value v
// the field names. 0 when the field is invalid.
uint64_t parseCronField(const std::string& field, int lo, int hi);

// Reads a non-empty run of ASCII digits as a decimal int. False (out untouched) for an empty text,
// any other character, or a value above 2147483647.
bool parseCronNumber(const std::string& text, int& out);
