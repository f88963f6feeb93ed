// The Charge that the device signed and that may still land, remembered until the contract shows
// what became of it.
//
// A Charge is signed for the seqno the contract expects and is valid until its validUntil (the
// query time + 300 s); the node submits it, and the chain applies it some blocks later. Until then
// the node's "/charge-nudge" may still carry the contract's paidUntil from before the Charge
// (nudges carry no seqno). Taken at its word, such a nudge gives back the period the Charge pays
// for, and the charge loop signs a second Charge for it. So from the moment the charge loop records
// paidUntil for a Charge until it has settled that Charge (charge_loop.h), this record holds:
//   - the Charge: its contract, seqno and validUntil;
//   - paidUntil as recorded for the Charge, and as it was before;
//   - the paidUntil of the latest "/charge-nudge" that came meanwhile, by its minute stamp (see
//     admitNudge);
//   - whether the node refused it while the contract still expected its seqno (the period has
//     been given back, but the node may have passed the Charge on all the same);
//   - once the contract shows it taken, when that was seen ("landed"): a nudge built from a view
//     of the chain that lags behind the one that showed it can still arrive while its stamp lasts.
//
// Beside the Charge, and also while none is pending, it keeps the stamp of the nudge that set
// paidUntil as it stands (a node's nudges may come out of order: a retransmission, a relay queue,
// two workers), so that an older one never moves it back.
//
// The record lives beside the contract file, written through writeFile (atomically and durably),
// so that a restart between the Charge and the chain applying it keeps it:
//
//   <contract file>.charge.json   one compact JSON object, sorted keys:
//     "before": paidUntil before the Charge, "contract": the contract's address, "nudged": the
//     latest nudge's paidUntil (only when one came), "paidUntil": paidUntil recorded for the
//     Charge, "seqno": the Charge's seqno, "validUntil": its validUntil (Unix seconds),
//     "version": 1; and, added later (a file without them reads as neither): "refused": true
//     after a proven refusal, "landedAt": when the contract was seen past the seqno (Unix
//     seconds, the device's clock). Both need "seqno" and "paidUntil", and never come together.
//     "nudgedStamp": the minute stamp of the nudge that "nudged" came with (Unix seconds of the
//     minute's start; absent in older files).
//   and, with or without a Charge: "markStamp" and "markPaidUntil", the stamp and the paidUntil
//     of the nudge that last set paidUntil (both or neither).
//   {"version":1} alone: no Charge pending. A missing file: none either (the first Charge).
//
// A file that exists but cannot be read (not a regular file, larger than kMaxFileBytes, not the
// JSON above) may have held a Charge that can still land. It is never taken for empty: the record
// becomes a Charge of unknown seqno valid until now + 300 s (the latest validUntil that a Charge
// signed before this moment can carry), an ERROR names the file and the reason (never its bytes),
// and that record is written back at the next commit. A validUntil later than now + 300 s is held
// to that bound the same way, with a WARN: no Charge signed before now is valid longer, and a
// record from a clock that ran ahead must not hold the charge loop for ever. A "landedAt" later
// than now is held to now (and written back), for the same reason.
//
// The record and the contract file's paidUntil must agree on disk at every moment a power cut can
// come. Every write of this file holds FileDeviceState::writeMutex, the lock every write of the
// contract file holds (foundation/storage/file_device_state.h); the charge loop holds it across a
// change of both in memory and their two writes, in the order charge_loop.h gives, so that no
// other thread's write of either file (a "/sync", a nudge, a registration, the state-proof gate)
// falls between them with its copy of the half-written change.
//
// Thread safety: every operation may be called from any thread. mutex_ guards the record and is
// held for no I/O; it may be taken under FileDeviceState::stateMutex (the nudge decides inside the
// locked change of the device state, the charge loop records and settles there too), never the
// other way round. commit() takes FileDeviceState::writeMutex (commitHeld() for a caller that
// holds it), then writeMutex_ (taken before mutex_), and waits for the disk: never call it under
// the CoAP mutex or under stateMutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "foundation/storage/file_device_state.h"
#include "platform/thread_safety.h"

