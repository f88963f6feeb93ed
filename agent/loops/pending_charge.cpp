/*
 * Keeps the pending Charge record and its nudge mark on disk and in memory. readContent probes and
 * parses the file, and contentOf checks how its members fit together. loadContent turns an
 * unreadable or future-dated file into a bounded record plus a flag to write it back. open
 * installs the result and resets the seqno bookkeeping. Every change bumps serial_ through
 * markChanged, and commitHeld writes pendingChargeText only when serial_ differs from written_.
 */
#include "agent/loops/pending_charge.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "agent/node/node_text.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"
#include "platform/path_probe.h"

namespace application {

namespace {

constexpr int kRecordVersion = 1;

// The margin the charge loop gives its own Charges, and other signed messages: the block that
// takes a message may be stamped as late as its validUntil, and the device's clock may run ahead
// of the chain's.
constexpr int64_t kSignedMessageMarginSeconds = 60;

// Why a file cannot be taken as a record. Its text is ours, never the file's bytes: the path may
// lead to any file.
class Unreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads an optional integer member: an absent member gives nullopt, and one of the wrong kind
// throws Unreadable. For a signed T, an unsigned JSON number is accepted only up to INT64_MAX, so
// 9223372036854775808 is rejected instead of wrapping. For uint64_t, a negative number fails
// is_number_unsigned.
template <typename T>
std::optional<T> member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  bool fits = std::is_unsigned_v<T> ? it->is_number_unsigned() : it->is_number_integer();
  if (fits && !std::is_unsigned_v<T> && it->is_number_unsigned()) {
    fits = it->template get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  }
  if (!fits) throw Unreadable(std::string("\"") + name + "\" is not a whole number in range");
  return it->template get<T>();
}

// What a file holds: the pending Charge (if any) and the nudge mark (if any).
struct FileContent {
  std::optional<PendingChargeRecord> record;
  std::optional<NudgeMark> mark;
};

// The mark needs both members or neither. A half-present mark throws, so the file is taken as
// unreadable instead of losing the mark quietly.
std::optional<NudgeMark> markOf(const nlohmann::json& json) {
  const auto stamp = member<int64_t>(json, "markStamp");
  const auto paidUntil = member<int64_t>(json, "markPaidUntil");
  if (stamp.has_value() != paidUntil.has_value()) {
    throw Unreadable("\"markStamp\" and \"markPaidUntil\" come together");
  }
  if (!stamp) return std::nullopt;
  return NudgeMark{*stamp, *paidUntil};
}

// A file without validUntil may hold only a contract and a mark, which means no Charge. Otherwise
// the member pairings are enforced, and any violation throws Unreadable so that loadContent holds
// nudges instead of trusting partial data.
FileContent contentOf(const nlohmann::json& json) {
  if (!json.is_object()) throw Unreadable("not a JSON object");
  const auto version = member<int64_t>(json, "version");
  if (!version || *version != kRecordVersion) throw Unreadable("unknown version");
  FileContent content;
  content.mark = markOf(json);
  const auto validUntil = member<int64_t>(json, "validUntil");
  PendingChargeRecord record;
  record.seqno = member<uint64_t>(json, "seqno");
  record.paidUntil = member<int64_t>(json, "paidUntil");
  record.before = member<int64_t>(json, "before");
  record.nudged = member<int64_t>(json, "nudged");
  record.nudgedStamp = member<int64_t>(json, "nudgedStamp");
  record.landedAt = member<int64_t>(json, "landedAt");
  if (const auto refused = json.find("refused"); refused != json.end()) {
    if (!refused->is_boolean()) throw Unreadable("\"refused\" is not true or false");
    record.refused = refused->get<bool>();
  }
  const auto contract = json.find("contract");
  if (contract != json.end()) {
    if (!contract->is_string()) throw Unreadable("\"contract\" is not a text");
    record.contract = contract->get<std::string>();
  }
  if (!validUntil) {
    if (record.seqno || record.paidUntil || record.before || record.nudged || record.nudgedStamp ||
        record.landedAt || record.refused) {
      throw Unreadable("a Charge without \"validUntil\"");
    }
    return content;
  }
  if (record.paidUntil.has_value() != record.before.has_value()) {
    throw Unreadable("\"paidUntil\" and \"before\" come together");
  }
  if (record.nudgedStamp && !record.nudged) throw Unreadable("\"nudgedStamp\" without \"nudged\"");
  if ((record.refused || record.landedAt) && (!record.seqno || !record.paidUntil)) {
    throw Unreadable("a settled Charge without \"seqno\" and \"paidUntil\"");
  }
  if (record.refused && record.landedAt) throw Unreadable("both refused and landed");
  record.validUntil = *validUntil;
  content.record = record;
  return content;
}

// A missing file means no record and no mark. A non-regular file, a failed probe or an oversized
// file throws before any byte is read, and read and parse failures are rethrown with fixed texts.
FileContent readContent(const std::string& path) {
  const platform::PathProbe probe = platform::probePath(path);
  switch (probe.kind) {
    case platform::PathKind::Missing:
      return {};
    case platform::PathKind::Other:
      throw Unreadable("not a regular file");
    case platform::PathKind::Unknown:
      throw Unreadable(std::string("cannot look at it: ") + std::strerror(probe.error));
    case platform::PathKind::RegularFile:
      break;
  }
  if (probe.size > PendingCharge::kMaxFileBytes) {
    throw Unreadable("larger than " + std::to_string(PendingCharge::kMaxFileBytes) + " bytes");
  }
  std::string text;
  try {
    text = readFile(path);
  } catch (const std::exception&) {
    throw Unreadable("cannot be read");
  }
  nlohmann::json json;
  try {
    json = parseJson(text);
  } catch (const std::exception&) {
    throw Unreadable("not JSON");
  }
  return contentOf(json);
}

// What open() takes from the file at `path`, and whether it must be written back.
std::pair<FileContent, bool> loadContent(const std::string& path, int64_t now) {
  // This is the latest validUntil that a Charge signed before now can carry: with now = 1000, it
  // is 1300.
  const int64_t latest = now + PendingCharge::kChargeValiditySeconds;
  if (path.empty()) return {FileContent{}, false};
  FileContent content;
  try {
    content = readContent(path);
  } catch (const Unreadable& e) {
    logMessage(LogLevel::Error,
               "ChargeLoop: pending Charge record %s cannot be read (%s); a Charge signed before "
               "may still land: older nudges are held back until %lld",
               escapeForLog(path).c_str(), e.what(), static_cast<long long>(latest));
    // The seqno and paidUntil stay unknown, so admitNudge falls back to current as the paidUntil,
    // and unsettled() is true while this record stands.
    PendingChargeRecord unknown;
    unknown.validUntil = latest;
    return {FileContent{unknown, std::nullopt}, true};
  }
  std::optional<PendingChargeRecord>& record = content.record;
  // With now = 1000, a stored validUntil of 1500 becomes 1300 and a landedAt of 1200 becomes 1000;
  // both are written back.
  if (record && record->validUntil > latest) {
    logMessage(LogLevel::Warn,
               "ChargeLoop: pending Charge record %s is valid until %lld, later than any Charge "
               "signed before now; held until %lld",
               escapeForLog(path).c_str(), static_cast<long long>(record->validUntil),
               static_cast<long long>(latest));
    record->validUntil = latest;
    if (record->landedAt && *record->landedAt > now) record->landedAt = now;
    return {content, true};
  }
  if (record && record->landedAt && *record->landedAt > now) {
    record->landedAt = now;  // seen no later than now: a clock that ran ahead must not hold nudges
    return {content, true};
  }
  return {content, false};
}

}  // namespace

