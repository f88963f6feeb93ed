#include "platform/clock.h"

#include <cstring>
#include <ctime>

namespace platform {

namespace {

int64_t nanoseconds(clockid_t id) {
  timespec ts{};
  // clock_gettime cannot fail for these two clocks with a valid pointer.
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int64_t realtimeNanoseconds() { return nanoseconds(CLOCK_REALTIME); }

int64_t monotonicNanoseconds() { return nanoseconds(CLOCK_MONOTONIC); }

bool utcTime(int64_t unixSeconds, std::tm* out) {
  std::memset(out, 0, sizeof *out);
  const auto t = static_cast<time_t>(unixSeconds);
  std::tm result{};
  if (gmtime_r(&t, &result) == nullptr) return false;
  *out = result;
  return true;
}

}  // namespace platform