namespace application {

struct PendingChargeRecord {
  std::string contract;
  std::optional<uint64_t> seqno;       // unknown only after a file that could not be read
  int64_t validUntil = 0;              // Unix seconds
  std::optional<int64_t> paidUntil;    // as recorded for the Charge (unknown as seqno)
  std::optional<int64_t> before;       // paidUntil before the Charge (unknown as seqno)
  std::optional<int64_t> nudged;       // the latest nudge's paidUntil since the Charge
  std::optional<int64_t> nudgedStamp;  // that nudge's minute stamp (unknown in older files)
  bool refused = false;             // refused while the contract expected seqno; period given back
  std::optional<int64_t> landedAt;  // when the contract was seen past seqno (Unix seconds)

  bool operator==(const PendingChargeRecord&) const = default;
};

// The nudge that set paidUntil as it stands: its minute stamp (Unix seconds of the minute's start)
// and the paidUntil it brought.
struct NudgeMark {
  int64_t stamp = 0;
  int64_t paidUntil = 0;

  bool operator==(const NudgeMark&) const = default;
};

// What a nudge's paidUntil came to (PendingCharge::admitNudge).
enum class NudgeVerdict {
  Stored,         // paidUntil takes it
  HeldPending,    // older than the paidUntil of a Charge that may still land
  HeldLanded,     // older than the paidUntil of a Charge that landed moments ago
  HeldOutOfDate,  // older than paidUntil, and built no later than the nudge that set it
};

class PendingCharge {
 public:
  // The file's name is the contract file's path followed by this.
  static constexpr const char* kFileSuffix = ".charge.json";
  // A file larger than this is not one that was written here (the record takes some 200 bytes).
  static constexpr uint64_t kMaxFileBytes = 4096;
  // How long a Charge signed before now can still be valid: its validUntil is its query time +
  // this.
  static constexpr int64_t kChargeValiditySeconds = 300;
  // How long after a Charge was seen landed a nudge older than its paidUntil is still held: a
  // nudge's stamp is accepted for up to 120 s after it was made (the node-signal replay guard keeps
  // it that long), and its chain view may be older still by some blocks.
  static constexpr int64_t kLandedHoldSeconds = 180;

  PendingCharge() = default;
  PendingCharge(const PendingCharge&) = delete;
  PendingCharge& operator=(const PendingCharge&) = delete;

  // The process's record, kept beside the device state's contract file, read from there at the
  // first call (and again whenever the contract path has changed, as between tests). Call it
  // outside FileDeviceState::stateMutex; the reference may then be used under it.
  static PendingCharge& instance();

  // Reads the record of the file at `path` ("" = kept in memory only) unless that path is open
  // already. The file is read without mutex_ held; `now` bounds a validUntil (see above).
  void open(const std::string& path, int64_t now) EXCLUDES(mutex_);

  // The pending Charge, if any.
  std::optional<PendingChargeRecord> current() const EXCLUDES(mutex_);

  // Remembers `record` as the pending Charge, in memory; commit() writes it.
  void set(const PendingChargeRecord& record) EXCLUDES(mutex_);

  // Holds the record, in memory, to what a clock at `now` allows when the clock was set back since
  // it was written: an unlanded Charge's validUntil to now + kChargeValiditySeconds, a landedAt to
  // now. Returns the record as it was when that changed it; commit() writes the change.
  std::optional<PendingChargeRecord> holdToClock(int64_t now) EXCLUDES(mutex_);

  // Forgets the pending Charge, in memory; commit() writes that. Returns whether there was one.
  // The nudge mark stays.
  bool clear() EXCLUDES(mutex_);

  // The nudge that set paidUntil last, if one is known.
  std::optional<NudgeMark> mark() const EXCLUDES(mutex_);