// Only the members that are set are written, and an empty contract is left out. A record without a
// Charge becomes the version plus any mark, which contentOf reads back as no Charge.
std::string pendingChargeText(const std::optional<PendingChargeRecord>& record,
                              const std::optional<NudgeMark>& mark) {
  nlohmann::json json = {{"version", kRecordVersion}};
  if (mark) {
    json["markStamp"] = mark->stamp;
    json["markPaidUntil"] = mark->paidUntil;
  }
  if (record) {
    if (!record->contract.empty()) json["contract"] = record->contract;
    if (record->seqno) json["seqno"] = *record->seqno;
    json["validUntil"] = record->validUntil;
    if (record->paidUntil) json["paidUntil"] = *record->paidUntil;
    if (record->before) json["before"] = *record->before;
    if (record->nudged) json["nudged"] = *record->nudged;
    if (record->nudgedStamp) json["nudgedStamp"] = *record->nudgedStamp;
    if (record->refused) json["refused"] = true;
    if (record->landedAt) json["landedAt"] = *record->landedAt;
  }
  return dumpJsonLenient(json);
}

// open is called on every call but returns early when the path is unchanged, so the file is read
// again only after the contract path changes.
PendingCharge& PendingCharge::instance() {
  static PendingCharge pending;
  const std::string& contract = infrastructure::storage::fileDeviceState.contractPath;
  pending.open(contract.empty() ? std::string() : contract + kFileSuffix, nowSeconds());
  return pending;
}

