#include "agent/loops/charge_loop.h"

#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/node/node_client.h"
#include "agent/node/node_text.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"

namespace application {

namespace {

constexpr int64_t kChargeValiditySeconds = 300;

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

// The change that gives the recorded period back: only while paidUntil is still what the Charge
// recorded (a nudge may have brought the contract's own since).
auto undoPaid(int64_t paid, int64_t before) {
  return [=](DeviceState& s) {
    if (s.paidUntil != paid) return false;
    s.paidUntil = before;
    return true;
  };
}

// Sets paidUntil to what the Charge pays for, on stable storage, before the Charge goes out: a
// Charge whose answer never comes (a lost reply, a kill) must leave its period paid, or the next
// tick would sign another one for the same period at the next seqno and the node would take both.
// Returns the value paidUntil had. When the record cannot be written, nothing is sent, so nothing
// stays recorded in memory either.
int64_t recordPaid(int64_t paid) {
  auto& store = infrastructure::storage::fileDeviceState;
  int64_t before = 0;
  try {
    store.change([&](DeviceState& s) {
      before = s.paidUntil;
      s.paidUntil = paid;
      return true;
    });
  } catch (...) {
    store.changeInMemory(undoPaid(paid, before));
    throw;
  }
  return before;
}

// Undoes recordPaid, unless paidUntil has been set since (a nudge brought the contract's own).
// Returns whether it did.
bool restorePaid(int64_t paid, int64_t before) {
  return infrastructure::storage::fileDeviceState.change(undoPaid(paid, before));
}

// The node answered the Charge with a refusal. A node that took the Charge and then met it again
// (a retransmission whose first answer was lost, at a node that keeps no reply for it) refuses it
// too, since the contract has moved past its seqno by then. So the period is given back only
// while the contract still expects that seqno: then the Charge was certainly not taken.
ChargeTick settleRefusal(const infrastructure::coap::NodeClient& client, const DeviceState& snap,
                         uint64_t seqno, int64_t paid, int64_t before) {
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
    return ChargeTick::Unsettled;
  }
  if (restorePaid(paid, before)) {
    logMessage(LogLevel::Info, "ChargeLoop: Charge seqno=%llu refused; paidUntil back to %lld",
               static_cast<unsigned long long>(seqno), static_cast<long long>(before));
  } else {
    logMessage(LogLevel::Info,
               "ChargeLoop: Charge seqno=%llu refused; paidUntil as a nudge has set it since",
               static_cast<unsigned long long>(seqno));
  }
  return ChargeTick::Refused;
}

// Signs a Charge for the snapshot's period, records the period as paid and posts the Charge.
// Throws what the node client, the builder or the record throw before the Charge goes out.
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
  const int64_t before = recordPaid(paid);
  try {
    (void)client.POST("device/charge", body, endpoint);
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    (void)restorePaid(paid, before);  // nothing went out
    throw;
  } catch (const infrastructure::coap::NodeErrorResponse& e) {
    logAttemptFailed(e.what());
    return settleRefusal(client, snap, seqno, paid, before);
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
  const DeviceState snap = infrastructure::storage::fileDeviceState.snapshot();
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