  // The rule for a "/charge-nudge" that brings `nudged`, stamped `stamp` (the start of the minute
  // its signature is over), at `now` while paidUntil is `current`: whether paidUntil may take
  // `nudged`, and if not, why.
  //   - A nudge older than `current` whose stamp is not later than that of the nudge that set
  //     `current` (the mark) is held: it was built no later than the one that set paidUntil, so
  //     it cannot know more.
  //   - With a Charge that landed: held while `nudged` is older than the Charge's paidUntil and
  //     kLandedHoldSeconds have not passed since landedAt (a nudge as late as the Charge does not
  //     end the hold: older ones built before it may still come while their stamps last); once
  //     they have passed, the record is dropped.
  //   - With one still pending: the nudge's paidUntil is remembered as the latest (the one with
  //     the latest stamp; within one minute, the later paidUntil) for when the Charge can no
  //     longer land, and it may be stored only when it is not older than paidUntil as recorded
  //     for the Charge (or, when that is unknown, than `current`): an older one is what a node
  //     reading a chain that has not applied the Charge yet sends. A refused Charge (its period
  //     given back) holds nothing.
  // A nudge whose paidUntil is stored becomes the mark.
  NudgeVerdict admitNudge(int64_t nudged, int64_t stamp, int64_t current, int64_t now)
      EXCLUDES(mutex_);

  // Whether a Charge is being signed, or is on record and has not settled: pending, or refused (it
  // may have been passed on all the same). Its seqno is taken until it settles: no other signed
  // message may carry it, since the device tells which of its messages the contract took only by
  // the seqno moving past it.
  bool unsettled() const EXCLUDES(mutex_);

  // Another message the device signs with the contract's seqno (a registration's SetNode or
  // RegisterInfo, the start report), up to `seqno`, valid until `validUntil`: the charge loop
  // signs no Charge with that seqno or an earlier one while it may still land. Noted before the
  // message is signed; refused (false, nothing noted) while a Charge is unsettled or being signed,
  // since the Charge holds the seqno; refused for a refused Charge, it takes the turn
  // (turnOfSignedMessage). Kept in memory only: what a run before this start signed is
  // held by beginChargeAttempt's start-up rule instead.
  // `now` is the time of the note.
  bool noteSignedMessage(uint64_t seqno, int64_t validUntil, int64_t now) EXCLUDES(mutex_);

  // The charge loop, about to sign a Charge with `seqno` at `now`. While a message noted above
  // with that seqno or a later one may still land (its validUntil, with a minute's margin for the
  // chain's clock, has not passed), returns that message's seqno and reserves nothing. So it does,
  // returning `seqno`, before this run has noted a message of its own, until a message signed
  // before the record was opened can no longer land (open's `now` + kChargeValiditySeconds + the
  // margin): a run killed after posting a SetNode or start report leaves no trace of its seqno,
  // and this run's registration signs with the same seqno (or a later one, once that landed), so
  // its note holds the earlier message too. Not when the file held an unsettled Charge: no
  // message was signed after it was recorded, and none signed before could land by then (the
  // same rule held in the run that signed it). Otherwise returns nullopt, and the seqno is the
  // Charge's until endChargeAttempt(): noteSignedMessage refuses meanwhile (and afterwards while
  // the Charge is unsettled).
  std::optional<uint64_t> beginChargeAttempt(uint64_t seqno, int64_t now) EXCLUDES(mutex_);
  void endChargeAttempt() EXCLUDES(mutex_);