// The file is loaded without mutex_ held, and the path is checked again under both locks because
// another thread may have opened it meanwhile. Holding writeMutex_ means a running commit of the
// old path finishes before the swap.
void PendingCharge::open(const std::string& path, int64_t now) {
  {
    threading::MutexLock lock(mutex_);
    if (opened_ && path_ == path) return;
  }
  auto [content, writeBack] = loadContent(path, now);
  threading::MutexLock writeLock(writeMutex_);
  threading::MutexLock lock(mutex_);
  if (opened_ && path_ == path) return;  // another thread opened it meanwhile
  opened_ = true;
  path_ = path;
  record_ = std::move(content.record);
  mark_ = content.mark;
  signedMessage_.reset();
  // The start-up rule is off when an unlanded Charge is on file, refused ones included. Otherwise,
  // with now = 1000, the rule lasts until 1000 + 300 + 60 = 1360.
  startHoldUntil_ = record_ && !record_->landedAt
                        ? INT64_MIN
                        : now + kChargeValiditySeconds + kSignedMessageMarginSeconds;
  // This run's registration signs a SetNode soon: a refused Charge on file must not keep it out.
  const bool refused = record_ && record_->refused && record_->seqno;
  turnSince_ = refused ? now : INT64_MIN;
  turnSeqno_ = refused ? *record_->seqno : 0;
  followUpUntil_ = INT64_MIN;
  // A serial_ of 1 against a written_ of 0 makes the next commit write back a record that
  // loadContent corrected; 0 against 0 skips the write.
  serial_ = writeBack ? 1 : 0;
  written_ = 0;
}

std::optional<PendingChargeRecord> PendingCharge::current() const {
  threading::MutexLock lock(mutex_);
  return record_;
}

void PendingCharge::set(const PendingChargeRecord& record) {
  threading::MutexLock lock(mutex_);
  record_ = record;
  markChanged();
}

bool PendingCharge::clear() {
  threading::MutexLock lock(mutex_);
  if (!record_) return false;
  record_.reset();
  markChanged();
  return true;
}

std::optional<NudgeMark> PendingCharge::mark() const {
  threading::MutexLock lock(mutex_);
  return mark_;
}

NudgeVerdict PendingCharge::admitNudge(int64_t nudged, int64_t stamp, int64_t current,
                                       int64_t now) {
  threading::MutexLock lock(mutex_);
  NudgeVerdict verdict = NudgeVerdict::Stored;
  if (record_ && record_->landedAt) {
    // Taken by the contract: only a nudge from a view that lags behind the one that showed it can
    // be older, and such a nudge can come only while its stamp lasts, whatever came meanwhile.
    if (now - *record_->landedAt >= kLandedHoldSeconds) {
      record_.reset();
      markChanged();
    } else if (nudged < record_->paidUntil.value_or(current)) {
      verdict = NudgeVerdict::HeldLanded;
    }
  } else if (record_) {
    // The stored nudge (stamp 60, paidUntil 900) is replaced by (60, 960), but not by (0, 2000),
    // whose stamp is older.
    const bool later = !record_->nudged || !record_->nudgedStamp || stamp > *record_->nudgedStamp ||
                       (stamp == *record_->nudgedStamp && nudged > *record_->nudged);
    if (later) {
      record_->nudged = nudged;
      record_->nudgedStamp = stamp;
      markChanged();
    }
    // A refused Charge holds nothing, but its nudge was still remembered above.
    if (!record_->refused && nudged < record_->paidUntil.value_or(current)) {
      verdict = NudgeVerdict::HeldPending;
    }
  }
  // Built no later than the nudge that set paidUntil as it stands: it cannot know more.
  if (verdict == NudgeVerdict::Stored && mark_ && mark_->paidUntil == current && nudged < current &&
      stamp <= mark_->stamp) {
    verdict = NudgeVerdict::HeldOutOfDate;
  }
  if (verdict == NudgeVerdict::Stored) {
    NudgeMark next{stamp, nudged};
    // A nudge that repeats the marked paidUntil with an older stamp keeps the mark's later stamp,
    // so the stamp never moves back. An identical mark bumps no serial.
    if (mark_ && mark_->paidUntil == nudged && mark_->stamp > stamp) next.stamp = mark_->stamp;
    if (mark_ != next) {
      mark_ = next;
      markChanged();
    }
  }
  return verdict;
}

// Each call applies one bound: an unlanded record has its validUntil capped, a landed one its
// landedAt. The copy from before the change is returned, and nullopt means nothing changed.
std::optional<PendingChargeRecord> PendingCharge::holdToClock(int64_t now) {
  threading::MutexLock lock(mutex_);
  if (!record_) return std::nullopt;
  const PendingChargeRecord before = *record_;
  const int64_t latest = now + kChargeValiditySeconds;
  if (!record_->landedAt && record_->validUntil > latest) {
    record_->validUntil = latest;
  } else if (record_->landedAt && *record_->landedAt > now) {
    record_->landedAt = now;
  } else {
    return std::nullopt;
  }
  markChanged();
  return before;
}

