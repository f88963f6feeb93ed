#include "agent/loops/pending_charge.h"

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

// Why a file cannot be taken as a record. Its text is ours, never the file's bytes: the path may
// lead to any file.
class Unreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

std::optional<PendingChargeRecord> recordOf(const nlohmann::json& json) {
  if (!json.is_object()) throw Unreadable("not a JSON object");
  const auto version = member<int64_t>(json, "version");
  if (!version || *version != kRecordVersion) throw Unreadable("unknown version");
  const auto validUntil = member<int64_t>(json, "validUntil");
  PendingChargeRecord record;
  record.seqno = member<uint64_t>(json, "seqno");
  record.paidUntil = member<int64_t>(json, "paidUntil");
  record.before = member<int64_t>(json, "before");
  record.nudged = member<int64_t>(json, "nudged");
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
    if (record.seqno || record.paidUntil || record.before || record.nudged || record.landedAt ||
        record.refused) {
      throw Unreadable("a Charge without \"validUntil\"");
    }
    return std::nullopt;
  }
  if (record.paidUntil.has_value() != record.before.has_value()) {
    throw Unreadable("\"paidUntil\" and \"before\" come together");
  }
  if ((record.refused || record.landedAt) && (!record.seqno || !record.paidUntil)) {
    throw Unreadable("a settled Charge without \"seqno\" and \"paidUntil\"");
  }
  if (record.refused && record.landedAt) throw Unreadable("both refused and landed");
  record.validUntil = *validUntil;
  return record;
}

std::optional<PendingChargeRecord> readRecord(const std::string& path) {
  const platform::PathProbe probe = platform::probePath(path);
  switch (probe.kind) {
    case platform::PathKind::Missing:
      return std::nullopt;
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
  return recordOf(json);
}

// What open() takes from the file at `path`, and whether it must be written back.
std::pair<std::optional<PendingChargeRecord>, bool> loadRecord(const std::string& path,
                                                               int64_t now) {
  const int64_t latest = now + PendingCharge::kChargeValiditySeconds;
  if (path.empty()) return {std::nullopt, false};
  std::optional<PendingChargeRecord> record;
  try {
    record = readRecord(path);
  } catch (const Unreadable& e) {
    logMessage(LogLevel::Error,
               "ChargeLoop: pending Charge record %s cannot be read (%s); a Charge signed before "
               "may still land: older nudges are held back until %lld",
               escapeForLog(path).c_str(), e.what(), static_cast<long long>(latest));
    PendingChargeRecord unknown;
    unknown.validUntil = latest;
    return {unknown, true};
  }
  if (record && record->validUntil > latest) {
    logMessage(LogLevel::Warn,
               "ChargeLoop: pending Charge record %s is valid until %lld, later than any Charge "
               "signed before now; held until %lld",
               escapeForLog(path).c_str(), static_cast<long long>(record->validUntil),
               static_cast<long long>(latest));
    record->validUntil = latest;
    if (record->landedAt && *record->landedAt > now) record->landedAt = now;
    return {record, true};
  }
  if (record && record->landedAt && *record->landedAt > now) {
    record->landedAt = now;  // seen no later than now: a clock that ran ahead must not hold nudges
    return {record, true};
  }
  return {record, false};
}

}  // namespace

std::string pendingChargeText(const std::optional<PendingChargeRecord>& record) {
  nlohmann::json json = {{"version", kRecordVersion}};
  if (record) {
    if (!record->contract.empty()) json["contract"] = record->contract;
    if (record->seqno) json["seqno"] = *record->seqno;
    json["validUntil"] = record->validUntil;
    if (record->paidUntil) json["paidUntil"] = *record->paidUntil;
    if (record->before) json["before"] = *record->before;
    if (record->nudged) json["nudged"] = *record->nudged;
    if (record->refused) json["refused"] = true;
    if (record->landedAt) json["landedAt"] = *record->landedAt;
  }
  return dumpJsonLenient(json);
}

PendingCharge& PendingCharge::instance() {
  static PendingCharge pending;
  const std::string& contract = infrastructure::storage::fileDeviceState.contractPath;
  pending.open(contract.empty() ? std::string() : contract + kFileSuffix, nowSeconds());
  return pending;
}

void PendingCharge::open(const std::string& path, int64_t now) {
  {
    threading::MutexLock lock(mutex_);
    if (opened_ && path_ == path) return;
  }
  auto [record, writeBack] = loadRecord(path, now);
  threading::MutexLock writeLock(writeMutex_);
  threading::MutexLock lock(mutex_);
  if (opened_ && path_ == path) return;  // another thread opened it meanwhile
  opened_ = true;
  path_ = path;
  record_ = std::move(record);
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

bool PendingCharge::admitNudge(int64_t nudged, int64_t current, int64_t now) {
  threading::MutexLock lock(mutex_);
  if (!record_) return true;
  if (record_->landedAt) {
    // Taken by the contract: only a nudge from a view that lags behind the one that showed it can
    // be older, and such a nudge can come only while its stamp lasts.
    if (nudged < record_->paidUntil.value_or(current) &&
        now - *record_->landedAt < kLandedHoldSeconds) {
      return false;
    }
    record_.reset();
    markChanged();
    return true;
  }
  record_->nudged = nudged;
  markChanged();
  return record_->refused || nudged >= record_->paidUntil.value_or(current);
}

void PendingCharge::commit() {
  threading::MutexLock writeLock(writeMutex_);
  std::string path;
  std::string text;
  uint64_t serial = 0;
  {
    threading::MutexLock lock(mutex_);
    if (path_.empty() || serial_ == written_) return;
    path = path_;
    text = pendingChargeText(record_);
    serial = serial_;
  }
  writeFile(path, text, 0600, WriteSync::Durable);
  written_ = serial;
}

}  // namespace application
