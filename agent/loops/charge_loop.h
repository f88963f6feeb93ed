// The charge loop: pays the device's tariff through its contract before the paid period ends.
//
// "/charge-nudge" caches the node's signed tariff, the group and the paid-until time in the
// device state. Once a minute the loop checks whether the paid period runs out within a quarter
// of the tariff period; when it does, it fetches the contract's sequence number from the node,
// builds a Charge message signed with the device key (query id = now, valid for 300 s) and posts
// it to "device/charge" for the node to submit. A later "/charge-nudge" overwrites paidUntil and
// the tariff with the node's values (the contract's own paidUntil).
//
// A period is never paid twice. Before the Charge goes out, paidUntil is moved one period on from
// the later of now and the old paidUntil, and the Charge is remembered as pending (its contract,
// seqno and validUntil, paidUntil as recorded and as it was before: PendingCharge,
// agent/loops/pending_charge.h, in a small file beside the contract file); both are written to
// stable storage, the record first, and no Charge is sent when either write fails. Until the
// Charge is settled:
//   - a "/charge-nudge" whose paidUntil is older than the recorded one does not move paidUntil
//     back (the node may read a chain that has not applied the Charge yet); the rest of the nudge
//     (tariff, group) is stored, and its paidUntil is remembered as the latest nudge's. A nudge
//     with a paidUntil at least as late as the recorded one is stored as it is;
//   - no other Charge is signed.
// Each tick first settles the pending Charge, with the contract's seqno (GET "/device/seqno"):
//   - the contract has moved past the Charge's seqno: it landed. paidUntil is at least what the
//     Charge recorded (raised to it when it was given back and a power cut came before the record
//     said so, WARN "ChargeLoop: Charge seqno=<n> landed (contract seqno=<m>); paidUntil back to
//     <p>, the period it paid for"), and the record stays as "landed" for a while: a nudge built
//     from a chain view older than the one that showed the Charge can still come while its stamp
//     is accepted, also after one as late as the Charge, so an older paidUntil stays held until
//     180 s (PendingCharge::kLandedHoldSeconds) have passed; from then on nudges are
//     authoritative again. No other signed message of the device carries a Charge's seqno while
//     the Charge is unsettled (registration leaves its SetNode out meanwhile,
//     agent/node/registration_service.h, and the start report waits), and no Charge is signed
//     with the seqno of a SetNode or start report that may still land (INFO "ChargeLoop: a
//     SetNode or start report signed with seqno=<n> may still land; the Charge waits for it"),
//     nor, after a start, before this run's registration has signed its own (one a run before the
//     start posted leaves no trace; at most 360 s), so the seqno moving past a Charge is the
//     Charge's doing.
//   - the contract still expects the seqno and the Charge's validUntil lies more than a minute
//     (the chain's margin) in the past: it can no longer land. paidUntil := the latest nudge's
//     value since the Charge, else the value before it (unless paidUntil was set to something else
//     since); the record is dropped, and the same tick charges again when due.
//   - otherwise, or when the seqno cannot be read: the Charge stays pending, the tick ends
//     (WARN "... may still land; the contract's seqno cannot be read (<text>)", or, past
//     validUntil and the margin, "... has either landed or is lost (validUntil=<t>); ...").
//   A clock set back since the Charge was signed: its validUntil is held to now + 300 s at every
//   tick (no Charge signed before now is valid longer), WARN "ChargeLoop: the clock was set back:
//   ...", so the jump does not hold the loop for its size.
//   A Charge signed for another contract than the device's (bound anew since) is forgotten. A
//   record of unknown seqno (its file could not be read) is dropped once no Charge signed before
//   it was read can land, with nothing given back: one may have landed meanwhile, so the node's
//   next nudge decides.
// A refusal settles the Charge's period at once. The node answered with a code other than 2.05,
// and the contract (GET "/device/seqno" again) still expects the Charge's seqno, which proves it
// was not taken yet: the period is given back as above, so the next tick charges again when due.
// But a node may refuse a Charge that it has queued or passed on all the same, so the record
// stays, marked refused (it holds no nudge back). At the next tick's settlement:
//   - the contract has moved past the seqno: the refused Charge landed after all. paidUntil :=
//     what it paid for (unless a nudge set a later value since), WARN "ChargeLoop: Charge
//     seqno=<n> was refused, but it has landed (contract seqno=<m>); paidUntil back to <p>", and
//     the record becomes "landed" as above; no Charge is signed for that period;
//   - the contract still expects the seqno: the tick charges when due with that same seqno (the
//     one it has just read), so at most one of the two Charges can land; the new Charge's record
//     replaces the refused one. A refused Charge that can no longer land is dropped.
// A refusal after the contract moved past that seqno (a node that took the Charge and then refused
// a retransmission of it, or a seqno answer that lagged behind) keeps the period paid and records
// the Charge as landed, so an older nudge is held for 180 s as above (the WARN names until when);
// one whose seqno cannot be read keeps both, for the next tick to settle.
//
// Power cuts: of the two files, whichever is written first, every state between the writes is one
// the next start settles without paying twice or losing the period. The record goes first when a
// Charge is recorded (a record whose period is not in the state is settled harmlessly) and for a
// nudge (what it left held); the state goes first when a period is given back or a landing raises
// it (a landed Charge on record with its period not in the state would be paid again). A Charge
// found landed always has its period, whatever the state file says, and so has a record already
// marked landed: each look raises paidUntil to its period when the state falls short of it (WARN
// "ChargeLoop: Charge seqno=<n> was seen landed at <t>; paidUntil back to <p>, the period it paid
// for"), so the first look after a start mends a state file that an older program left so.
//
// Other threads write the same two files: "/sync" and "/charge-nudge" finishing, registration, the
// state-proof gate, pairing. Each writes the whole state as it is in memory, so one that wrote
// between the charge loop's two writes would put the charge loop's change on disk in the wrong
// order (a "/sync" writing the new paidUntil before the Charge's record exists; a nudge writing
// the record "refused" or "landed" before the state that goes with it). Two designs give "never one
// without the other on disk": the record and its period in one file written at once, or one lock
// across both writes that every writer of either file takes. This one takes the lock
// (FileDeviceState::writeMutex): it keeps both files and their formats as they are (nothing to
// migrate), keeps the order above, which was reasoned out write by write and is tested with a
// power cut after each write, and clang's thread-safety analysis checks that every write of the
// contract file (FileDeviceState::commitHeld, save) and of the record (PendingCharge::commitHeld)
// holds it. The charge loop takes it before its change in memory and lets it go after its second
// write; the change is visible in memory meanwhile (a nudge that comes then decides on it, as it
// would once both are written), but no file is written from it by anyone else, and nothing leaves
// the device on it before both are durable (the Charge is posted after). A writer that comes
// meanwhile waits for the lock, on its own thread (never under the CoAP mutex), and then writes
// what memory holds by then, the charge loop's change and its own together.
//
// The body posted is compact JSON with sorted members:
//   {"a": contract, "k": device key (hex), "q": query id (decimal string),
//    "s": signature (base64), "sn": sequence number (decimal string),
//    "tf": {"fee", "minBalance", "period", "profitShare", "signature", "validUntil"},
//    "vu": valid until (number)}
//
// A node that refuses every Charge (a balance below the minimum) would keep a refused Charge on
// record for good, each look signing the next with the same seqno, and with it the registration's
// SetNode and the start report, which may not carry the seqno of a Charge that may still land. So a
// message left out for a refused Charge takes the turn (PendingCharge::turnOfSignedMessage): the
// loop signs no Charge (INFO "ChargeLoop: a SetNode or start report waits for seqno=<n>, which a
// refused Charge held; no Charge is signed until it has gone out"), the refused Charge comes to
// the end of its validity and its margin and is dropped, and the message is signed with the seqno
// then; Charges go on after it. A SetNode is thus signed at most 6 minutes after the last refused
// Charge was (its validity and the chain's margin), plus a look of this loop and one of the alive
// loop; never while a Charge with its seqno could still land.
//
// Runs on its own thread; no lock is held during a node request. The state lock is held
// exclusively only to set paidUntil and the pending Charge together; the store's writeMutex is held
// from that change until both files are written (above).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/loops/loop_stop.h"
#include "foundation/device_state.h"
#include "ton/messages.h"