bool PendingCharge::unsettled() const {
  threading::MutexLock lock(mutex_);
  return chargeAttempt_ || (record_ && !record_->landedAt);
}

bool PendingCharge::noteSignedMessage(uint64_t seqno, int64_t validUntil, int64_t now) {
  threading::MutexLock lock(mutex_);
  // While a Charge attempt runs or an unlanded Charge (pending or refused) is on record, the seqno
  // is the Charge's. A refused Charge passes the turn to this message.
  if (chargeAttempt_ || (record_ && !record_->landedAt)) {
    takeTurn(now);
    return false;
  }
  if (turnSince_ != INT64_MIN) {
    // The message that waited goes out now; the one that follows it in the same pass (the start
    // report after the SetNode) has its turn too.
    turnSince_ = INT64_MIN;
    followUpUntil_ = now + kFollowUpSeconds;
  }
  // One pair stands for all of them: the latest seqno, held as long as any of them may land.
  if (signedMessage_) {
    // Each value is merged by taking the maximum: noting (5, 1300) after (6, 1200) leaves (6,
    // 1300).
    seqno = std::max(seqno, signedMessage_->first);
    validUntil = std::max(validUntil, signedMessage_->second);
  }
  signedMessage_ = std::make_pair(seqno, validUntil);
  return true;
}

std::optional<uint64_t> PendingCharge::beginChargeAttempt(uint64_t seqno, int64_t now) {
  threading::MutexLock lock(mutex_);
  // A message noted as (7, 1300) blocks a Charge with seqno 7 at now = 1360, since 1360 − 60 ≤
  // 1300, and 7 is returned; at 1361 it no longer blocks.
  if (signedMessage_ && signedMessage_->first >= seqno &&
      now - kSignedMessageMarginSeconds <= signedMessage_->second) {
    return signedMessage_->first;
  }
  // Before this run notes any message, the caller's own seqno is returned, without a reservation,
  // until startHoldUntil_.
  if (!signedMessage_ && now <= startHoldUntil_) return seqno;
  chargeAttempt_ = true;
  return std::nullopt;
}

// Only a refused Charge with a known seqno passes the turn on. A turn younger than kTurnSeconds is
// kept, so repeated waits do not extend it, while a lapsed turn starts again from now.
void PendingCharge::takeTurn(int64_t now) {
  if (!record_ || !record_->refused || !record_->seqno) return;
  if (turnSince_ != INT64_MIN && now - turnSince_ < kTurnSeconds) return;  // taken already
  turnSince_ = now;
  turnSeqno_ = *record_->seqno;
}

void PendingCharge::messageWaits(int64_t now) {
  threading::MutexLock lock(mutex_);
  takeTurn(now);
}

// The follow-up window after a note comes first. Otherwise the turn lasts kTurnSeconds from
// turnSince_: a turnSince_ of 1000 holds the seqno through 1599.
std::optional<uint64_t> PendingCharge::turnOfSignedMessage(int64_t now) const {
  threading::MutexLock lock(mutex_);
  if (now < followUpUntil_) return turnSeqno_;
  if (turnSince_ != INT64_MIN && now - turnSince_ < kTurnSeconds) return turnSeqno_;
  return std::nullopt;
}

void PendingCharge::endChargeAttempt() {
  threading::MutexLock lock(mutex_);
  chargeAttempt_ = false;
}

void PendingCharge::commit() {
  // The device-state write lock is taken first, the order commitHeld's callers must keep, so this
  // write cannot fall between the paired writes of the contract file and this record.
  threading::MutexLock lock(infrastructure::storage::fileDeviceState.writeMutex);
  commitHeld();
}

void PendingCharge::commitHeld() {
  threading::MutexLock writeLock(writeMutex_);
  std::string path;
  std::string text;
  uint64_t serial = 0;
  {
    threading::MutexLock lock(mutex_);
    // Nothing is written without a file, or when the file already holds serial_. The text is built
    // under mutex_ but written after it is released, while writeMutex_ keeps commits in order.
    if (path_.empty() || serial_ == written_) return;
    path = path_;
    text = pendingChargeText(record_, mark_);
    serial = serial_;
  }
  writeFile(path, text, 0600, WriteSync::Durable);
  // The serial from the snapshot is recorded, not the current one: a change made during the write
  // leaves serial_ ahead, so the next commit writes again.
  written_ = serial;
}

}  // namespace application
