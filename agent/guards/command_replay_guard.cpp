#include "agent/guards/command_replay_guard.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/node/node_text.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/device_state_json.h"
#include "platform/path_probe.h"

namespace application {

namespace {

constexpr int kRecordVersion = 1;

// The record's text as the guard wrote it, or nothing the guard would take in.
nlohmann::json readRecordJson(const std::string& path) {
  const platform::PathProbe probe = platform::probePath(path);
  switch (probe.kind) {
    case platform::PathKind::Missing:
      return nlohmann::json::object();
    case platform::PathKind::Other:
      throw std::runtime_error("not a regular file");
    case platform::PathKind::Unknown:
      throw std::runtime_error(std::string("cannot look at it: ") + std::strerror(probe.error));
    case platform::PathKind::RegularFile:
      break;
  }
  if (probe.size > CommandReplayGuard::kMaxRecordBytes) {
    throw std::runtime_error("larger than " + std::to_string(CommandReplayGuard::kMaxRecordBytes) +
                             " bytes");
  }
  // Nothing of the file's bytes goes into the fault, which is logged: the path may lead anywhere.
  nlohmann::json record = parseJsonWithoutEcho(readFile(path));
  if (!record.is_object()) throw std::runtime_error("not a JSON object");
  const auto version = record.find("version");
  if (version == record.end() || !version->is_number_integer() ||
      version->get<int64_t>() != kRecordVersion)
    throw std::runtime_error("unknown version");
  return record;
}

// The member `name` of `object` as a whole number from 0 to INT64_MAX; throws naming it
// otherwise. The guard writes only such numbers: one the JSON reader took as a fraction or with an
// exponent (9e18, 1e30) was not written here, and converting it could overflow.
int64_t countMember(const nlohmann::json& object, const char* name) {
  const nlohmann::json& value = object.at(name);
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (std::in_range<int64_t>(n)) return static_cast<int64_t>(n);
  } else if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= 0) return n;
  }
  throw std::runtime_error(std::string("\"") + name +
                           "\" is not a whole number from 0 to 9223372036854775807");
}

}  // namespace

CommandReplayGuard& CommandReplayGuard::instance() {
  static CommandReplayGuard guard;
  return guard;
}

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
  if (ts < shiftSaturating(now, -kMaxAgeSeconds)) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug, "CommandReplayGuard: ts %lld too old (now=%lld, max_age=%lld)",
                 static_cast<long long>(ts), static_cast<long long>(now),
                 static_cast<long long>(kMaxAgeSeconds));
    }
    return {};
  }
  if (ts > shiftSaturating(now, kMaxLeadSeconds)) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug, "CommandReplayGuard: ts %lld too far in future (now=%lld)",
                 static_cast<long long>(ts), static_cast<long long>(now));
    }
    return {};
  }
  if (uuid.size() > kMaxUuidLength) {
    if (debugEnabled) {
      logLimited(LogLevel::Debug, "CommandReplayGuard: uuid too long (%zu characters)",
                 uuid.size());
    }
    return {};
  }

  std::string key = keyOf(uuid, sender);
  Admission admission;
  bool atFloor = false;
  int64_t floor = INT64_MIN;
  int64_t incredibleFloor = INT64_MIN;
  {
    threading::MutexLock lock(mutex_);
    // The clock was set back under a running agent: the floor from start is now as far ahead as
    // one read from a record at start can be, and is held to now + 30 s the same way. What ran
    // before stays refused by its entry, whose expiry the clock has yet to reach.
    if (floor_ > shiftSaturating(now, kMaxAgeSeconds)) {
      incredibleFloor = floor_;
      floor_ = shiftSaturating(now, kMaxLeadSeconds);
    }
    if (ts <= floor_) {
      atFloor = true;
      floor = floor_;
    } else {
      admission = admitLocked(std::move(key), ts, digest, now);
    }
  }
  // Logged out of the table's lock, which is held for no I/O.
  if (incredibleFloor != INT64_MIN) {
    // Limited: a clock that keeps jumping back and forth must not fill the log.
    logLimited(LogLevel::Error,
               "CommandReplayGuard: the floor %lld is more than %lld s ahead of the clock (%lld), "
               "which was set back: not credible; refusing requests stamped up to %lld instead",
               static_cast<long long>(incredibleFloor), static_cast<long long>(kMaxAgeSeconds),
               static_cast<long long>(now),
               static_cast<long long>(shiftSaturating(now, kMaxLeadSeconds)));
  }
  if (atFloor) {
    // At WARN: a fresh command refused here looks to its owner like a replay, and only the log
    // tells why. Limited, since whoever sends the requests decides how many there are.
    logLimited(LogLevel::Warn,
               "CommandReplayGuard: refused a request stamped %lld: at or below the floor %lld "
               "(set at start for a command record that could not be read or trusted)",
               static_cast<long long>(ts), static_cast<long long>(floor));
  } else if (admission.verdict == Verdict::Refused && debugEnabled) {
    logLimited(LogLevel::Debug, "CommandReplayGuard: replay detected uuid=%s sender=%s",
               application::escapeForLog(uuid).c_str(),
               application::escapeForLog(sender, 19).c_str());
  }
  return admission;
}