namespace infrastructure::coap {
class NodeClient;
}

namespace application {

// Whether a charge is due at `now`: paidUntil already past, or less than a quarter of the period
// (integer division) ahead. Computed without overflow for any paidUntil and now.
bool chargeDue(int64_t paidUntil, uint32_t period, int64_t now);

// Whether the cached tariff may no longer be used at `now` (validUntil 0 never expires; a
// tariff is still good in the very second it names).
bool tariffExpired(uint32_t validUntil, int64_t now);

// The cached tariff of a device state.
infrastructure::ton::ChargeTariff cachedTariff(const DeviceState& state);

// The "device/charge" body of a signed Charge.
std::string chargeRequestJson(const infrastructure::ton::SignedCharge& charge);

// The device key's Ed25519 signature of `bytes` (the Charge's envelope digest).
std::vector<uint8_t> signWithDeviceKey(const std::vector<uint8_t>& bytes);

// What one tick came to.
enum class ChargeTick {
  NotApplicable,  // a cached value is missing (no address, group, tariff, paidUntil)
  NotDue,         // outside the renewal window
  TariffExpired,  // WARN "ChargeLoop: cached tariff expired (...)"
  NoEndpoint,     // no node endpoint yet: silent, nothing sent, paidUntil as it was
  Failed,         // ERROR "ChargeLoop: charge attempt failed: <text>": no Charge went out
                  // (seqno fetch, signing or the paidUntil record failed), paidUntil as it was
  Charged,        // INFO "ChargeLoop: submitted Charge (...)": the node took it; paidUntil
                  // advanced and saved, the Charge pending
  Pending,        // a Charge signed earlier may still land (or its seqno cannot be read, WARN
                  // "ChargeLoop: Charge seqno=<n> may still land; the contract's seqno cannot be
                  // read (<text>)"), or a SetNode or start report signed with the contract's seqno
                  // may (INFO "ChargeLoop: a SetNode or start report signed with seqno=<n> may
                  // still land; the Charge waits for it"), or one waits for the seqno of a refused
                  // Charge (INFO "ChargeLoop: a SetNode or start report waits for seqno=<n>, ...",
                  // above): nothing signed. A Charge settled first
                  // logs INFO "ChargeLoop: Charge seqno=<n> landed (contract seqno=<m>)" or "...
                  // can no longer land (validUntil=<t>, contract seqno=<m>); paidUntil back to
                  // <p>", and the tick goes on to one of the other outcomes (so does a refused
                  // Charge found landed after all: WARN "ChargeLoop: Charge seqno=<n> was refused,
                  // but it has landed (contract seqno=<m>); paidUntil back to <p>" or "...;
                  // paidUntil as a nudge has set it since")
  Refused,        // ERROR "ChargeLoop: charge attempt failed: <text>", then INFO "ChargeLoop:
                  // Charge seqno=<n> refused; paidUntil back to <t>": paidUntil as it was (or, when
                  // a nudge set it meanwhile, "...; paidUntil as a nudge has set it since"); the
                  // Charge stays on record, marked refused, and the next tick settles it first
                  // (above), then charges when due with a new query id and the contract's seqno
  Unsettled,      // ERROR "ChargeLoop: charge attempt failed: <text>" (no answer, or a refusal
                  // that does not prove the Charge was not taken), then WARN "ChargeLoop: Charge
                  // seqno=<n> <why>; paidUntil stays <t> while it may still land: ..." or, when
                  // the contract has moved past it, "...; taken as landed: paidUntil stays <t>, and
                  // a nudge with an older paidUntil is held until <t2>": paidUntil advanced and
                  // saved; the Charge stays pending (or landed)
};

// One check at `now` and, when due, one charge through `client`.
ChargeTick chargeTick(const infrastructure::coap::NodeClient& client, int64_t now);

// Ticks every `interval` (the first at once; with an interval below 1 s the next follows at
// once) until `stop` is stopped. Logs INFO "ChargeLoop: starting (interval=<n>s)"; an exception
// escaping a tick is logged as ERROR "ChargeLoop: tick error: <text>".
void runChargeLoop(int64_t intervalSeconds, const infrastructure::coap::NodeClient& client,
                   LoopStop& stop);
// The service's charge thread: the process's node client, never stopped.
void runChargeLoop(int64_t intervalSeconds);

}  // namespace application
