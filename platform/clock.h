// Clocks of the operating system.
//
// Times that are exchanged or stored are Unix seconds of the real-time (system) clock; waits and
// deadlines use the monotonic clock, which never jumps when the system time is set.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// The real-time clock in nanoseconds since the Unix epoch (1970-01-01T00:00:00Z).
int64_t realtimeNanoseconds();

// The monotonic clock in nanoseconds since an unspecified start (usually the boot).
int64_t monotonicNanoseconds();

// Reads `clock` (CLOCK_REALTIME or CLOCK_MONOTONIC) into *out, as clock_gettime does: 0, or -1
// with errno set (an unknown clock).
inline int readClock(clockid_t clock, timespec* out) { return clock_gettime(clock, out); }

// Converts Unix seconds to broken-down UTC time in *out. *out is zeroed first, so a conversion
// that fails (a value outside the range of the C library) leaves it all zero. Returns false then.
// Thread-safe (no shared static buffer).
bool utcTime(int64_t unixSeconds, std::tm* out);

}  // namespace platform
