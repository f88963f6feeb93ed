// Rate-limited log lines: for what a remote party decides the rate of.
//
// A peer chooses how often it sends a malformed handshake, a block outside its transfer, a relay
// item or a refused request, so a line for each one would let it fill the device's log (and its
// flash) and spend CPU on standard error. Each kind of line (a short text chosen by the code,
// never by the peer) gets at most one line per second. The lines left out in between are counted,
// and the next line of that kind says how many there were, ending in " (12 more left out)"
// (logline::leftOutSuffix).
//
// Each kind limited apart, a peer could still set a dozen kinds going at once; so a limiter may
// also charge every line it lets through to a byte budget (byte_budget.h), and the process-wide
// limiters all charge the one logline::sharedBudget(). Writing a limited line takes two steps:
// admit() before the line is formatted (a line left out costs a count and no more), then
// spend() with the formatted line's size; only when both say yes is the line written.
//
// One limiter serves every thread: its record has a mutex of its own (mutex_, which guards
// slots_) and admit() never blocks for longer than it takes to count a line. Each writer keeps
// its own: the CoAP layer's Coap_LogPeer / Coap_LogLimited (coap/endpoint/coap_peerlog.h) and the
// agent's logLimited (foundation/log.h). Tests make their own to drive the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/logline/byte_budget.h"
#include "platform/thread_safety.h"

namespace logline {

class RateLimiter {
 public:
  // At most one line of a kind per this many milliseconds.
  static constexpr int64_t kIntervalMs = 1000;
  // Kinds tracked at once. Kinds are texts of the code, so a few dozen are in use; a kind beyond
  // these shares the last slot (and its limit) rather than being written unlimited.
  static constexpr size_t kKinds = 64;
  // Bytes of a kind that tell it apart; a longer kind is compared on these only. The kind is
  // copied, so it may live in the caller's buffer (an error record's tag).
  static constexpr size_t kKindBytes = 63;

  // A limiter of kinds alone, or one whose lines are also charged to `budget`, which must stay
  // alive while the limiter is in use (the shared budget is never destroyed).
  explicit RateLimiter(ByteBudget* budget = nullptr) : budget_(budget) {}
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether a line of `kind` may be written at nowMs (a monotonic clock in milliseconds). When
  // it may, *leftOut (may be NULL) receives the number of lines of that kind left out since the
  // last one written, and the count starts again; when it may not, the line is counted as left
  // out.
  bool admit(std::string_view kind, int64_t nowMs, uint64_t* leftOut) EXCLUDES(mutex_);

  // For a line of `kind` that admit() let through at nowMs, with the `leftOut` it received: whether
  // the byte budget has room for its `bytes` (the whole line as written). When it has not, the
  // line must not be written: it counts as left out of its kind, and so do the lines it would have
  // reported, so that the next line of the kind says how many there were in all. Always true
  // without a budget.
  bool spend(std::string_view kind, int64_t nowMs, size_t bytes, uint64_t leftOut) EXCLUDES(mutex_);

  // Lines of `kind` left out since the limiter was made (for tests and statistics).
  uint64_t leftOutTotal(std::string_view kind) const EXCLUDES(mutex_);

 private:
  struct Slot {
    char kind[kKindBytes];
    size_t kindLength;
    bool used;
    int64_t lastLineMs;     // when the last line of this kind was written
    uint64_t leftOut;       // lines left out since then
    uint64_t totalLeftOut;  // lines left out since the limiter was made
  };

  // The slot of kind, taking a free one the first time; the last slot when all are taken.
  Slot* slotOf(std::string_view kind) REQUIRES(mutex_);
  const Slot* findSlot(std::string_view kind) const REQUIRES(mutex_);

  ByteBudget* const budget_;  // may be NULL; has its own mutex, never taken under mutex_

  mutable threading::Mutex mutex_;
  Slot slots_[kKinds] GUARDED_BY(mutex_) = {};
};

}  // namespace logline
