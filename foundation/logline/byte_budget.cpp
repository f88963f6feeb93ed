#include "foundation/logline/byte_budget.h"

#include <algorithm>

namespace logline {

ByteBudget::ByteBudget(int64_t bytesPerSecond, int64_t burstBytes)
    : ratePerSecond_(std::max<int64_t>(bytesPerSecond, 1)),
      burstMilli_(std::max<int64_t>(burstBytes, 1) * 1000),
      balanceMilli_(burstMilli_) {}

void ByteBudget::refill(int64_t nowMs) {
  if (lastMs_ == INT64_MIN || nowMs <= lastMs_) {
    // The first call, or a clock that went back or stood still: nothing to add.
    if (lastMs_ == INT64_MIN) lastMs_ = nowMs;
    return;
  }
  // Capped before the product, so that a long silence cannot overflow it: past the time the
  // bucket takes to fill from its balance, more adds nothing.
  const int64_t fillMs = (burstMilli_ - balanceMilli_) / ratePerSecond_ + 1;
  const int64_t elapsed = std::min(nowMs - lastMs_, fillMs);
  balanceMilli_ = std::min(balanceMilli_ + elapsed * ratePerSecond_, burstMilli_);
  lastMs_ = nowMs;
}

bool ByteBudget::spend(size_t bytes, int64_t nowMs) {
  threading::MutexLock lock(mutex_);
  refill(nowMs);
  if (balanceMilli_ < 1000) {  // less than a whole byte
    ++refused_;
    return false;
  }
  // A line is at most a few kilobytes (log_line.h); the cap only keeps the product in range.
  const auto charged = static_cast<int64_t>(std::min<size_t>(bytes, size_t{1} << 32));
  balanceMilli_ -= charged * 1000;
  spent_ += static_cast<uint64_t>(charged);
  return true;
}

uint64_t ByteBudget::refusedTotal() const {
  threading::MutexLock lock(mutex_);
  return refused_;
}

uint64_t ByteBudget::spentTotal() const {
  threading::MutexLock lock(mutex_);
  return spent_;
}

ByteBudget& sharedBudget() {
  static ByteBudget* const budget = new ByteBudget;
  return *budget;
}

}  // namespace logline
