// The process-wide filter against replayed and stale requests of "/cmd" and "/sign", and the
// keeper of their replies.
//
// A request is known by its uuid and its sender's key. It is refused when its timestamp is more
// than 300 s old or more than 30 s ahead of the device's clock, or when the same uuid and key
// were accepted within that window. "/cmd" and "/sign" share the one key space, so a "/sign"
// with the uuid and key of an earlier "/cmd" is a replay too.
//
// A lost reply must not cost the owner the output of a command that already ran. So an entry
// also holds the digest of what its request asked for (the caller's digest of the signed
// content) and, once the request has been answered, the reply that went out (storeReply). An
// identical repeat (same uuid, key and digest) is then answered with that same reply and runs
// nothing; a repeat whose reply is not there (still running, or it failed) stays refused, and so
// does any other request under a known uuid and key. A reply is kept for the entry's lifetime,
// as long as all kept replies together stay within kReplyBudgetBytes: beyond it the oldest
// entries lose their replies first (the entries themselves stay).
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
// Thread safety: every operation may be called from any thread; the table is guarded by the
// guard's own mutex, which is a leaf: it is never held while another lock is taken. Of two
// copies of one request that arrive together exactly one is accepted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "foundation/thread_safety.h"

namespace application {

class CommandReplayGuard {
 public:
  static constexpr int64_t kMaxAgeSeconds = 300;
  static constexpr int64_t kMaxLeadSeconds = 30;
  static constexpr std::size_t kCapacity = 2048;
  static constexpr std::size_t kMaxUuidLength = 128;
  // All kept replies together. A "/cmd" reply can carry up to a mebibyte of output.
  static constexpr std::size_t kReplyBudgetBytes = 4 * 1024 * 1024;

  // What the request asked for: SHA-256 of its signed content, computed by the caller.
  using Digest = std::array<uint8_t, 32>;

  enum class Verdict {
    Accepted,  // new: recorded; the caller answers it and then calls storeReply
    Repeat,    // an identical repeat of an answered request: answer `reply`, run nothing
    Pending,   // an identical repeat whose reply is not kept (running, failed or evicted)
    Refused,   // stale, too far ahead, uuid too long, or another request under a known key
  };

  struct Admission {
    Verdict verdict = Verdict::Refused;
    std::string reply;  // Repeat only
  };

  CommandReplayGuard() = default;
  CommandReplayGuard(const CommandReplayGuard&) = delete;
  CommandReplayGuard& operator=(const CommandReplayGuard&) = delete;

  // The process-wide guard, created empty on first use.
  static CommandReplayGuard& instance();

  // Checks the request (uuid, sender key, its ts, the digest of its content) at `now` (Unix
  // seconds) and records it when it is new. Refusals record nothing and refresh no entry; their
  // reason is logged at DEBUG. An entry counts up to and including its expiry second.
  Admission admit(const std::string& uuid, const std::string& sender, int64_t ts,
                  const Digest& digest, int64_t now) EXCLUDES(mutex_);

  // admit() for a request whose content is not compared: true only for Accepted.
  bool checkAndRecord(const std::string& uuid, const std::string& sender, int64_t ts, int64_t now)
      EXCLUDES(mutex_);

  // Keeps `reply` as the answer to the accepted request (uuid, sender, digest). Nothing happens
  // when the entry is gone meanwhile (expired or evicted), holds another digest, or the reply
  // alone is larger than the budget.
  void storeReply(const std::string& uuid, const std::string& sender, const Digest& digest,
                  std::string reply) EXCLUDES(mutex_);

  // Requests remembered now, and the bytes of the replies kept.
  std::size_t size() const EXCLUDES(mutex_);
  std::size_t replyBytes() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string key;
    int64_t expiry = 0;
    Digest digest{};
    std::string reply;
    bool answered = false;
  };
  using Order = std::list<Entry>;

  static std::string keyOf(const std::string& uuid, const std::string& sender);
  // Drops entries from the front of the insertion list while their expiry is earlier than now.
  void pruneExpired(int64_t now) REQUIRES(mutex_);
  // Drops every expired entry wherever it stands in the list.
  void pruneAllExpired(int64_t now) REQUIRES(mutex_);
  // Drops the earliest inserted entry.
  void evictOldest() REQUIRES(mutex_);
  void erase(Order::iterator it) REQUIRES(mutex_);
  // Forgets the replies of the oldest entries until `incoming` more bytes fit the budget.
  void makeRoomForReply(std::size_t incoming) REQUIRES(mutex_);

  mutable threading::Mutex mutex_;
  // Key -> its entry in order_; always the same keys as order_.
  std::unordered_map<std::string, Order::iterator> index_ GUARDED_BY(mutex_);
  // Entries in order of insertion.
  Order order_ GUARDED_BY(mutex_);
  // Sum of the sizes of the kept replies.
  std::size_t replyBytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace application
