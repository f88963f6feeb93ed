// The byte budget that all log lines a remote party can cause at will share.
//
// The per-kind limit (rate_limiter.h) keeps each kind of line to one a second, but a peer can
// cause a dozen kinds at once and a line can be two kilobytes long, so the kinds together could
// still write several kilobytes a second to a router's flash. Every limited line of the process
// (the agent's logLimited and logDebugLimited, the CoAP layer's Coap_LogPeer and Coap_LogLimited)
// is therefore also charged, whole, to one token bucket: it fills at kBytesPerSecond up to
// kBurstBytes, and a line is written while the bucket holds a byte or more; the line then takes
// its full size, which may leave the bucket below zero. Charging a line that does not fit into
// debt, rather than waiting for room for it, keeps a long line from being starved by short ones.
//
// What that guarantees: over any stretch of W milliseconds, the limited lines of the process
// write at most kBurstBytes + kBytesPerSecond * W / 1000 + one line (the last one taken into
// debt), that is at most 2048 B/s over a long stretch and 3.1 kB/s over any 10 s with the
// process-wide figures. A line refused here counts as left out of its kind (RateLimiter::spend),
// so the next line of that kind still says how many there were.
//
// Thread-safe: mutex_ guards the balance; spend() takes it for the arithmetic only and is never
// called with another lock of the logger held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/thread_safety.h"

namespace logline {

class ByteBudget {
 public:
  // The process-wide figures: what all limited lines together may write.
  static constexpr int64_t kBytesPerSecond = 2048;
  static constexpr int64_t kBurstBytes = 8192;

  // A bucket that starts full. bytesPerSecond and burstBytes must be above 0.
  explicit ByteBudget(int64_t bytesPerSecond = kBytesPerSecond, int64_t burstBytes = kBurstBytes);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Whether a line of `bytes` bytes may be written at nowMs (a monotonic clock in milliseconds):
  // true while the bucket holds a byte or more, and the line is then charged whole. A clock that
  // goes back adds nothing.
  bool spend(size_t bytes, int64_t nowMs) EXCLUDES(mutex_);

  // Lines refused and bytes written since the budget was made (for tests and statistics).
  uint64_t refusedTotal() const EXCLUDES(mutex_);
  uint64_t spentTotal() const EXCLUDES(mutex_);

 private:
  void refill(int64_t nowMs) REQUIRES(mutex_);

  const int64_t ratePerSecond_;
  const int64_t burstMilli_;  // the bucket's size in thousandths of a byte

  mutable threading::Mutex mutex_;
  // In thousandths of a byte, so that a refill every millisecond loses nothing to rounding.
  int64_t balanceMilli_ GUARDED_BY(mutex_);
  int64_t lastMs_ GUARDED_BY(mutex_) = INT64_MIN;  // INT64_MIN: never refilled yet
  uint64_t refused_ GUARDED_BY(mutex_) = 0;
  uint64_t spent_ GUARDED_BY(mutex_) = 0;
};

// The budget that all limited lines of the process share. Never destroyed: the process ends (a stop
// signal, logFatal) while its threads may still log.
ByteBudget& sharedBudget();

}  // namespace logline
