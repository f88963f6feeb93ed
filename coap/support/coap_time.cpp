// Time values of the CoAP layer: saturating Timespec arithmetic and the monotonic clock that its
// deadlines are measured against.
#include "coap/support/coap_time.h"

#include <cstdint>
#include <ctime>
#include <limits>

#include "platform/clock.h"

namespace {

// normalise keeps every nanosecond part it writes within [0, kNsPerSecond).
constexpr int64_t kNsPerSecond = 1000000000;

// Seconds arithmetic saturates: Timespec_SetMax is the layer's "never", and adding to it or
// measuring the time until it must not overflow into the past.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  // Overflow needs operands of one sign, so b's sign tells whether the sum ran past the top or the
  // bottom.
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // Differing signs saturate to the minimum and equal signs to the maximum. For example,
  // satMul(INT64_MAX, 1000) gives INT64_MAX.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// seconds * unitsPerSecond + nanoseconds / nsPerUnit, saturated.
int64_t toUnits(int64_t seconds, int64_t nanoseconds, int64_t unitsPerSecond, int64_t nsPerUnit) {
  // The nanosecond part is truncated toward zero. For example, {2, 999999999} in milliseconds
  // gives 2000 + 999 = 2999.
  return satAdd(satMul(seconds, unitsPerSecond), nanoseconds / nsPerUnit);
}

// Negating INT64_MIN is undefined; no realistic count gets there, but a hostile one must not
// turn into UB, so saturate.
int64_t negate(int64_t v) {
  return v == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -v;
}

// Carry whole seconds out of an unbounded nanosecond count. A loop would do for the small
// excursions the add functions produce, but Timespec_Add of two normalised values and the
// From* conversions can carry more, so divide instead.
void normalise(Timespec* ts, int64_t nanoseconds) {
  // C++ % keeps the dividend's sign, so a negative remainder borrows one second. For example, -1
  // ns gives carry -1 and rest 999999999.
  int64_t carry = nanoseconds / kNsPerSecond;
  int64_t rest = nanoseconds % kNsPerSecond;
  if (rest < 0) {
    rest += kNsPerSecond;
    carry -= 1;
  }
  ts->seconds = satAdd(ts->seconds, carry);
  ts->nanoseconds = static_cast<int32_t>(rest);
}

void addSplit(Timespec* ts, int64_t count, int64_t perSecond, int64_t nsPerUnit) {
  // Whole seconds go straight to the seconds field and only the remainder is scaled to
  // nanoseconds. That remainder stays below one second, so the sum with an existing part stays
  // under 2e9 and cannot overflow. For example, AddMs 2500 adds 2 seconds plus 500000000 ns.
  ts->seconds = satAdd(ts->seconds, count / perSecond);
  normalise(ts, static_cast<int64_t>(ts->nanoseconds) + (count % perSecond) * nsPerUnit);
}

int readClock(clockid_t clock, Timespec* ts) {
  timespec now{};
  int rc = platform::readClock(clock, &now);
  // On a failed clock read the value is zeroed rather than left unset, and the platform's code is
  // passed on.
  if (rc != 0) {
    ts->seconds = 0;
    ts->nanoseconds = 0;
    return rc;
  }
  ts->seconds = static_cast<int64_t>(now.tv_sec);
  ts->nanoseconds = static_cast<int32_t>(now.tv_nsec);
  return 0;
}

}  // namespace

int Timespec_NowMonotonic(Timespec* ts) { return readClock(CLOCK_MONOTONIC, ts); }
int Timespec_NowRealtime(Timespec* ts) { return readClock(CLOCK_REALTIME, ts); }

int Timespec_DeadlineMs(Timespec* ts, int64_t ms) {
  // A failed clock read still adds ms to the zeroed value; only rc reports the failure.
  int rc = Timespec_NowMonotonic(ts);
  Timespec_AddMs(ts, ms);
  return rc;
}

int64_t Timespec_MsUntil(const Timespec* ts) {
  Timespec now;
  Timespec_NowMonotonic(&now);
  // The result is negative once the deadline has passed. For example, ts {10, 0} and now {9,
  // 500000000} give 1000 - 500 = 500 ms.
  return toUnits(satAdd(ts->seconds, negate(now.seconds)),
                 static_cast<int64_t>(ts->nanoseconds) - now.nanoseconds, 1000, 1000000);
}

