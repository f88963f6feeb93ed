// How often the layer does something for one source address and for all of them together: a
// bucket per address in a table of bounded size, and an overall bucket (SecSourceLimit,
// coap_security.h). Its two users are the clear 4.01 replies and the hellos that cost a key
// exchange. Beside the keys at the bottom of the layer: it calls nothing of the layer's.
#include <new>

#include "coap/security/coap_security.h"

SecSourceLimit::SecSourceLimit(const SecKeyHash& hash, const SecLimitRule& rule)
    : rule_(rule), entries_(rule.addresses, hash, SecKeyEqual{}) {}

SecSourceLimit::~SecSourceLimit() {
  for (auto& entry : entries_) delete entry.second;
}

void SecSourceLimit::refill(Bucket* b, int64_t nowMs, uint32_t perSecond, uint32_t burst) {
  if (nowMs <= b->lastMs) return;  // a clock that goes back (or stands) adds nothing
  const int64_t full = static_cast<int64_t>(burst) * 1000;
  const int64_t elapsed = nowMs - b->lastMs;
  // Thousandths of an action: perSecond a second is that many a millisecond. A long pause fills
  // the bucket whatever its length, without overflowing the product.
  const int64_t added = elapsed >= full ? full : elapsed * perSecond;
  b->tokensMilli = b->tokensMilli + added > full ? full : b->tokensMilli + added;
  b->lastMs = nowMs;
}

SecLimitVerdict SecSourceLimit::leftOut(SecLimitVerdict why) {
  ++dropped_;
  return why;
}

void SecSourceLimit::unlink(Entry* e) {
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

void SecSourceLimit::toNewest(Entry* e) {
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

// The table is full: the least recently used address makes way only once its bucket is full again;
// until then every address in the table has been limited lately, and a new one is left out.
bool SecSourceLimit::makeWay(int64_t nowMs) {
  Entry* oldest = lruHead_;
  refill(&oldest->bucket, nowMs, rule_.perSecond, rule_.burst);
  if (oldest->bucket.tokensMilli < static_cast<int64_t>(rule_.burst) * 1000) return false;
  unlink(oldest);
  entries_.erase(oldest->key);
  delete oldest;
  return true;
}

SecLimitVerdict SecSourceLimit::admit(const SecAddressKey& address, int64_t nowMs) {
  Entry* e = nullptr;
  auto found = entries_.find(address);
  if (found != entries_.end()) {
    e = found->second;
    refill(&e->bucket, nowMs, rule_.perSecond, rule_.burst);
  } else {
    if (entries_.size() >= rule_.addresses && !makeWay(nowMs)) {
      return leftOut(SecLimitVerdict::kTableFull);
    }
    const int64_t full = static_cast<int64_t>(rule_.burst) * 1000;
    e = new (std::nothrow) Entry{address, Bucket{nowMs, full}, nullptr, nullptr};
    if (e == nullptr) return leftOut(SecLimitVerdict::kTableFull);
    try {
      entries_.emplace(address, e);
    } catch (const std::bad_alloc&) {
      delete e;
      return leftOut(SecLimitVerdict::kTableFull);
    }
  }
  toNewest(e);
  if (e->bucket.tokensMilli < 1000) return leftOut(SecLimitVerdict::kOverRate);
  if (rule_.overallPerSecond != 0) {
    if (!overallStarted_) {
      overall_ = Bucket{nowMs, static_cast<int64_t>(rule_.overallBurst) * 1000};
      overallStarted_ = true;
    }
    refill(&overall_, nowMs, rule_.overallPerSecond, rule_.overallBurst);
    if (overall_.tokensMilli < 1000) return leftOut(SecLimitVerdict::kOverOverall);
    overall_.tokensMilli -= 1000;
  }
  e->bucket.tokensMilli -= 1000;
  return SecLimitVerdict::kAdmitted;
}
