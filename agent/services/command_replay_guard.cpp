/*
 * Keeps the replay table as a list of entries in insertion order plus a hash index from key to
 * list position. Both change only under the mutex and, for removals, only through erase, so they
 * always hold the same keys. admit refuses out-of-window or oversized requests before locking,
 * prunes, then answers from an existing entry or appends a new one. storeReply later attaches the
 * reply, and the reply budget is kept by dropping older replies, never entries.
 */
#include "agent/services/command_replay_guard.h"

#include <utility>

#include "foundation/log.h"
#include "foundation/storage/device_state_json.h"

namespace application {

// A function-local static: built on the first call, with initialisation the language makes
// thread-safe.
CommandReplayGuard& CommandReplayGuard::instance() {
  static CommandReplayGuard guard;
  return guard;
}

// The NUL separator keeps uuid "ab" with sender "c" and uuid "a" with sender "bc" from sharing one
// key.
std::string CommandReplayGuard::keyOf(const std::string& uuid, const std::string& sender) {
  std::string key = uuid;
  key.push_back('\0');
  key += infrastructure::storage::normalizeKey(sender);
  return key;
}

CommandReplayGuard::Admission CommandReplayGuard::admit(const std::string& uuid,
                                                        const std::string& sender, int64_t ts,
                                                        const Digest& digest, int64_t now) {
  // The bounds are checked without arithmetic on ts, so no value of it can overflow here.
  if (ts < now - kMaxAgeSeconds) {
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "CommandReplayGuard: ts %lld too old (now=%lld, max_age=%lld)",
                 static_cast<long long>(ts), static_cast<long long>(now),
                 static_cast<long long>(kMaxAgeSeconds));
    }
    return {};
  }
  // Both limits are inclusive. Example at now 1000: ts 700 and ts 1030 pass, ts 699 and ts 1031
  // are refused.
  if (ts > now + kMaxLeadSeconds) {
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "CommandReplayGuard: ts %lld too far in future (now=%lld)",
                 static_cast<long long>(ts), static_cast<long long>(now));
    }
    return {};
  }
  // All three refusals happen before the lock is taken, so they never contend with other callers.
  if (uuid.size() > kMaxUuidLength) {
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "CommandReplayGuard: uuid too long (%zu characters)",
                 uuid.size());
    }
    return {};
  }

  std::string key = keyOf(uuid, sender);
  threading::MutexLock lock(mutex_);
  // Only the front is pruned on each call, which stops at the first live entry; a full sweep waits
  // for capacity.
  pruneExpired(now);
  const auto found = index_.find(key);
  if (found != index_.end()) {
    const Entry& entry = *found->second;
    // Same key and digest: the kept reply if answered, otherwise Pending. A different digest under
    // a known key is refused.
    if (entry.digest == digest) {
      if (entry.answered) return {Verdict::Repeat, entry.reply};
      return {Verdict::Pending, {}};
    }
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "CommandReplayGuard: replay detected uuid=%s sender=%.16s...",
                 uuid.c_str(), sender.c_str());
    }
    return {};
  }
  if (index_.size() >= kCapacity) {
    // Expiries are not in insertion order (ts may lie anywhere in its window), so expired
    // entries can hide behind live ones; they go before any live entry is given up.
    pruneAllExpired(now);
  }
  while (index_.size() >= kCapacity) evictOldest();
  // Expiry ts + 300 keeps the entry exactly while its ts would still pass the age check. Example:
  // ts 1000 gives expiry 1300, kept at now 1300 and pruned at 1301.
  order_.push_back(Entry{std::move(key), ts + kMaxAgeSeconds, digest, {}, false});
  // The index holds the list iterator; list iterators stay valid while other entries are inserted
  // or erased.
  index_.emplace(order_.back().key, std::prev(order_.end()));
  return {Verdict::Accepted, {}};
}

bool CommandReplayGuard::checkAndRecord(const std::string& uuid, const std::string& sender,
                                        int64_t ts, int64_t now) {
  // A content no request can have: a repeat is never "identical".
  Digest none{};
  // checkAndRecord stores this digest too, so a second call for the same request finds a match and
  // gets Pending, which still returns false.
  none.fill(0xFF);
  const Admission admission = admit(uuid, sender, ts, none, now);
  return admission.verdict == Verdict::Accepted;
}

void CommandReplayGuard::storeReply(const std::string& uuid, const std::string& sender,
                                    const Digest& digest, std::string reply) {
  // Checked before locking: a reply larger than the whole budget could never fit, even after
  // dropping every other reply.
  if (reply.size() > kReplyBudgetBytes) return;
  const std::string key = keyOf(uuid, sender);
  threading::MutexLock lock(mutex_);
  const auto found = index_.find(key);
  // Only the matching, still-unanswered entry takes a reply, so a late or second reply never
  // replaces the first.
  if (found == index_.end() || found->second->digest != digest || found->second->answered) return;
  // Room is made before the bytes are added; this entry is not yet answered, so makeRoomForReply
  // skips it.
  makeRoomForReply(reply.size());
  Entry& entry = *found->second;
  replyBytes_ += reply.size();
  entry.reply = std::move(reply);
  entry.answered = true;
}

std::size_t CommandReplayGuard::size() const {
  threading::MutexLock lock(mutex_);
  return index_.size();
}

std::size_t CommandReplayGuard::replyBytes() const {
  threading::MutexLock lock(mutex_);
  return replyBytes_;
}

// The key is removed from index_ before the list node that owns it is destroyed, and replyBytes_
// drops by the reply's size.
void CommandReplayGuard::erase(Order::iterator it) {
  replyBytes_ -= it->reply.size();
  index_.erase(it->key);
  order_.erase(it);
}

void CommandReplayGuard::pruneExpired(int64_t now) {
  while (!order_.empty() && order_.front().expiry < now) erase(order_.begin());
}

void CommandReplayGuard::pruneAllExpired(int64_t now) {
  for (auto it = order_.begin(); it != order_.end();) {
    // Taken before erase, which invalidates `it`.
    const auto next = std::next(it);
    if (it->expiry < now) erase(it);
    it = next;
  }
}

// The front is the earliest inserted entry, even when later entries expire sooner.
void CommandReplayGuard::evictOldest() { erase(order_.begin()); }

// Walks oldest first and stops once the reply fits. Example: 4 MiB budget, answered entries of 2
// MiB then 1.5 MiB, 1 MiB incoming: only the first loses its reply (1.5 + 1 fits).
void CommandReplayGuard::makeRoomForReply(std::size_t incoming) {
  for (auto it = order_.begin(); it != order_.end() && replyBytes_ + incoming > kReplyBudgetBytes;
       ++it) {
    if (!it->answered) continue;
    // The entry stays: its request is still refused, only no longer answered again.
    replyBytes_ -= it->reply.size();
    // Swapping with an empty string frees the storage, which clear() may keep.
    std::string().swap(it->reply);
    it->answered = false;
  }
}

}  // namespace application
