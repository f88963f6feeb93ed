#include "agent/services/command_replay_guard.h"

#include "foundation/log.h"
#include "foundation/storage/device_state_json.h"

namespace application {

CommandReplayGuard& CommandReplayGuard::instance() {
  static CommandReplayGuard guard;
  return guard;
}

bool CommandReplayGuard::checkAndRecord(const std::string& uuid, const std::string& sender,
                                        int64_t ts, int64_t now) {
  // The bounds are checked without arithmetic on ts, so no value of it can overflow here.
  if (ts < now - kMaxAgeSeconds) {
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "CommandReplayGuard: ts %lld too old (now=%lld, max_age=%lld)",
                 static_cast<long long>(ts), static_cast<long long>(now),
                 static_cast<long long>(kMaxAgeSeconds));
    }
    return false;
  }
  if (ts > now + kMaxLeadSeconds) {
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "CommandReplayGuard: ts %lld too far in future (now=%lld)",
                 static_cast<long long>(ts), static_cast<long long>(now));
    }
    return false;
  }
  if (uuid.size() > kMaxUuidLength) {
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "CommandReplayGuard: uuid too long (%zu characters)",
                 uuid.size());
    }
    return false;
  }

  std::string key = uuid;
  key.push_back('\0');
  key += infrastructure::storage::normalizeKey(sender);
  const int64_t expiry = ts + kMaxAgeSeconds;

  std::lock_guard<std::mutex> lock(mutex_);
  pruneExpired(now);
  if (index_.count(key) != 0) {
    if (debugEnabled) {
      logMessage(LogLevel::Debug, "CommandReplayGuard: replay detected uuid=%s sender=%.16s...",
                 uuid.c_str(), sender.c_str());
    }
    return false;
  }
  if (index_.size() >= kCapacity) {
    // Expiries are not in insertion order (ts may lie anywhere in its window), so expired
    // entries can hide behind live ones; they go before any live entry is given up.
    pruneAllExpired(now);
  }
  while (index_.size() >= kCapacity) evictOldest();
  order_.emplace_back(std::move(key), expiry);
  index_.emplace(order_.back().first, std::prev(order_.end()));
  return true;
}

std::size_t CommandReplayGuard::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_.size();
}

void CommandReplayGuard::pruneExpired(int64_t now) {
  while (!order_.empty() && order_.front().second < now) {
    index_.erase(order_.front().first);
    order_.pop_front();
  }
}

void CommandReplayGuard::pruneAllExpired(int64_t now) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->second < now) {
      index_.erase(it->first);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

void CommandReplayGuard::evictOldest() {
  index_.erase(order_.front().first);
  order_.pop_front();
}

}  // namespace application