CommandReplayGuard::Admission CommandReplayGuard::admitLocked(std::string key, int64_t ts,
                                                              const Digest& digest, int64_t now) {
  pruneExpired(now);
  const auto found = index_.find(key);
  if (found != index_.end()) {
    const Entry& entry = *found->second;
    if (entry.digest == digest) {
      if (entry.answered) return {Verdict::Repeat, entry.reply};
      return {Verdict::Pending, {}};
    }
    return {};  // another request under a known key
  }
  if (index_.size() >= kCapacity) {
    // Expiries are not in insertion order (ts may lie anywhere in its window), so expired
    // entries can hide behind live ones; they go before any live entry is given up.
    pruneAllExpired(now);
  }
  while (index_.size() >= kCapacity) evictOldest();
  const uint64_t serial = ++lastSerial_;
  remember(std::move(key), shiftSaturating(ts, kMaxAgeSeconds), digest);
  return {Verdict::Accepted, {}, serial};
}

void CommandReplayGuard::remember(std::string key, int64_t expiry, const Digest& digest) {
  order_.push_back(Entry{std::move(key), expiry, digest, {}, false});
  index_.emplace(order_.back().key, std::prev(order_.end()));
}

bool CommandReplayGuard::checkAndRecord(const std::string& uuid, const std::string& sender,
                                        int64_t ts, int64_t now) {
  // A content no request can have: a repeat is never "identical".
  Digest none{};
  none.fill(0xFF);
  const Admission admission = admit(uuid, sender, ts, none, now);
  return admission.verdict == Verdict::Accepted;
}

void CommandReplayGuard::storeReply(const std::string& uuid, const std::string& sender,
                                    const Digest& digest, std::string reply) {
  if (reply.size() > kReplyBudgetBytes) return;
  const std::string key = keyOf(uuid, sender);
  threading::MutexLock lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end() || found->second->digest != digest || found->second->answered) return;
  makeRoomForReply(reply.size());
  Entry& entry = *found->second;
  replyBytes_ += reply.size();
  entry.reply = std::move(reply);
  entry.answered = true;
}

void CommandReplayGuard::openRecord(const std::string& path, int64_t now) {
  threading::MutexLock recordLock(recordMutex_);
  recordPath_ = path;
  if (path.empty()) return;
  // Read before the table's lock is taken, which is held for no I/O. Nothing else uses the guard
  // yet, and the record's own lock is held.
  RecordContents contents;
  std::string fault;
  try {
    contents = readRecord(path);
  } catch (const std::exception& e) {
    fault = e.what();
  }
  // A floor beyond the age limit from now was set under a clock that was wrong then (or written
  // by someone else): kept, it would refuse every command, across restarts, until the clock
  // caught up with it. Whatever it stood for is treated as an unreadable record's.
  const int64_t storedFloor = contents.floor;
  const bool incredible = fault.empty() && storedFloor > shiftSaturating(now, kMaxAgeSeconds);
  if (incredible) contents.floor = 0;
  int64_t floor = INT64_MIN;
  {
    threading::MutexLock lock(mutex_);
    if (fault.empty()) takeIn(std::move(contents), now);
    // Whatever an unreadable record held was accepted with a ts of at most now + the lead:
    // refusing every ts up to there refuses each of them, and nothing newer.
    if (!fault.empty() || incredible)
      floor_ = std::max(floor_, shiftSaturating(now, kMaxLeadSeconds));
    floor = floor_;
  }
  if (!fault.empty()) {
    logMessage(LogLevel::Error,
               "CommandReplayGuard: cannot read %s: %s; refusing requests stamped up to %lld",
               path.c_str(), escapeForLog(fault).c_str(), static_cast<long long>(floor));
  } else if (incredible) {
    logMessage(LogLevel::Error,
               "CommandReplayGuard: %s holds the floor %lld, more than %lld s ahead of the clock "
               "(%lld): not credible; refusing requests stamped up to %lld instead",
               path.c_str(), static_cast<long long>(storedFloor),
               static_cast<long long>(kMaxAgeSeconds), static_cast<long long>(now),
               static_cast<long long>(floor));
  }
  try {
    writeRecord(now);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "%s", e.what());
  }
}