  // Whether the charge loop leaves the seqno to a signed message that waits for it: returns the
  // refused Charge's seqno while the turn is the message's, nullopt otherwise.
  //
  // A refused Charge may still land (a node that passed it on before refusing it) until its
  // validUntil and the chain's margin have passed, so no other message may carry its seqno until
  // then; and the charge loop signs the next Charge with that same seqno a minute later, valid for
  // five minutes more. Left so, a node that refuses every Charge (a balance below the minimum)
  // holds a SetNode and the start report back for as long as it refuses. So the turn goes to the
  // message: from a noteSignedMessage refused, or a messageWaits, while a refused Charge is on
  // record (and from the start when the file holds a refused Charge: this run's registration is
  // about to sign; a message left out again once the turn has lapsed takes it anew), no
  // Charge is signed until the message has been noted, and for kFollowUpSeconds after that (the
  // start report follows the registration's SetNode in the same pass), but for at most
  // kTurnSeconds from when the message took the turn: long enough for the last refused Charge to
  // become unable to land (at most kChargeValiditySeconds + the chain's margin after it was
  // signed), for the charge loop's next look to drop it and for the main loop to register again
  // (its alive loop looks before each alive, every `timeout.alive`: 30 s by default); after that,
  // Charges go on as before (a registration that keeps failing for another reason must not hold the
  // charging for ever). The message is signed only once the refused Charge's record has been
  // dropped, which happens only once it can no longer land: never are two messages that may each
  // land signed with one seqno.
  std::optional<uint64_t> turnOfSignedMessage(int64_t now) const EXCLUDES(mutex_);
  // A message was left out at `now` for an unsettled Charge without asking noteSignedMessage (the
  // registration looks at unsettled() first): it takes the turn as a refused note does.
  void messageWaits(int64_t now) EXCLUDES(mutex_);
  static constexpr int64_t kTurnSeconds = 600;
  static constexpr int64_t kFollowUpSeconds = 30;

  // Writes the record to its file, durably, unless a write since its last change has done so.
  // Nothing with no file. Throws what writeFile throws; the record stays as it is in memory.
  void commit() EXCLUDES(infrastructure::storage::fileDeviceState.writeMutex, mutex_, writeMutex_);
  void commitHeld() REQUIRES(infrastructure::storage::fileDeviceState.writeMutex)
      EXCLUDES(mutex_, writeMutex_);

 private:
  void markChanged() REQUIRES(mutex_) { ++serial_; }
  // The turn goes to a waiting message, when a refused Charge holds the seqno.
  void takeTurn(int64_t now) REQUIRES(mutex_);

  threading::Mutex writeMutex_ ACQUIRED_BEFORE(mutex_);
  mutable threading::Mutex mutex_;
  bool opened_ GUARDED_BY(mutex_) = false;
  std::string path_ GUARDED_BY(mutex_);
  std::optional<PendingChargeRecord> record_ GUARDED_BY(mutex_);
  std::optional<NudgeMark> mark_ GUARDED_BY(mutex_);
  // The latest message noted by noteSignedMessage: its seqno and validUntil.
  std::optional<std::pair<uint64_t, int64_t>> signedMessage_ GUARDED_BY(mutex_);
  // The last second of beginChargeAttempt's start-up rule (INT64_MIN: none).
  int64_t startHoldUntil_ GUARDED_BY(mutex_) = INT64_MIN;
  // Between beginChargeAttempt and endChargeAttempt.
  bool chargeAttempt_ GUARDED_BY(mutex_) = false;
  // turnOfSignedMessage: since when a message waits for a refused Charge's seqno (INT64_MIN:
  // none), the seqno it waits for, and until when the one that follows it has its turn.
  int64_t turnSince_ GUARDED_BY(mutex_) = INT64_MIN;
  uint64_t turnSeqno_ GUARDED_BY(mutex_) = 0;
  int64_t followUpUntil_ GUARDED_BY(mutex_) = INT64_MIN;
  // Changes to the record so far, and the change that the file holds.
  uint64_t serial_ GUARDED_BY(mutex_) = 0;
  uint64_t written_ GUARDED_BY(writeMutex_) = 0;
};

// The text of the file for `record` (nullopt: no Charge pending) and `mark`.
std::string pendingChargeText(const std::optional<PendingChargeRecord>& record,
                              const std::optional<NudgeMark>& mark = std::nullopt);

}  // namespace application
