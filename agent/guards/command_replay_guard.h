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
// then be replayed while its window lasts.
//
// The durable record. A command must never run twice, a restart or a power cut between its
// acceptance and its run included. So once the guard is opened on a record file (openRecord, at
// start, before any request arrives), an accepted request is made durable (makeDurable) before
// its command runs: the file is rewritten with every remembered request (uuid, sender key,
// digest, expiry) through writeFile, flushed with its directory. Only the live entries are
// written, so the file holds at most 2048 of them and usually a handful; a power cut leaves the
// old or the new file, never a torn one (a whole-file rewrite is cheap at that size, and it
// keeps the format a plain JSON object like the device's other files). Concurrent callers share
// one write: a rewrite that already holds a request answers its makeDurable at once. The reply
// of a request is not kept on disk: after a restart an identical repeat is Pending, i.e. refused.
// "/sign" does not wait for the record (signing the same data again changes nothing); its
// entries reach the file with the next rewrite.
//
//   <contract file>.commands.json   one compact JSON object, sorted keys:
//     "commands": [{"digest": 64 lower-case hex, "expiry": Unix seconds, "sender": the
//                   normalised key, "uuid": text}, ...] in insertion order,
//     "floor": Unix seconds (see below; 0 when there is none), "version": 1.
//
// A record that exists but cannot be read (no permission, not a regular file, larger than
// kMaxRecordBytes, not the JSON above, a floor or an expiry that is not a whole number from 0 to
// INT64_MAX, such as 9e18 or -1) may have held any request accepted before. It is never
// taken for empty: the guard then raises its floor to now + 30 s, the latest ts that any request
// accepted before this moment can carry (unless the clock was set back since), logs an ERROR naming
// the file and the reason, and writes a fresh record that keeps the floor. Every request whose ts
// is at or below the floor is refused as a replay, so for about 30 s after such a start fresh
// commands are refused too (the owner sends them again), and nothing accepted before can run again.
// A missing record is empty (the first start). The floor stays in the record until it is older than
// the age limit. A floor more than the age limit (300 s) ahead of the clock at start cannot have
// been set under this clock (a start with the clock far ahead, a hand-made file): kept, it would
// refuse every request, across restarts, until the clock caught up. It is treated as an
// unreadable record's: the floor becomes now + 30 s, with an ERROR naming the file and the
// stored floor; the record's entries are kept. The same rule holds while the agent runs: when the
// clock is set back so far that the floor is more than 300 s ahead of it, admit() holds the floor
// to now + 30 s and logs an ERROR naming the floor (limited to one a second); the next rewrite
// of the record keeps the new floor. The entries still refuse their requests: an entry lives until
// its expiry (ts + 300) by the clock, so a clock set back keeps it longer, never shorter. What the
// lowered floor gives up is the requests of a record that could not be read whose ts lies between
// the new floor and the old one: those could not be told apart from fresh ones anyway, and the
// alternative is refusing every command until the clock reaches the old floor.
//
// Thread safety: every operation may be called from any thread; of two copies of one request that
// arrive together exactly one is accepted. The table is guarded by mutex_, held for no I/O (the
// record is read and written, and lines are logged, outside it); the record's rewrites are
// serialised by recordMutex_, taken before mutex_ and held across the flushes, so makeDurable
// blocks until the disk has answered: never call it under the CoAP mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/thread_safety.h"

namespace application {

class CommandReplayGuard {
 public:
  static constexpr int64_t kMaxAgeSeconds = 300;
  static constexpr int64_t kMaxLeadSeconds = 30;
  static constexpr std::size_t kCapacity = 2048;
  static constexpr std::size_t kMaxUuidLength = 128;
  // All kept replies together. A "/cmd" reply can carry up to a mebibyte of output.
  static constexpr std::size_t kReplyBudgetBytes = 4 * 1024 * 1024;
  // The record file's name is the contract file's path followed by this.
  static constexpr const char* kRecordSuffix = ".commands.json";
  // A record larger than this is not one the guard wrote (2048 entries of the longest uuid, each
  // character escaped, stay under half of it).
  static constexpr uint64_t kMaxRecordBytes = 4 * 1024 * 1024;

  // What the request asked for: SHA-256 of its signed content, computed by the caller.
  using Digest = std::array<uint8_t, 32>;

  enum class Verdict {
    Accepted,  // new: recorded; the caller answers it and then calls storeReply
    Repeat,    // an identical repeat of an answered request: answer `reply`, run nothing
    Pending,   // an identical repeat whose reply is not kept (running, failed or evicted)
    Refused,   // stale, too far ahead, at or below the floor, uuid too long, or another
               // request under a known key
  };