CommandReplayGuard::RecordContents CommandReplayGuard::readRecord(const std::string& path) {
  const nlohmann::json record = readRecordJson(path);
  RecordContents contents;
  if (record.empty()) return contents;  // no record yet
  // Taken in whole or not at all: a record that is only partly good is not a record.
  // Thrown texts (ours, nlohmann's, hex_decode_fixed's) name the fault; openRecord adds the file.
  contents.floor = countMember(record, "floor");
  const nlohmann::json& commands = record.at("commands");
  if (!commands.is_array()) throw std::runtime_error("\"commands\" is not an array");
  if (commands.size() > kCapacity) throw std::runtime_error("more than the capacity of entries");
  for (const nlohmann::json& c : commands) {
    Entry entry;
    entry.key = keyOf(c.at("uuid").get<std::string>(), c.at("sender").get<std::string>());
    entry.expiry = countMember(c, "expiry");
    try {
      entry.digest = hex_decode_fixed(c.at("digest").get<std::string>());
    } catch (const std::invalid_argument&) {
      // hex_decode's own text quotes the character it refused.
      throw std::runtime_error("a \"digest\" that is not 64 hexadecimal digits");
    }
    contents.entries.push_back(std::move(entry));
  }
  return contents;
}

void CommandReplayGuard::takeIn(RecordContents contents, int64_t now) {
  if (contents.floor > 0) floor_ = std::max(floor_, contents.floor);  // 0: none
  for (Entry& entry : contents.entries) {
    if (entry.expiry < now || index_.count(entry.key) != 0) continue;
    while (index_.size() >= kCapacity) evictOldest();
    remember(std::move(entry.key), entry.expiry, entry.digest);
  }
}

nlohmann::json CommandReplayGuard::recordJson(int64_t now, uint64_t* newest) {
  pruneAllExpired(now);
  nlohmann::json commands = nlohmann::json::array();
  for (const Entry& entry : order_) {
    // A uuid may hold NUL bytes; a sender key cannot (it verified a signature as 32 bytes of hex).
    const std::size_t split = entry.key.rfind('\0');
    commands.push_back({{"uuid", entry.key.substr(0, split)},
                        {"sender", entry.key.substr(split + 1)},
                        {"expiry", entry.expiry},
                        {"digest", hex_encode(entry.digest.data(), entry.digest.size())}});
  }
  // A floor that refuses nothing any more (every ts at or below it is too old) is written as 0.
  const int64_t floor = floor_ < shiftSaturating(now, -kMaxAgeSeconds) ? 0 : floor_;
  *newest = lastSerial_;
  return nlohmann::json{{"version", kRecordVersion}, {"floor", floor}, {"commands", commands}};
}

void CommandReplayGuard::writeRecord(int64_t now) {
  uint64_t newest = 0;
  nlohmann::json record;
  {
    threading::MutexLock lock(mutex_);
    record = recordJson(now, &newest);
  }
  // Written out of the table's lock: admissions under the CoAP mutex wait for no serialiser.
  const std::string text = record.dump();
  try {
    writeFile(recordPath_, text, 0600, WriteSync::Durable);
  } catch (const std::exception& e) {
    throw std::runtime_error("CommandReplayGuard: cannot write " + recordPath_ + ": " + e.what());
  }
  durableSerial_ = std::max(durableSerial_, newest);
}

void CommandReplayGuard::makeDurable(uint64_t serial, int64_t now) {
  threading::MutexLock recordLock(recordMutex_);
  if (recordPath_.empty() || serial <= durableSerial_) return;
  writeRecord(now);
}

int64_t CommandReplayGuard::floor() const {
  threading::MutexLock lock(mutex_);
  return floor_;
}

std::size_t CommandReplayGuard::size() const {
  threading::MutexLock lock(mutex_);
  return index_.size();
}

std::size_t CommandReplayGuard::replyBytes() const {
  threading::MutexLock lock(mutex_);
  return replyBytes_;
}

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
    const auto next = std::next(it);
    if (it->expiry < now) erase(it);
    it = next;
  }
}

void CommandReplayGuard::evictOldest() { erase(order_.begin()); }

void CommandReplayGuard::makeRoomForReply(std::size_t incoming) {
  for (auto it = order_.begin(); it != order_.end() && replyBytes_ + incoming > kReplyBudgetBytes;
       ++it) {
    if (!it->answered) continue;
    // The entry stays: its request is still refused, only no longer answered again.
    replyBytes_ -= it->reply.size();
    std::string().swap(it->reply);
    it->answered = false;
  }
}

}  // namespace application
