#include "agent/loops/charge_loop.h"

#include <exception>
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

void logAttemptFailed(const char* what) {
  logMessage(LogLevel::Error, "ChargeLoop: charge attempt failed: %s", escapeForLog(what).c_str());
}

void logKeptAsPaid(uint64_t seqno, int64_t paid, const std::string& why) {
  logMessage(LogLevel::Warn,
             "ChargeLoop: Charge seqno=%llu %s; paidUntil stays %lld while it may still land: an "
             "older nudge is held until the contract's seqno settles it",
             static_cast<unsigned long long>(seqno), why.c_str(), static_cast<long long>(paid));
}

// "seqno=<n>", or what stands for a Charge whose record could not be read.
std::string chargeName(const PendingChargeRecord& record) {
  return record.seqno ? "seqno=" + std::to_string(*record.seqno) : "of unknown seqno";
}

// Writes the device state and the pending Charge as they are in memory now, the state first: a
// record on disk whose period is not the state's is settled without harm, while a period given
// back with its record still on disk would be given back again. The caller holds the store's
// writeMutex from before its change in memory: no other write of either file comes between.
void commitBoth() REQUIRES(fileDeviceState.writeMutex) {
  fileDeviceState.commitHeld();
  PendingCharge::instance().commitHeld();
}

// What the pending Charge's record becomes when its period is given back.
enum class Then {
  Drop,          // forgotten: the Charge can no longer land
  MarkRefused,   // kept, marked refused: the node refused it, but may have passed it on
  KeepPrevious,  // the record before this Charge (a refused one) again: this one never went out
};

