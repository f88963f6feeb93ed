/*
 * Charges the device's cached tariff when its paid period is nearly over. chargeTick takes one
 * snapshot of the device state and checks three things: every tariff field is present, a charge is
 * due, and the tariff has not expired. submitCharge then fetches the device's seqno from a node,
 * builds and signs the charge with the device key, posts it as JSON to "device/charge", and only
 * then moves paidUntil forward by one period. runChargeLoop repeats the tick until its LoopStop
 * stops it, logging exceptions instead of ending the thread.
 */
#include "agent/services/charge_loop.h"

#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/services/node_text.h"
#include "coap/node_client/node_client.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"

namespace application {

namespace {

// A signed charge stays valid this many seconds after `now`: its validUntil is now + 300.
constexpr int64_t kChargeValiditySeconds = 300;

// Any missing field gives NotApplicable, so a device without a cached tariff or address is never
// charged.
bool applicable(const DeviceState& s) {
  return !s.address.empty() && !s.group.empty() && s.paidUntil != 0 && s.tariffPeriod != 0 &&
         !s.tariffSignature.empty() && !s.tariffFee.empty() && !s.tariffMinBalance.empty();
}

// Caps at the int64 maximum instead of overflowing; period is unsigned, so only the upper bound
// needs a check. Example: base INT64_MAX - 10 with period 60 gives INT64_MAX.
int64_t addSaturating(int64_t base, uint32_t period) {
  if (base > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(period)) {
    return std::numeric_limits<int64_t>::max();
  }
  return base + static_cast<int64_t>(period);
}

// Sends the charge and advances paidUntil. Throws what the node client, the builder or the save
// throw.
void submitCharge(const infrastructure::coap::NodeClient& client, const DeviceState& snap,
                  int64_t now) {
  const std::string endpoint = snap.nodeIpPort;  // "" falls back to the stored one
  // The seqno is fetched before anything is built; a throw here, such as EndpointNotReadyError,
  // ends the attempt before anything is sent or saved.
  const uint64_t seqno = client.fetchDeviceSeqno(snap.address, endpoint);
  // Keeps the low 32 bits of now + 300, the width the charge's validUntil has.
  const auto validUntil = static_cast<uint32_t>(static_cast<uint64_t>(now + kChargeValiditySeconds));
  // The queryId is `now` itself, and the tariff signed is the snapshot's, the same fields
  // applicable() checked.
  const infrastructure::ton::SignedCharge charge = infrastructure::ton::buildSignedCharge(
      snap.address, infrastructure::crypto::deviceCrypto().publicSignHex(),
      static_cast<uint64_t>(now), cachedTariff(snap), seqno, validUntil, signWithDeviceKey);
  (void)client.POST("device/charge", chargeRequestJson(charge), endpoint);
  logMessage(LogLevel::Info, "ChargeLoop: submitted Charge (seqno=%llu queryId=%llu period=%u)",
             static_cast<unsigned long long>(seqno), static_cast<unsigned long long>(now),
             snap.tariffPeriod);

  // The file is written after the lock is released, so readers never wait for the disk.
  const int64_t base = snap.paidUntil >= now ? snap.paidUntil : now;
  // Extends from the later of paidUntil and now, so a lapsed device gets a full period from now.
  // Example: paidUntil 1000, now 1500, period 3600 gives 5100. This runs only when the POST
  // returned without throwing.
  infrastructure::storage::fileDeviceState.change([&](DeviceState& s) {
    s.paidUntil = addSaturating(base, snap.tariffPeriod);
    return true;
  });
}

}  // namespace

// Due once paidUntil has passed, or when less than a quarter period remains. Example: period 3600,
// paidUntil 10000: at now 9200 the 800 s left are below 900, so due; at now 9000 (1000 left) not.
// With a period under 4, period / 4 is 0, so it is due only after paidUntil.
bool chargeDue(int64_t paidUntil, uint32_t period, int64_t now) {
  if (paidUntil < now) return true;
  // Both are signed 64-bit and paidUntil >= now: the difference fits an unsigned 64-bit value.
  const uint64_t left = static_cast<uint64_t>(paidUntil) - static_cast<uint64_t>(now);
  return left < static_cast<uint64_t>(period / 4);
}

// A validUntil of 0 is never treated as expired; otherwise the tariff stays usable up to and
// including its validUntil second.
bool tariffExpired(uint32_t validUntil, int64_t now) {
  return validUntil != 0 && static_cast<int64_t>(validUntil) < now;
}

// Copies the six tariff fields as stored, with no check, into what buildSignedCharge signs.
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

// queryId and seqno go as decimal strings, while vu and the tariff's numbers stay JSON numbers.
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
  // Lenient, so bytes in the stored state that are not valid UTF-8 are replaced instead of making
  // the writer throw.
  return dumpJsonLenient(body);
}

// The signer handed to buildSignedCharge.
std::vector<uint8_t> signWithDeviceKey(const std::vector<uint8_t>& bytes) {
  return infrastructure::crypto::deviceCrypto().sign(bytes);
}

// The checks are ordered so that NotApplicable, NotDue and TariffExpired return before any network
// call. NoEndpoint returns without a log line; any other exception is logged escaped and gives
// Failed. paidUntil stays unchanged in both cases.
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
    submitCharge(client, snap, now);
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    return ChargeTick::NoEndpoint;
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "ChargeLoop: charge attempt failed: %s",
               escapeForLog(e.what()).c_str());
    return ChargeTick::Failed;
  }
  return ChargeTick::Charged;
}

// Stop is checked before each tick. A true return from sleepFor ends the loop. An interval below 1
// skips the sleep, so ticks then follow back to back.
void runChargeLoop(int64_t intervalSeconds, const infrastructure::coap::NodeClient& client,
                   LoopStop& stop) {
  logMessage(LogLevel::Info, "ChargeLoop: starting (interval=%llds)",
             static_cast<long long>(intervalSeconds));
  while (!stop.stopped()) {
    // Catches what escapes chargeTick, whose own catch covers only submitCharge (the snapshot, for
    // one), so one bad tick never ends the thread.
    try {
      (void)chargeTick(client, nowSeconds());
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "ChargeLoop: tick error: %s", escapeForLog(e.what()).c_str());
    }
    if (intervalSeconds >= 1 && stop.sleepFor(std::chrono::seconds(intervalSeconds))) return;
  }
}

// Uses the process-wide node client and LoopStop::never().
void runChargeLoop(int64_t intervalSeconds) {
  runChargeLoop(intervalSeconds, infrastructure::coap::nodeClient, LoopStop::never());
}

}  // namespace application