  struct Admission {
    Verdict verdict = Verdict::Refused;
    std::string reply;    // Repeat only
    uint64_t serial = 0;  // Accepted only: what makeDurable waits for
  };

  CommandReplayGuard() = default;
  CommandReplayGuard(const CommandReplayGuard&) = delete;
  CommandReplayGuard& operator=(const CommandReplayGuard&) = delete;

  // The process-wide guard, created empty on first use.
  static CommandReplayGuard& instance();

  // Checks the request (uuid, sender key, its ts, the digest of its content) at `now` (Unix
  // seconds) and records it when it is new. Refusals record nothing and refresh no entry; their
  // reason is logged at DEBUG, but for a ts at or below the floor: WARN "CommandReplayGuard:
  // refused a request stamped <ts>: at or below the floor <floor> (...)", at most one a second
  // (logLimited). An entry counts up to and including its expiry second. A floor more than 300 s
  // ahead of `now` (the clock was set back) is first held to now + 30 s, with ERROR
  // "CommandReplayGuard: the floor <floor> is more than 300 s ahead of the clock (<now>), which
  // was set back: not credible; refusing requests stamped up to <now + 30> instead" (logLimited).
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

  // Takes in the record file at `path` ("" = none: nothing is kept on disk) at `now`, before any
  // request is admitted: its live entries are remembered (replies none), its floor kept, and the
  // record rewritten without the expired ones. An unreadable record raises the floor (above).
  // A failed write is logged as ERROR "CommandReplayGuard: cannot write <path>: <reason>" and
  // not thrown: makeDurable then fails, so no command runs until the record can be written.
  void openRecord(const std::string& path, int64_t now) EXCLUDES(recordMutex_, mutex_);

  // Returns once the request admitted with `serial` (Admission::serial) is on stable storage,
  // rewriting the record at `now` when no earlier rewrite holds it. Blocks for two flushes: never
  // call it under the CoAP mutex. Nothing to do without a record. Throws std::runtime_error
  // "CommandReplayGuard: cannot write <path>: <reason>"; the request stays remembered in memory
  // (so it stays refused), and its command must not run.
  void makeDurable(uint64_t serial, int64_t now) EXCLUDES(recordMutex_, mutex_);

  // Requests whose ts is at or below this are refused (INT64_MIN: none).
  int64_t floor() const EXCLUDES(mutex_);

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
  // Adds an entry at the end of the insertion order.
  void remember(std::string key, int64_t expiry, const Digest& digest) REQUIRES(mutex_);
  // The record with the live entries at `now`, and the newest serial it holds.
  nlohmann::json recordJson(int64_t now, uint64_t* newest) REQUIRES(mutex_);
  // Admits a request whose ts is within the window and above the floor (admit's last steps).
  Admission admitLocked(std::string key, int64_t ts, const Digest& digest, int64_t now)
      REQUIRES(mutex_);
  // What a record file holds: its floor (0: none) and its entries in the file's order.
  struct RecordContents {
    int64_t floor = 0;
    std::vector<Entry> entries;
  };
  // Reads and checks the record file, whole; takes no lock. Throws what names the fault.
  static RecordContents readRecord(const std::string& path);
  // Takes a record's floor and its entries still live at `now` into the table.
  void takeIn(RecordContents contents, int64_t now) REQUIRES(mutex_);
  // Writes the record; throws "CommandReplayGuard: cannot write <path>: <reason>".
  void writeRecord(int64_t now) REQUIRES(recordMutex_) EXCLUDES(mutex_);

  // Serialises the rewrites of the record; taken before mutex_, and held across the flushes.
  mutable threading::Mutex recordMutex_ ACQUIRED_BEFORE(mutex_);
  // The record file ("" = none). Set by openRecord before other threads use the guard.
  std::string recordPath_ GUARDED_BY(recordMutex_);
  // Every entry admitted with a serial up to this one is in the file on stable storage.
  uint64_t durableSerial_ GUARDED_BY(recordMutex_) = 0;

  mutable threading::Mutex mutex_;
  // Key -> its entry in order_; always the same keys as order_.
  std::unordered_map<std::string, Order::iterator> index_ GUARDED_BY(mutex_);
  // Entries in order of insertion.
  Order order_ GUARDED_BY(mutex_);
  // Sum of the sizes of the kept replies.
  std::size_t replyBytes_ GUARDED_BY(mutex_) = 0;
  // Serial of the last admitted request.
  uint64_t lastSerial_ GUARDED_BY(mutex_) = 0;
  // Requests with a ts at or below this are refused (a record that could not be read).
  int64_t floor_ GUARDED_BY(mutex_) = INT64_MIN;
};

}  // namespace application