// Gives the pending Charge's period back: paidUntil := the latest nudge's value since the Charge,
// else the value before it; unless paidUntil is no longer what the Charge recorded (it was set
// since), or neither value is known. Returns the value set, or nullopt when paidUntil was kept.
// Written to stable storage.
std::optional<int64_t> giveBack(Then then,
                                const std::optional<PendingChargeRecord>& previous = std::nullopt) {
  PendingCharge& pending = PendingCharge::instance();
  std::optional<int64_t> back;
  threading::MutexLock sequence(fileDeviceState.writeMutex);
  fileDeviceState.changeInMemory([&](DeviceState& s) {
    // Decided under the state lock, so that a nudge that comes meanwhile is either counted here
    // or finds the Charge no longer holding paidUntil and is stored as it is.
    std::optional<PendingChargeRecord> record = pending.current();
    if (then == Then::MarkRefused && record) {
      record->refused = true;
      pending.set(*record);
    } else if (then == Then::KeepPrevious && previous) {
      pending.set(*previous);
    } else {
      (void)pending.clear();
    }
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

// Remembers that the contract took `record`'s Charge at `now`: older nudges stay held for a
// while (PendingCharge::admitNudge). The period it paid for is paid, whatever paidUntil says now:
// a power cut after the period was given back (a refusal), or before a retry's paidUntil was
// written, leaves it behind. Raised to the Charge's paidUntil unless a nudge set a later one. The
// state is written first: a power cut before the record follows finds the Charge pending, and
// settles it again the same way. Returns the value paidUntil was raised to, if it was.
std::optional<int64_t> markLanded(PendingChargeRecord record, int64_t now) {
  record.refused = false;
  record.landedAt = now;
  PendingCharge& pending = PendingCharge::instance();
  std::optional<int64_t> raised;
  threading::MutexLock sequence(fileDeviceState.writeMutex);
  fileDeviceState.changeInMemory([&](DeviceState& s) {
    if (record.paidUntil && s.paidUntil < *record.paidUntil) {
      s.paidUntil = *record.paidUntil;
      raised = s.paidUntil;
    }
    pending.set(record);
    return true;
  });
  commitBoth();
  return raised;
}

// Sets paidUntil to what the Charge pays for and remembers the Charge as pending, both on stable
// storage, before the Charge goes out: a Charge whose answer never comes (a lost reply, a kill)
// must leave its period paid, after a restart too, or the next tick, or a nudge that does not show
// the Charge yet, would lead to another Charge for the same period at the next seqno, and the node
// would take both. Both change under one state lock, so no nudge falls in between. The record is
// written first: one on disk without its period (a kill, a failed save) is settled without harm
// (its period is not the state's, so nothing is given back), while a period on disk without its
// record could be given back by a nudge that does not show the Charge. When either cannot be
// written, nothing is sent, so nothing stays recorded in memory either: the record as it was
// before (a refused Charge that may still land) comes back.
void recordCharge(PendingChargeRecord& record) {
  PendingCharge& pending = PendingCharge::instance();
  const int64_t paid = *record.paidUntil;
  std::optional<PendingChargeRecord> previous;
  threading::MutexLock sequence(fileDeviceState.writeMutex);
  fileDeviceState.changeInMemory([&](DeviceState& s) {
    previous = pending.current();
    record.before = s.paidUntil;
    s.paidUntil = paid;
    pending.set(record);
    return true;
  });
  bool recorded = false;
  try {
    pending.commitHeld();
    recorded = true;
    fileDeviceState.commitHeld();
  } catch (...) {
    fileDeviceState.changeInMemory([&](DeviceState& s) {
      if (s.paidUntil == paid) s.paidUntil = *record.before;
      if (previous) {
        pending.set(*previous);
      } else {
        (void)pending.clear();
      }
      return true;
    });
    // Logged by the writer; what is on disk says no less than what went out (nothing). The state
    // file was not written when the record failed: there is nothing to undo in it.
    try {
      if (recorded) fileDeviceState.commitHeld();
    } catch (const std::exception&) {
    }
    try {
      pending.commitHeld();
    } catch (const std::exception&) {
    }
    throw;
  }
}

// The node answered the Charge with a refusal. A node that took the Charge and then met it again
// (a retransmission whose first answer was lost, at a node that keeps no reply for it) refuses it
// too, since the contract has moved past its seqno by then. So the period is given back only
// while the contract still expects that seqno; and since a node may refuse a Charge it has passed
// on all the same, the record stays, marked refused, for the next tick to see whether it landed.
ChargeTick settleRefusal(const infrastructure::coap::NodeClient& client, const DeviceState& snap,
                         const PendingChargeRecord& record, int64_t now) {
  const uint64_t seqno = *record.seqno;
  const int64_t paid = *record.paidUntil;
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
    // Taken as landed (a node that took it and refused a retransmission; or a seqno answer that
    // lagged behind the contract, which nothing here can tell apart): older nudges are held.
    (void)markLanded(record, now);
    logMessage(LogLevel::Warn,
               "ChargeLoop: Charge seqno=%llu was refused, but the contract has moved past it "
               "(seqno=%llu); taken as landed: paidUntil stays %lld, and a nudge with an older "
               "paidUntil is held until %lld",
               static_cast<unsigned long long>(seqno), static_cast<unsigned long long>(expected),
               static_cast<long long>(paid),
               static_cast<long long>(now + PendingCharge::kLandedHoldSeconds));
    return ChargeTick::Unsettled;
  }
  if (const std::optional<int64_t> back = giveBack(Then::MarkRefused)) {
    logMessage(LogLevel::Info, "ChargeLoop: Charge seqno=%llu refused; paidUntil back to %lld",
               static_cast<unsigned long long>(seqno), static_cast<long long>(*back));
  } else {
    logMessage(LogLevel::Info,
               "ChargeLoop: Charge seqno=%llu refused; paidUntil as a nudge has set it since",
               static_cast<unsigned long long>(seqno));
  }
  return ChargeTick::Refused;
}

// A refused Charge whose period was given back, with the contract's seqno `expected` read now. The
// contract moved past it: the node passed it on after all, and its period is paid again (unless a
// nudge set a later one). Still expected: the tick charges again with that seqno, so that at most
// one of the two Charges can land, and the new record replaces this one; once the refused Charge
// can no longer land, its record is dropped. Sets `fresh` when the tick may charge with `expected`.
void settleRefused(const PendingChargeRecord& record, uint64_t expected, int64_t now,
                   std::optional<uint64_t>& fresh) {
  PendingCharge& pending = PendingCharge::instance();
  if (expected <= *record.seqno) {
    if (now - kLandingMarginSeconds > record.validUntil) {
      (void)pending.clear();  // its period was given back at the refusal
      pending.commit();
    }
    fresh = expected;
    return;
  }
  const std::optional<int64_t> back = markLanded(record, now);
  const std::string paid = back ? "paidUntil back to " + std::to_string(*back)
                                : std::string("paidUntil as a nudge has set it since");
  logMessage(LogLevel::Warn,
             "ChargeLoop: Charge %s was refused, but it has landed (contract seqno=%llu); %s",
             chargeName(record).c_str(), static_cast<unsigned long long>(expected), paid.c_str());
}

// A record of unknown seqno (its file could not be read) once its longest validity has passed:
// dropped without giving anything back. A Charge may have landed meanwhile, and the nudge's value
// kept with the record may be older than what it paid: the node's next nudge decides.
void dropUnknown(const PendingChargeRecord& record) {
  PendingCharge& pending = PendingCharge::instance();
  (void)pending.clear();
  pending.commit();
  logMessage(LogLevel::Info,
             "ChargeLoop: Charge %s can no longer land (validUntil=%lld); paidUntil stays as set "
             "since",
             chargeName(record).c_str(), static_cast<long long>(record.validUntil));
}

// A Charge on record as landed has its period, like one found landed at settlement: a state file
// whose paidUntil falls short of it (left so by an older program, whose writers could put the
// record's "landed" on disk before the raised period) is raised to it, WARN "ChargeLoop: Charge
// seqno=<n> was seen landed at <t>; paidUntil back to <p>, the period it paid for". A nudge cannot
// have set a lower value since: while the record stays, an older paidUntil is held.
void holdLandedPeriod(const PendingChargeRecord& seen) {
  PendingCharge& pending = PendingCharge::instance();
  std::optional<int64_t> raised;
  threading::MutexLock sequence(fileDeviceState.writeMutex);
  fileDeviceState.changeInMemory([&](DeviceState& s) {
    const std::optional<PendingChargeRecord> record = pending.current();
    if (!record || !record->landedAt || !record->paidUntil || s.paidUntil >= *record->paidUntil) {
      return false;
    }
    s.paidUntil = *record->paidUntil;
    raised = s.paidUntil;
    return true;
  });
  if (!raised) return;
  fileDeviceState.commitHeld();
  logMessage(LogLevel::Warn,
             "ChargeLoop: Charge %s was seen landed at %lld; paidUntil back to %lld, the period it "
             "paid for",
             chargeName(seen).c_str(), static_cast<long long>(seen.landedAt.value_or(0)),
             static_cast<long long>(*raised));
}

// A clock set back since the Charge was signed would keep it "valid" for the size of the jump:
// no Charge signed before now is valid beyond now + its validity, nor was it seen landed later
// than now. Held to those bounds (written with the next commit), with a WARN.
void holdToClock(PendingCharge& pending, int64_t now) {
  // Changed in place under the record's lock: a nudge that comes meanwhile is not undone.
  const std::optional<PendingChargeRecord> record = pending.holdToClock(now);
  if (!record) return;
  if (!record->landedAt) {
    logMessage(LogLevel::Warn,
               "ChargeLoop: the clock was set back: Charge %s is valid until %lld, later than "
               "any Charge signed before now; held until %lld",
               chargeName(*record).c_str(), static_cast<long long>(record->validUntil),
               static_cast<long long>(now + kChargeValiditySeconds));
  } else {
    logMessage(LogLevel::Warn,
               "ChargeLoop: the clock was set back: Charge %s was seen landed at %lld, later "
               "than now; taken as seen now",
               chargeName(*record).c_str(), static_cast<long long>(*record->landedAt));
  }
}

// What the contract shows of the pending Charge, if there is one: taken (its seqno is behind the
// contract's), or no longer able to land (its validUntil, with the margin, has passed while the
// contract still expects its seqno), or neither yet. Returns the tick's outcome when the tick ends
// here, nullopt when it goes on; `fresh` is set to the contract's seqno when the tick may charge
// with it (after a refused Charge).
std::optional<ChargeTick> settlePending(const infrastructure::coap::NodeClient& client,
                                        const DeviceState& snap, int64_t now,
                                        std::optional<uint64_t>& fresh) {
  PendingCharge& pending = PendingCharge::instance();
  holdToClock(pending, now);
  pending.commit();  // a record that had to be written back when it was read, or held now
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
  if (record->landedAt) {
    holdLandedPeriod(*record);
    // Landed: the record only holds stale nudges back, until no such nudge can come any more.
    if (now - *record->landedAt >= PendingCharge::kLandedHoldSeconds) {
      (void)pending.clear();
      pending.commit();
    }
    return std::nullopt;
  }
  const bool expired = now - kLandingMarginSeconds > record->validUntil;
  if (!record->seqno) {
    if (!expired) return ChargeTick::Pending;
    dropUnknown(*record);
    return std::nullopt;
  }
  uint64_t expected = 0;
  try {
    expected = client.fetchDeviceSeqno(snap.address, snap.nodeIpPort);
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    return ChargeTick::NoEndpoint;
  } catch (const std::exception& e) {
    if (expired) {
      // Past the last moment it could land: it has, or it never will; only the seqno can tell.
      logMessage(LogLevel::Warn,
                 "ChargeLoop: Charge %s has either landed or is lost (validUntil=%lld); the "
                 "contract's seqno cannot be read (%s); paidUntil stays as it is until it can",
                 chargeName(*record).c_str(), static_cast<long long>(record->validUntil),
                 escapeForLog(e.what()).c_str());
    } else {
      logMessage(LogLevel::Warn,
                 "ChargeLoop: Charge %s may still land; the contract's seqno cannot be read (%s)",
                 chargeName(*record).c_str(), escapeForLog(e.what()).c_str());
    }
    return ChargeTick::Pending;
  }
  if (record->refused) {
    settleRefused(*record, expected, now, fresh);
    return std::nullopt;
  }
  if (expected > *record->seqno) {
    if (const std::optional<int64_t> back = markLanded(*record, now)) {
      logMessage(LogLevel::Warn,
                 "ChargeLoop: Charge %s landed (contract seqno=%llu); paidUntil back to %lld, "
                 "the period it paid for",
                 chargeName(*record).c_str(), static_cast<unsigned long long>(expected),
                 static_cast<long long>(*back));
    } else {
      logMessage(LogLevel::Info, "ChargeLoop: Charge %s landed (contract seqno=%llu)",
                 chargeName(*record).c_str(), static_cast<unsigned long long>(expected));
    }
    return std::nullopt;
  }
  if (!expired) return ChargeTick::Pending;
  const std::optional<int64_t> back = giveBack(Then::Drop);
  if (back) {
    logMessage(LogLevel::Info,
               "ChargeLoop: Charge %s can no longer land (validUntil=%lld, contract seqno=%llu); "
               "paidUntil back to %lld",
               chargeName(*record).c_str(), static_cast<long long>(record->validUntil),
               static_cast<unsigned long long>(expected), static_cast<long long>(*back));
  } else {
    logMessage(LogLevel::Info,
               "ChargeLoop: Charge %s can no longer land (validUntil=%lld, contract seqno=%llu); "
               "paidUntil stays as set since",
               chargeName(*record).c_str(), static_cast<long long>(record->validUntil),
               static_cast<unsigned long long>(expected));
  }
  return std::nullopt;
}

// Signs a Charge for the snapshot's period, records the period as paid and the Charge as pending,
// and posts the Charge. Throws what the node client, the builder or the record throw before the
// Charge goes out.
ChargeTick submitCharge(const infrastructure::coap::NodeClient& client, const DeviceState& snap,
                        int64_t now, std::optional<uint64_t> fresh) {
  const std::string endpoint = snap.nodeIpPort;  // "" falls back to the stored one
  PendingCharge& pending = PendingCharge::instance();
  if (const std::optional<uint64_t> held = pending.turnOfSignedMessage(now)) {
    logLimited(LogLevel::Info,
               "ChargeLoop: a SetNode or start report waits for seqno=%llu, which a refused Charge "
               "held; no Charge is signed until it has gone out",
               static_cast<unsigned long long>(*held));
    return ChargeTick::Pending;
  }
  const uint64_t seqno = fresh ? *fresh : client.fetchDeviceSeqno(snap.address, endpoint);
  if (const std::optional<uint64_t> other = pending.beginChargeAttempt(seqno, now)) {
    // Signed with this seqno, the Charge and that message could each land in the other's place,
    // and the seqno moving past would not tell which did.
    logMessage(LogLevel::Info,
               "ChargeLoop: a SetNode or start report signed with seqno=%llu may still land; the "
               "Charge waits for it",
               static_cast<unsigned long long>(*other));
    return ChargeTick::Pending;
  }
  // The seqno is the Charge's from here: once recorded, as an unsettled Charge; until then, as
  // this attempt.
  struct AttemptEnds {
    PendingCharge& pending;
    ~AttemptEnds() { pending.endChargeAttempt(); }
  } attemptEnds{pending};
  const auto validUntil =
      static_cast<uint32_t>(static_cast<uint64_t>(now + kChargeValiditySeconds));
  const infrastructure::ton::SignedCharge charge = infrastructure::ton::buildSignedCharge(
      snap.address, infrastructure::crypto::deviceCrypto().publicSignHex(),
      static_cast<uint64_t>(now), cachedTariff(snap), seqno, validUntil, signWithDeviceKey);
  const std::string body = chargeRequestJson(charge);

  const int64_t base = snap.paidUntil >= now ? snap.paidUntil : now;
  const int64_t paid = shiftSaturating(base, snap.tariffPeriod);
  PendingChargeRecord record;
  record.contract = snap.address;
  record.seqno = seqno;
  record.validUntil = validUntil;
  record.paidUntil = paid;
  const std::optional<PendingChargeRecord> previous = PendingCharge::instance().current();
  recordCharge(record);
  try {
    (void)client.POST("device/charge", body, endpoint);
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    (void)giveBack(Then::KeepPrevious, previous);  // nothing went out
    throw;
  } catch (const infrastructure::coap::NodeErrorResponse& e) {
    logAttemptFailed(e.what());
    return settleRefusal(client, snap, record, now);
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
  std::optional<uint64_t> fresh;  // the contract's seqno, when settling read it for this tick
  try {
    if (const auto ended = settlePending(client, fileDeviceState.snapshot(), now, fresh)) {
      return *ended;
    }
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
    return submitCharge(client, snap, now, fresh);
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
