// Time values of the CoAP layer: a Timespec for points in time and durations, arithmetic that
// saturates instead of wrapping, and the monotonic clock that every deadline of the layer is
// measured against.
//
// Plain functions on caller-owned values; no lock, no state. Only those that speak of "now" read
// a clock.
#pragma once

#include <cstdint>

// A point in time or a duration. Every operation that produces one keeps nanoseconds in
// 0..999999999 by carrying whole seconds into or out of `seconds`, so negative values have
// negative seconds and non-negative nanoseconds ({-1, 999000000} is -1 ms). Arithmetic and the
// conversions to counts saturate at the int64 limits instead of wrapping, so a deadline set with
// Timespec_SetMax stays in the future.
struct Timespec {
  int64_t seconds;
  int32_t nanoseconds;
};

// ts = the monotonic clock (deadlines of the layer use this one). Answers clock_gettime's result
// (0, or -1 with errno); ts is zeroed on failure.
int Timespec_NowMonotonic(Timespec* ts);
// ts = the real-time clock. Same result convention.
int Timespec_NowRealtime(Timespec* ts);
// ts = monotonic now + ms; answers as Timespec_NowMonotonic.
int Timespec_DeadlineMs(Timespec* ts, int64_t ms);
// Milliseconds from monotonic now until *ts; 0 or negative once *ts has passed.
int64_t Timespec_MsUntil(const Timespec* ts);

// Arithmetic. Counts may be negative; the result is normalised.
void Timespec_AddSeconds(Timespec* ts, int64_t s);
void Timespec_SubSeconds(Timespec* ts, int64_t s);
void Timespec_AddMs(Timespec* ts, int64_t ms);
void Timespec_SubMs(Timespec* ts, int64_t ms);
void Timespec_AddUs(Timespec* ts, int64_t us);
void Timespec_SubUs(Timespec* ts, int64_t us);
void Timespec_AddNs(Timespec* ts, int64_t ns);
void Timespec_SubNs(Timespec* ts, int64_t ns);
void Timespec_Add(Timespec* ts, const Timespec* other);
void Timespec_Sub(Timespec* ts, const Timespec* other);

// Conversions from and to plain counts (ToMs etc. truncate the sub-unit part of nanoseconds).
void Timespec_FromSeconds(Timespec* ts, int64_t s);
void Timespec_FromMs(Timespec* ts, int64_t ms);
void Timespec_FromUs(Timespec* ts, int64_t us);
void Timespec_FromNs(Timespec* ts, int64_t ns);
int64_t Timespec_ToSeconds(const Timespec* ts);
int64_t Timespec_ToMs(const Timespec* ts);
int64_t Timespec_ToUs(const Timespec* ts);
int64_t Timespec_ToNs(const Timespec* ts);

// Ordering: seconds (signed) first, then nanoseconds.
bool Timespec_Equal(const Timespec* a, const Timespec* b);
bool Timespec_Less(const Timespec* a, const Timespec* b);
bool Timespec_LessEqual(const Timespec* a, const Timespec* b);
bool Timespec_Greater(const Timespec* a, const Timespec* b);
bool Timespec_GreaterEqual(const Timespec* a, const Timespec* b);

bool Timespec_IsZero(const Timespec* ts);
void Timespec_SetZero(Timespec* ts);
// The latest representable point: {INT64_MAX, 999999999}.
void Timespec_SetMax(Timespec* ts);

// The monotonic clock as plain numbers; 0 when the clock cannot be read.
int64_t Clock_NowMs();
int64_t Clock_NowUs();
// The low 32 bits of the monotonic clock's seconds.
int32_t Clock_NowSeconds();
