/*
 * Turns a five-field cron expression into one bit mask per field and tests a Unix time against
 * those masks. parseCronExpression splits the text on white space and hands each word, with its
 * bounds, to parseCronField. parseCronField splits the word on commas and ORs the masks that
 * itemMask builds for each item, through stepMask, rangeMask or a single bit, all reading numbers
 * with parseCronNumber. A zero mask at any level means invalid and ends the parse. matches
 * converts the time to UTC calendar fields and checks one bit in each stored mask.
 */
#include "agent/loops/cron_schedule.h"

#include <cstddef>
#include <ctime>
#include <limits>

#include "platform/clock.h"

namespace {

// Bits lo..hi. Shifts stay in 64 bits: a minute mask reaches bit 59.
uint64_t bitRange(int lo, int hi) {
  uint64_t mask = 0;
  for (int v = lo; v <= hi; ++v) mask |= uint64_t{1} << v;
  return mask;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// "*/n": lo, lo + n, lo + 2n, ... up to hi. The step is compared with what is left of the range
// before it is added, so a step near INT_MAX cannot overflow.
uint64_t stepMask(const std::string& stepText, int lo, int hi) {
  int step = 0;
  if (!parseCronNumber(stepText, step) || step < 1) return 0;
  uint64_t mask = 0;
  for (int v = lo;; v += step) {
    mask |= uint64_t{1} << v;
    if (step > hi - v) break;
  }
  return mask;
}

uint64_t rangeMask(const std::string& item, size_t dash, int lo, int hi) {
  int a = 0;
  int b = 0;
  if (!parseCronNumber(item.substr(0, dash), a) || !parseCronNumber(item.substr(dash + 1), b)) {
    return 0;
  }
  if (a < lo || b > hi || a > b) return 0;
  return bitRange(a, b);
}

uint64_t itemMask(const std::string& item, int lo, int hi) {
  if (item.size() > 2 && item.compare(0, 2, "*/") == 0) return stepMask(item.substr(2), lo, hi);
  if (item == "*") return bitRange(lo, hi);
  // Only the first dash splits the item. In "1-2-3", b's text is "2-3", which fails to parse. In
  // "-5", a's text is empty, which fails too.
  const size_t dash = item.find('-');
  if (dash != std::string::npos) return rangeMask(item, dash, lo, hi);
  int n = 0;
  if (!parseCronNumber(item, n) || n < lo || n > hi) return 0;
  return uint64_t{1} << n;
}

}  // namespace

bool parseCronNumber(const std::string& text, int& out) {
  if (text.empty()) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checked after every digit, so a long run of digits never overflows the accumulator.
    if (value > std::numeric_limits<int>::max()) return false;
  }
  out = static_cast<int>(value);
  return true;
}

uint64_t parseCronField(const std::string& field, int lo, int hi) {
  // An hi above 63 would shift past the 64-bit mask.
  if (field.empty() || lo < 0 || hi > 63 || lo > hi) return 0;
  uint64_t mask = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = field.find(',', start);
    const std::string item =
        field.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // An empty item (",,", or a comma at either end) invalidates the whole field.
    const uint64_t m = item.empty() ? 0 : itemMask(item, lo, hi);
    if (m == 0) return 0;
    mask |= m;
    if (comma == std::string::npos) return mask;
    start = comma + 1;
  }
}

bool parseCronExpression(CronSchedule& out, const std::string& text) {
  out.valid = false;
  std::string words[5];
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    // A sixth word fails at once, before the rest of the text is scanned.
    if (count == 5) return false;
    words[count++] = text.substr(start, i - start);
  }
  if (count != 5) return false;
  const uint64_t minutes = parseCronField(words[0], 0, 59);
  const uint64_t hours = parseCronField(words[1], 0, 23);
  const uint64_t days = parseCronField(words[2], 1, 31);
  const uint64_t months = parseCronField(words[3], 1, 12);
  const uint64_t weekdays = parseCronField(words[4], 0, 6);
  if (minutes == 0 || hours == 0 || days == 0 || months == 0 || weekdays == 0) return false;
  out.minutes = minutes;
  // These casts lose nothing: the bounds keep hours within bit 23, days and months within bit 31,
  // and weekdays within bit 6.
  out.hours = static_cast<uint32_t>(hours);
  out.daysOfMonth = static_cast<uint32_t>(days);
  out.months = static_cast<uint32_t>(months);
  out.daysOfWeek = static_cast<uint8_t>(weekdays);
  out.valid = true;
  return true;
}

bool CronSchedule::matches(int64_t time) const {
  if (!valid) return false;
  std::tm t{};
  // A time the platform cannot convert matches nothing.
  if (!platform::utcTime(time, &t)) return false;
  const auto has = [](uint64_t mask, int bit) {
    // The bounds check keeps the shift count inside 0..63, where shifting a 64-bit value is
    // defined.
    return bit >= 0 && bit < 64 && ((mask >> bit) & 1U) != 0;
  };
  // tm_mon counts from 0, so 1 is added to meet the 1-12 month mask. tm_wday already counts from
  // Sunday as 0.
  return has(minutes, t.tm_min) && has(hours, t.tm_hour) && has(daysOfMonth, t.tm_mday) &&
         has(months, t.tm_mon + 1) && has(daysOfWeek, t.tm_wday);
}
