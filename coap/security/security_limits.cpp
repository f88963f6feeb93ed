// How often the layer answers a source address with a clear 4.01: a bucket of replies per address,
// in a table of bounded size (SecRefusalLimit, coap_security.h). Beside the keys at the bottom of
// the layer: it calls nothing of the layer's.
#include <new>

#include "coap/security/coap_security.h"

namespace {

constexpr int64_t kBurstMilli = static_cast<int64_t>(SEC_REFUSAL_BURST) * 1000;

}  // namespace

SecRefusalLimit::SecRefusalLimit(const SecKeyHash& hash)
    : entries_(SEC_REFUSAL_ADDRESSES, hash, SecKeyEqual{}) {}

SecRefusalLimit::~SecRefusalLimit() {
  for (auto& entry : entries_) delete entry.second;
}

void SecRefusalLimit::refill(Entry* e, int64_t nowMs) const {
  if (nowMs <= e->lastMs) return;  // a clock that goes back (or stands) adds nothing
  const int64_t elapsed = nowMs - e->lastMs;
  // Thousandths of a reply: SEC_REFUSALS_PER_SECOND a second is that many a millisecond. A long
  // pause fills the bucket whatever its length, without overflowing the product.
  const int64_t added = elapsed >= kBurstMilli ? kBurstMilli : elapsed * SEC_REFUSALS_PER_SECOND;
  e->tokensMilli = e->tokensMilli + added > kBurstMilli ? kBurstMilli : e->tokensMilli + added;
  e->lastMs = nowMs;
}

void SecRefusalLimit::unlink(Entry* e) {
  if (e->older != nullptr) {
    e->older->newer = e->newer;
  } else {
    lruHead_ = e->newer;
  }
  if (e->newer != nullptr) {
    e->newer->older = e->older;
  } else {
    lruTail_ = e->older;
  }
  e->newer = e->older = nullptr;
}

void SecRefusalLimit::toNewest(Entry* e) {
  if (lruTail_ == e) return;
  if (e->older != nullptr || e->newer != nullptr || lruHead_ == e) unlink(e);
  e->older = lruTail_;
  e->newer = nullptr;
  if (lruTail_ != nullptr) {
    lruTail_->newer = e;
  } else {
    lruHead_ = e;
  }
  lruTail_ = e;
}

bool SecRefusalLimit::admit(const SecAddressKey& address, int64_t nowMs) {
  Entry* e = nullptr;
  auto found = entries_.find(address);
  if (found != entries_.end()) {
    e = found->second;
    refill(e, nowMs);
  } else {
    if (entries_.size() >= SEC_REFUSAL_ADDRESSES) {
      // Full: the least recently used address makes way only once its bucket is full again;
      // until then every address in the table has been refused lately, and a new one is not
      // answered.
      Entry* oldest = lruHead_;
      refill(oldest, nowMs);
      if (oldest->tokensMilli < kBurstMilli) {
        ++dropped_;
        return false;
      }
      unlink(oldest);
      entries_.erase(oldest->key);
      delete oldest;
    }
    e = new (std::nothrow) Entry{address, nowMs, kBurstMilli, nullptr, nullptr};
    if (e == nullptr) {
      ++dropped_;
      return false;
    }
    try {
      entries_.emplace(address, e);
    } catch (const std::bad_alloc&) {
      delete e;
      ++dropped_;
      return false;
    }
  }
  toNewest(e);
  if (e->tokensMilli < 1000) {
    ++dropped_;
    return false;
  }
  e->tokensMilli -= 1000;
  return true;
}
