/*
 * Counts log lines per kind in a fixed table of 64 slots under mutex_, and can also charge each
 * admitted line to a shared byte budget. A line goes through admit() before it is formatted and
 * spend() after; a refusal at either step adds to the kind's left-out counts. Slots fill in order
 * and are never freed, so the first unused slot ends a search. Once every slot is taken, new kinds
 * all share the last one.
 */
#include "foundation/logline/rate_limiter.h"

#include <cstring>

namespace logline {

namespace {

std::string_view cut(std::string_view kind) { return kind.substr(0, RateLimiter::kKindBytes); }

}  // namespace

const RateLimiter::Slot* RateLimiter::findSlot(std::string_view kind) const {
  kind = cut(kind);
  for (const Slot& s : slots_) {
    if (s.used && std::string_view(s.kind, s.kindLength) == kind) return &s;
  }
  return nullptr;
}

RateLimiter::Slot* RateLimiter::slotOf(std::string_view kind) {
  kind = cut(kind);
  for (Slot& s : slots_) {
    // A free slot means the kind was not found before it, because no used slot follows a free one.
    if (!s.used) {
      std::memcpy(s.kind, kind.data(), kind.size());
      s.kindLength = kind.size();
      s.used = true;
      s.lastLineMs = INT64_MIN;
      return &s;
    }
    if (std::string_view(s.kind, s.kindLength) == kind) return &s;
  }
  // The last slot keeps the name it was first given, so findSlot still returns null for an
  // overflowing kind and leftOutTotal reports 0 for it.
  return &slots_[kKinds - 1];
}

bool RateLimiter::admit(std::string_view kind, int64_t nowMs, uint64_t* leftOut) {
  threading::MutexLock lock(mutex_);
  Slot* s = slotOf(kind);
  // INT64_MIN marks "never written"; the subtraction below must not overflow for it.
  if (s->lastLineMs != INT64_MIN && nowMs - s->lastLineMs < kIntervalMs) {
    ++s->leftOut;
    ++s->totalLeftOut;
    return false;
  }
  if (leftOut != nullptr) *leftOut = s->leftOut;
  s->leftOut = 0;
  s->lastLineMs = nowMs;
  return true;
}

bool RateLimiter::spend(std::string_view kind, int64_t nowMs, size_t bytes, uint64_t leftOut) {
  // The budget is asked before mutex_ is taken, so the two locks are never held together.
  if (budget_ == nullptr || budget_->spend(bytes, nowMs)) return true;
  threading::MutexLock lock(mutex_);
  Slot* s = slotOf(kind);
  // admit() reset the count after handing it out, so it is put back along with this line: if admit
  // reported 3, the next line of the kind reports at least 4.
  s->leftOut += leftOut + 1;
  ++s->totalLeftOut;
  return false;
}

uint64_t RateLimiter::leftOutTotal(std::string_view kind) const {
  threading::MutexLock lock(mutex_);
  const Slot* s = findSlot(kind);
  return s == nullptr ? 0 : s->totalLeftOut;
}

}  // namespace logline