void Timespec_AddSeconds(Timespec* ts, int64_t s) { ts->seconds = satAdd(ts->seconds, s); }
// Through negate, SubSeconds(INT64_MIN) adds INT64_MAX instead of overflowing.
void Timespec_SubSeconds(Timespec* ts, int64_t s) { ts->seconds = satAdd(ts->seconds, negate(s)); }
void Timespec_AddMs(Timespec* ts, int64_t ms) { addSplit(ts, ms, 1000, 1000000); }
void Timespec_SubMs(Timespec* ts, int64_t ms) { addSplit(ts, negate(ms), 1000, 1000000); }
void Timespec_AddUs(Timespec* ts, int64_t us) { addSplit(ts, us, 1000000, 1000); }
void Timespec_SubUs(Timespec* ts, int64_t us) { addSplit(ts, negate(us), 1000000, 1000); }
void Timespec_AddNs(Timespec* ts, int64_t ns) { addSplit(ts, ns, kNsPerSecond, 1); }
void Timespec_SubNs(Timespec* ts, int64_t ns) { addSplit(ts, negate(ns), kNsPerSecond, 1); }

void Timespec_Add(Timespec* ts, const Timespec* other) {
  ts->seconds = satAdd(ts->seconds, other->seconds);
  // Two normalised parts sum below 2e9, so at most one second carries.
  normalise(ts, static_cast<int64_t>(ts->nanoseconds) + other->nanoseconds);
}

void Timespec_Sub(Timespec* ts, const Timespec* other) {
  ts->seconds = satAdd(ts->seconds, negate(other->seconds));
  // The difference of two normalised parts lies above -1e9, so at most one second is borrowed.
  normalise(ts, static_cast<int64_t>(ts->nanoseconds) - other->nanoseconds);
}

void Timespec_FromSeconds(Timespec* ts, int64_t s) {
  ts->seconds = s;
  ts->nanoseconds = 0;
}
void Timespec_FromMs(Timespec* ts, int64_t ms) {
  // Starting from zero reuses addSplit's normalising. For example, FromMs(-1) gives {-1,
  // 999000000}.
  Timespec_SetZero(ts);
  Timespec_AddMs(ts, ms);
}
void Timespec_FromUs(Timespec* ts, int64_t us) {
  Timespec_SetZero(ts);
  Timespec_AddUs(ts, us);
}
void Timespec_FromNs(Timespec* ts, int64_t ns) {
  Timespec_SetZero(ts);
  Timespec_AddNs(ts, ns);
}

int64_t Timespec_ToSeconds(const Timespec* ts) { return ts->seconds; }
int64_t Timespec_ToMs(const Timespec* ts) {
  // A negative time rounds toward zero in milliseconds. For example, {-1, 999000000} gives -1000 +
  // 999 = -1.
  return toUnits(ts->seconds, ts->nanoseconds, 1000, 1000000);
}
int64_t Timespec_ToUs(const Timespec* ts) {
  return toUnits(ts->seconds, ts->nanoseconds, 1000000, 1000);
}
int64_t Timespec_ToNs(const Timespec* ts) {
  return toUnits(ts->seconds, ts->nanoseconds, kNsPerSecond, 1);
}

bool Timespec_Equal(const Timespec* a, const Timespec* b) {
  return a->seconds == b->seconds && a->nanoseconds == b->nanoseconds;
}
// Ordering by seconds first is correct only for normalised values.
bool Timespec_Less(const Timespec* a, const Timespec* b) {
  return a->seconds < b->seconds || (a->seconds == b->seconds && a->nanoseconds < b->nanoseconds);
}
// The other comparisons are all derived from Timespec_Less with swapped or negated arguments.
bool Timespec_LessEqual(const Timespec* a, const Timespec* b) { return !Timespec_Less(b, a); }
bool Timespec_Greater(const Timespec* a, const Timespec* b) { return Timespec_Less(b, a); }
bool Timespec_GreaterEqual(const Timespec* a, const Timespec* b) { return !Timespec_Less(a, b); }

bool Timespec_IsZero(const Timespec* ts) { return ts->seconds == 0 && ts->nanoseconds == 0; }
void Timespec_SetZero(Timespec* ts) {
  ts->seconds = 0;
  ts->nanoseconds = 0;
}
void Timespec_SetMax(Timespec* ts) {
  // Seconds arithmetic saturates, so adding to this value leaves it at the maximum instead of
  // wrapping into the past.
  ts->seconds = std::numeric_limits<int64_t>::max();
  ts->nanoseconds = 999999999;
}

int64_t Clock_NowMs() {
  Timespec now;
  // A failed clock read answers 0, which looks the same as a zero reading.
  return Timespec_NowMonotonic(&now) == 0 ? Timespec_ToMs(&now) : 0;
}
int64_t Clock_NowUs() {
  Timespec now;
  return Timespec_NowMonotonic(&now) == 0 ? Timespec_ToUs(&now) : 0;
}
int32_t Clock_NowSeconds() {
  Timespec now;
  if (Timespec_NowMonotonic(&now) != 0) return 0;
  // Only the low 32 bits of the seconds are kept, so this value wraps instead of saturating.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now.seconds)));
}
