#include "agent/loops/charge_loop.h"

#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/loops/pending_charge.h"
#include "agent/node/node_client.h"
#include "agent/node/node_text.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"

namespace application {

namespace {

using infrastructure::storage::fileDeviceState;

constexpr int64_t kChargeValiditySeconds = PendingCharge::kChargeValiditySeconds;
// How long past a Charge's validUntil the contract may still come to show it taken: the block that
// takes it may be stamped as late as validUntil, the node sees that block some seconds after, and
// the device's clock may run somewhat ahead of the chain's.
constexpr int64_t kLandingMarginSeconds = 60;

bool applicable(const DeviceState& s) {
  return !s.address.empty() && !s.group.empty() && s.paidUntil != 0 && s.tariffPeriod != 0 &&
         !s.tariffSignature.empty() && !s.tariffFee.empty() && !s.tariffMinBalance.empty();
}

int64_t addSaturating(int64_t base, uint32_t period) {
  if (base > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(period)) {
    return std::numeric_limits<int64_t>::max();
  }
  return base + static_cast<int64_t>(period);
}

void logAttemptFailed(const char* what) {
  logMessage(LogLevel::Error, "ChargeLoop: charge attempt failed: %s", escapeForLog(what).c_str());
}

void logKeptAsPaid(uint64_t seqno, int64_t paid, const std::string& why) {
  logMessage(LogLevel::Warn,
             "ChargeLoop: Charge seqno=%llu %s; paidUntil stays %lld until the node's next nudge",
             static_cast<unsigned long long>(seqno), why.c_str(), static_cast<long long>(paid));
}

// "seqno=<n>", or what stands for a Charge whose record could not be read.
std::string chargeName(const PendingChargeRecord& record) {
  return record.seqno ? "seqno=" + std::to_string(*record.seqno) : "of unknown seqno";
}

// Writes the device state and the pending Charge as they are in memory now.
void commitBoth() {
  fileDeviceState.commit();
  PendingCharge::instance().commit();
}

// Gives the pending Charge's period back and forgets the Charge: paidUntil := the latest nudge's
// value since the Charge, else the value before it; unless paidUntil is no longer what the Charge
// recorded (it was set since), or neither value is known. Returns the value set, or nullopt when
// paidUntil was kept. Written to stable storage.
std::optional<int64_t> giveBack() {
  PendingCharge& pending = PendingCharge::instance();
  std::optional<int64_t> back;
  fileDeviceState.changeInMemory([&](DeviceState& s) {
    // Decided under the state lock, so that a nudge that comes meanwhile is either counted here
    // or finds no Charge pending and is stored as it is.
    const std::optional<PendingChargeRecord> record = pending.current();
    (void)pending.clear();
    if (!record) return true;
    const std::optional<int64_t> value = record->nudged ? record->nudged : record->before;
    if (!value || (record->paidUntil && s.paidUntil != *record->paidUntil)) return true;
    s.paidUntil = *value;
    back = value;
    return true;
  });
  commitBoth();
  return back;
}

// Sets paidUntil to what the Charge pays for and remembers the Charge as pending, both on stable
// storage, before the Charge goes out: a Charge whose answer never comes (a lost reply, a kill)
// must leave its period paid, after a restart too, or the next tick, or a nudge that does not show
// the Charge yet, would lead to another Charge for the same period at the next seqno, and the node
// would take both. Both change under one state lock, so no nudge falls in between. When either
// cannot be written, nothing is sent, so nothing stays recorded in memory either.
void recordCharge(PendingChargeRecord record) {
  PendingCharge& pending = PendingCharge::instance();
  const int64_t paid = *record.paidUntil;
  fileDeviceState.changeInMemory([&](DeviceState& s) {
    record.before = s.paidUntil;
    s.paidUntil = paid;
    pending.set(record);
    return true;
  });
  try {
    commitBoth();
  } catch (...) {
    fileDeviceState.changeInMemory([&](DeviceState& s) {
      if (s.paidUntil == paid) s.paidUntil = *record.before;
      (void)pending.clear();
      return true;
    });
    try {
      commitBoth();
    } catch (const std::exception&) {
      // Logged by the writer; what is on disk says no less than what went out (nothing).
    }
    throw;
  }
}

// The node answered the Charge with a refusal. A node that took the Charge and then met it again
// (a retransmission whose first answer was lost, at a node that keeps no reply for it) refuses it
// too, since the contract has moved past its seqno by then. So the period is given back only
// while the contract still expects that seqno: then the Charge was certainly not taken.
ChargeTick settleRefusal(const infrastructure::coap::NodeClient& client, const DeviceState& snap,
                         uint64_t seqno, int64_t paid) {
  uint64_t expected = 0;
  try {
    expected = client.fetchDeviceSeqno(snap.address, snap.nodeIpPort);
  } catch (const std::exception& e) {
    logKeptAsPaid(
        seqno, paid,
        "was refused, and the contract's seqno cannot be read (" + escapeForLog(e.what()) + ")");
    return ChargeTick::Unsettled;
  }
  if (expected > seqno) {
    logKeptAsPaid(
        seqno, paid,
        "was refused, but the contract has moved past it (seqno=" + std::to_string(expected) + ")");
    PendingCharge& pending = PendingCharge::instance();
    (void)pending.clear();  // taken: nothing left to settle
    pending.commit();
    return ChargeTick::Unsettled;
  }
  if (const std::optional<int64_t> back = giveBack()) {
    logMessage(LogLevel::Info, "ChargeLoop: Charge seqno=%llu refused; paidUntil back to %lld",
               static_cast<unsigned long long>(seqno), static_cast<long long>(*back));
  } else {
    logMessage(LogLevel::Info,
               "ChargeLoop: Charge seqno=%llu refused; paidUntil as a nudge has set it since",
               static_cast<unsigned long long>(seqno));
  }
  return ChargeTick::Refused;
}

// What the contract shows of the pending Charge, if there is one: taken (its seqno is behind the
// contract's), or no longer able to land (its validUntil, with the margin, has passed while the
// contract still expects its seqno), or neither yet. Returns the tick's outcome when the tick ends
// here, nullopt when it goes on.
std::optional<ChargeTick> settlePending(const infrastructure::coap::NodeClient& client,
                                        const DeviceState& snap, int64_t now) {
  PendingCharge& pending = PendingCharge::instance();
  pending.commit();  // a record that had to be written back when it was read
  const std::optional<PendingChargeRecord> record = pending.current();
  if (!record) return std::nullopt;
  if (!record->contract.empty() && record->contract != snap.address) {
    // Signed for a contract that is no longer the device's: its period is not this one's.
    if (snap.address.empty()) return std::nullopt;  // not bound: nothing to charge either
    (void)pending.clear();
    pending.commit();
    logMessage(LogLevel::Info, "ChargeLoop: Charge %s was for another contract (%s); forgotten",
               chargeName(*record).c_str(), escapeForLog(record->contract).c_str());
    return std::nullopt;
  }
  uint64_t expected = 0;
  if (record->seqno) {
    try {
      expected = client.fetchDeviceSeqno(snap.address, snap.nodeIpPort);
    } catch (const infrastructure::coap::EndpointNotReadyError&) {
      return ChargeTick::NoEndpoint;
    } catch (const std::exception& e) {
      logMessage(LogLevel::Warn,
                 "ChargeLoop: Charge %s may still land; the contract's seqno cannot be read (%s)",
                 chargeName(*record).c_str(), escapeForLog(e.what()).c_str());
      return ChargeTick::Pending;
    }
    if (expected > *record->seqno) {
      (void)pending.clear();
      pending.commit();
      logMessage(LogLevel::Info, "ChargeLoop: Charge %s landed (contract seqno=%llu)",
                 chargeName(*record).c_str(), static_cast<unsigned long long>(expected));
      return std::nullopt;
    }
  }
  if (now - kLandingMarginSeconds <= record->validUntil) return ChargeTick::Pending;
  const std::optional<int64_t> back = giveBack();
  const std::string seen =
      record->seqno ? ", contract seqno=" + std::to_string(expected) : std::string();
  if (back) {
    logMessage(LogLevel::Info,
               "ChargeLoop: Charge %s can no longer land (validUntil=%lld%s); paidUntil back to "
               "%lld",
               chargeName(*record).c_str(), static_cast<long long>(record->validUntil),
               seen.c_str(), static_cast<long long>(*back));
  } else {
    logMessage(LogLevel::Info,
               "ChargeLoop: Charge %s can no longer land (validUntil=%lld%s); paidUntil stays as "
               "set since",
               chargeName(*record).c_str(), static_cast<long long>(record->validUntil),
               seen.c_str());
  }
  return std::nullopt;
}

// Signs a Charge for the snapshot's period, records the period as paid and the Charge as pending,
// and posts the Charge. Throws what the node client, the builder or the record throw before the
// Charge goes out.
ChargeTick submitCharge(const infrastructure::coap::NodeClient& client, const DeviceState& snap,
                        int64_t now) {
  const std::string endpoint = snap.nodeIpPort;  // "" falls back to the stored one
  const uint64_t seqno = client.fetchDeviceSeqno(snap.address, endpoint);
  const auto validUntil =
      static_cast<uint32_t>(static_cast<uint64_t>(now + kChargeValiditySeconds));
  const infrastructure::ton::SignedCharge charge = infrastructure::ton::buildSignedCharge(
      snap.address, infrastructure::crypto::deviceCrypto().publicSignHex(),
      static_cast<uint64_t>(now), cachedTariff(snap), seqno, validUntil, signWithDeviceKey);
  const std::string body = chargeRequestJson(charge);

  const int64_t base = snap.paidUntil >= now ? snap.paidUntil : now;
  const int64_t paid = addSaturating(base, snap.tariffPeriod);
  PendingChargeRecord record;
  record.contract = snap.address;
  record.seqno = seqno;
  record.validUntil = validUntil;
  record.paidUntil = paid;
  recordCharge(record);
  try {
    (void)client.POST("device/charge", body, endpoint);
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    (void)giveBack();  // nothing went out
    throw;
  } catch (const infrastructure::coap::NodeErrorResponse& e) {
    logAttemptFailed(e.what());
    return settleRefusal(client, snap, seqno, paid);
  } catch (const std::exception& e) {
    logAttemptFailed(e.what());
    logKeptAsPaid(seqno, paid, "got no answer");
    return ChargeTick::Unsettled;
  }
  logMessage(LogLevel::Info, "ChargeLoop: submitted Charge (seqno=%llu queryId=%llu period=%u)",
             static_cast<unsigned long long>(seqno), static_cast<unsigned long long>(now),
             snap.tariffPeriod);
  return ChargeTick::Charged;
}

}  // namespace

bool chargeDue(int64_t paidUntil, uint32_t period, int64_t now) {
  if (paidUntil < now) return true;
  // Both are signed 64-bit and paidUntil >= now: the difference fits an unsigned 64-bit value.
  const uint64_t left = static_cast<uint64_t>(paidUntil) - static_cast<uint64_t>(now);
  return left < static_cast<uint64_t>(period / 4);
}

bool tariffExpired(uint32_t validUntil, int64_t now) {
  return validUntil != 0 && static_cast<int64_t>(validUntil) < now;
}

infrastructure::ton::ChargeTariff cachedTariff(const DeviceState& state) {
  infrastructure::ton::ChargeTariff tariff;
  tariff.fee = state.tariffFee;
  tariff.period = state.tariffPeriod;
  tariff.profitShare = state.tariffProfitShare;
  tariff.validUntil = state.tariffValidUntil;
  tariff.minBalance = state.tariffMinBalance;
  tariff.signature = state.tariffSignature;
  return tariff;
}

std::string chargeRequestJson(const infrastructure::ton::SignedCharge& charge) {
  const nlohmann::json tariff = {
      {"fee", charge.tariff.fee},
      {"minBalance", charge.tariff.minBalance},
      {"period", charge.tariff.period},
      {"profitShare", charge.tariff.profitShare},
      {"signature", charge.tariff.signature},
      {"validUntil", charge.tariff.validUntil},
  };
  const nlohmann::json body = {
      {"a", charge.contract},
      {"k", charge.publicKey},
      {"q", std::to_string(charge.queryId)},
      {"s", charge.signature},
      {"sn", std::to_string(charge.seqno)},
      {"tf", tariff},
      {"vu", charge.validUntil},
  };
  return dumpJsonLenient(body);
}

std::vector<uint8_t> signWithDeviceKey(const std::vector<uint8_t>& bytes) {
  return infrastructure::crypto::deviceCrypto().sign(bytes);
}

ChargeTick chargeTick(const infrastructure::coap::NodeClient& client, int64_t now) {
  try {
    if (const auto ended = settlePending(client, fileDeviceState.snapshot(), now)) return *ended;
  } catch (const std::exception& e) {
    logAttemptFailed(e.what());
    return ChargeTick::Failed;
  }
  const DeviceState snap = fileDeviceState.snapshot();
  if (!applicable(snap)) return ChargeTick::NotApplicable;
  if (!chargeDue(snap.paidUntil, snap.tariffPeriod, now)) return ChargeTick::NotDue;
  if (tariffExpired(snap.tariffValidUntil, now)) {
    logMessage(LogLevel::Warn,
               "ChargeLoop: cached tariff expired (validUntil=%u < now=%lld); waiting for a fresh "
               "nudge",
               snap.tariffValidUntil, static_cast<long long>(now));
    return ChargeTick::TariffExpired;
  }
  try {
    return submitCharge(client, snap, now);
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    return ChargeTick::NoEndpoint;
  } catch (const std::exception& e) {
    logAttemptFailed(e.what());
    return ChargeTick::Failed;
  }
}

void runChargeLoop(int64_t intervalSeconds, const infrastructure::coap::NodeClient& client,
                   LoopStop& stop) {
  logMessage(LogLevel::Info, "ChargeLoop: starting (interval=%llds)",
             static_cast<long long>(intervalSeconds));
  while (!stop.stopped()) {
    try {
      (void)chargeTick(client, nowSeconds());
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "ChargeLoop: tick error: %s", escapeForLog(e.what()).c_str());
    }
    if (intervalSeconds >= 1 && stop.sleepFor(std::chrono::seconds(intervalSeconds))) return;
  }
}

void runChargeLoop(int64_t intervalSeconds) {
  runChargeLoop(intervalSeconds, infrastructure::coap::nodeClient, LoopStop::never());
}

}  // namespace application
