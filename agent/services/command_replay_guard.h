// The process-wide filter against replayed and stale requests of "/cmd" and "/sign".
//
// A request is known by its uuid and its sender's key. It is refused when its timestamp is more
// than 300 s old or more than 30 s ahead of the device's clock, or when the same uuid and key
// were accepted within that window. "/cmd" and "/sign" share the one key space, so a "/sign"
// with the uuid and key of an earlier "/cmd" is a replay too.
//
// The key is the uuid, one NUL byte and the sender's key in its canonical form (normalizeKey:
// trimmed, lower-case, no "0x"), so the same key written in another hex case is the same sender.
// A uuid longer than 128 characters is refused outright: it could only serve to bloat the table.
//
// An accepted request is remembered until its timestamp would be refused as too old (expiry =
// ts + 300). At most 2048 requests are remembered: at capacity the guard first drops every
// expired entry, and only when it is still full evicts the earliest inserted one, which could
// then be replayed while its window lasts. Nothing is saved: a restart forgets every request,
// and the age limit still refuses old ones.
//
// Thread safety: checkAndRecord may be called from any thread; the table is guarded by the
// guard's own mutex, which is never held together with the device-state lock. Of two copies of
// one request that arrive together exactly one is accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace application {

class CommandReplayGuard {
 public:
  static constexpr int64_t kMaxAgeSeconds = 300;
  static constexpr int64_t kMaxLeadSeconds = 30;
  static constexpr std::size_t kCapacity = 2048;
  static constexpr std::size_t kMaxUuidLength = 128;

  CommandReplayGuard() = default;
  CommandReplayGuard(const CommandReplayGuard&) = delete;
  CommandReplayGuard& operator=(const CommandReplayGuard&) = delete;

  // The process-wide guard, created empty on first use.
  static CommandReplayGuard& instance();

  // Checks the request (uuid, sender key, its ts) at `now` (Unix seconds) and records it when it
  // is accepted. False refuses it without recording anything or refreshing an existing entry:
  // ts older than now - 300 or later than now + 30, a uuid longer than 128 characters, or the
  // same uuid and normalised key accepted before and not yet expired (an entry counts up to and
  // including its expiry second). The reason is logged at DEBUG.
  bool checkAndRecord(const std::string& uuid, const std::string& sender, int64_t ts, int64_t now);

  // Requests remembered now.
  std::size_t size() const;

 private:
  // Drops entries from the front of the insertion list while their expiry is earlier than now.
  // mutex_ held.
  void pruneExpired(int64_t now);
  // Drops every expired entry wherever it stands in the list. mutex_ held.
  void pruneAllExpired(int64_t now);
  // Drops the earliest inserted entry. mutex_ held.
  void evictOldest();

  mutable std::mutex mutex_;
  // Key -> iterator into order_. Guarded by mutex_; always holds the same keys as order_.
  std::unordered_map<std::string, std::list<std::pair<std::string, int64_t>>::iterator> index_;
  // (key, expiry) in order of insertion. Guarded by mutex_.
  std::list<std::pair<std::string, int64_t>> order_;
};

}  // namespace application
