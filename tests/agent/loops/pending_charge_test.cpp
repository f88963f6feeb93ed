#include "agent/loops/pending_charge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "foundation/helpers.h"
#include "support/test_support.h"

namespace {

using application::NudgeMark;
using application::NudgeVerdict;
using application::PendingCharge;
using application::PendingChargeRecord;

constexpr int64_t kNow = 1'800'000'000;

PendingChargeRecord charge42() {
  PendingChargeRecord record;
  record.contract = "0:" + std::string(64, 'd');
  record.seqno = 42;
  record.validUntil = kNow + 300;
  record.paidUntil = kNow + 86400;
  record.before = kNow - 3600;
  return record;
}

// What a restart finds: a second record opened on the file the first one wrote.
std::optional<PendingChargeRecord> reopened(const std::string& path, int64_t now = kNow) {
  PendingCharge again;
  again.open(path, now);
  return again.current();
}

std::optional<NudgeMark> reopenedMark(const std::string& path) {
  PendingCharge again;
  again.open(path, kNow);
  return again.mark();
}

TEST(PendingCharge, SurvivesARestartWithTheNudgeHeldMeanwhile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("c.json.charge.json");
  PendingCharge pending;
  pending.open(path, kNow);
  EXPECT_FALSE(pending.current()) << "a missing file: no Charge pending";
  pending.set(charge42());
  pending.commit();
  EXPECT_EQ(reopened(path), charge42());

  // Older than recorded: held; not older: stored. The latest nudge by its stamp is remembered (of
  // two with one stamp, the later paidUntil), whatever order they came in.
  constexpr int64_t kPaid = kNow + 86400;
  EXPECT_EQ(pending.admitNudge(kNow - 3600, kNow - 120, kPaid, kNow), NudgeVerdict::HeldPending);
  EXPECT_EQ(pending.admitNudge(kPaid, kNow - 60, kPaid, kNow), NudgeVerdict::Stored);
  EXPECT_EQ(pending.admitNudge(kNow - 60, kNow, kPaid, kNow), NudgeVerdict::HeldPending);
  EXPECT_EQ(pending.admitNudge(kNow - 120, kNow, kPaid, kNow), NudgeVerdict::HeldPending);
  EXPECT_EQ(pending.admitNudge(kNow - 7200, kNow - 60, kPaid, kNow), NudgeVerdict::HeldPending);
  pending.commit();
  PendingChargeRecord nudged = charge42();
  nudged.nudged = kNow - 60;
  nudged.nudgedStamp = kNow;
  EXPECT_EQ(reopened(path), nudged);
  EXPECT_EQ(reopenedMark(path), (NudgeMark{kNow - 60, kPaid})) << "the nudge that set paidUntil";

  // A refused Charge and a landed one keep their marks across a restart.
  PendingChargeRecord refused = nudged;
  refused.refused = true;
  pending.set(refused);
  pending.commit();
  EXPECT_EQ(reopened(path), refused);
  PendingChargeRecord landed = charge42();
  landed.landedAt = kNow + 60;
  pending.set(landed);
  pending.commit();
  EXPECT_EQ(reopened(path, kNow + 60), landed);
  // A landing seen "later" than now (a clock that ran ahead) is held to now.
  landed.landedAt = kNow;
  EXPECT_EQ(reopened(path), landed);

  // A file written before the marks existed reads as a Charge still pending.
  writeFile(path,
            R"({"before":1799996400,"contract":"0:)" + std::string(64, 'd') +
                R"(","paidUntil":1800086400,"seqno":42,"validUntil":1800000300,"version":1})",
            0600);
  EXPECT_EQ(reopened(path), charge42());

  EXPECT_TRUE(pending.clear());
  EXPECT_FALSE(pending.clear());
  pending.commit();
  EXPECT_EQ(readFile(path), R"({"markPaidUntil":1800086400,"markStamp":1799999940,"version":1})")
      << "the nudge mark outlives the Charge";
  EXPECT_FALSE(reopened(path));
  // Without a Charge a nudge is authoritative, unless it was built no later than the one that set
  // paidUntil as it stands.
  EXPECT_EQ(pending.admitNudge(kNow - 3600, kNow - 60, kPaid, kNow), NudgeVerdict::HeldOutOfDate);
  EXPECT_EQ(pending.admitNudge(kNow - 3600, kNow + 60, kPaid, kNow), NudgeVerdict::Stored);
  EXPECT_FALSE(pending.current());
  pending.commit();
  EXPECT_EQ(reopenedMark(path), (NudgeMark{kNow + 60, kNow - 3600}));
  // A file of the present format without a mark reads as none.
  writeFile(path, R"({"version":1})", 0600);
  EXPECT_FALSE(reopenedMark(path));
}

// Nudges may come out of order (a retransmission, a relay queue, a node with two workers): one
// built no later than the nudge that set paidUntil as it stands never moves it back; a later one,
// or one that moves it forward, is the node's word. Once something else set paidUntil (a Charge, a
// give-back), the mark no longer speaks for it.
TEST(PendingCharge, ANudgeBuiltNoLaterThanTheOneThatSetPaidUntilNeverMovesItBack) {
  constexpr int64_t kSet = kNow + 86400;  // paidUntil as the marked nudge set it
  constexpr int64_t kStamp = kNow - 60;   // that nudge's stamp
  struct Case {
    const char* name;
    int64_t nudged;
    int64_t stamp;
    int64_t current;
    NudgeVerdict verdict;
  };
  const Case cases[] = {
      {"older, same minute", kNow - 3600, kStamp, kSet, NudgeVerdict::HeldOutOfDate},
      {"older, a minute before", kNow - 3600, kStamp - 60, kSet, NudgeVerdict::HeldOutOfDate},
      {"older, a minute later", kNow - 3600, kStamp + 60, kSet, NudgeVerdict::Stored},
      {"later, a minute before", kSet + 60, kStamp - 60, kSet, NudgeVerdict::Stored},
      {"the same value, a minute before", kSet, kStamp - 60, kSet, NudgeVerdict::Stored},
      {"older, same minute, paidUntil set by other means since", kNow - 3600, kStamp, kSet + 86400,
       NudgeVerdict::Stored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingCharge pending;
    pending.open("", kNow);
    ASSERT_EQ(pending.admitNudge(kSet, kStamp, kNow, kNow), NudgeVerdict::Stored);
    EXPECT_EQ(pending.admitNudge(c.nudged, c.stamp, c.current, kNow), c.verdict);
    if (c.verdict == NudgeVerdict::Stored) {
      EXPECT_EQ(pending.mark()->paidUntil, c.nudged);
      EXPECT_EQ(pending.mark()->stamp, c.nudged == kSet ? kStamp : c.stamp)
          << "the same value keeps the later stamp";
    } else {
      EXPECT_EQ(pending.mark(), (NudgeMark{kStamp, kSet}));
    }
  }
}

// A file that cannot be taken as a record may have held a Charge that can still land: the record
// becomes a Charge of unknown seqno valid for 300 s from now, written back at the next commit.
TEST(PendingCharge, AFileThatCannotBeReadHoldsOlderNudgesForTheLongestValidity) {
  struct Case {
    const char* name;
    std::string content;  // empty: a directory stands there
  };
  const Case cases[] = {
      {"garbage", "\x01garbage"},
      {"cut short", R"({"version":1,"seqno":4)"},
      {"an array", "[1]"},
      {"another version", R"({"version":2})"},
      {"no version", R"({"seqno":42,"validUntil":1800000300})"},
      {"a seqno as text", R"({"seqno":"42","validUntil":1800000300,"version":1})"},
      {"a negative seqno", R"({"seqno":-1,"validUntil":1800000300,"version":1})"},
      {"validUntil beyond 64 bits",
       R"({"seqno":42,"validUntil":18446744073709551615,"version":1})"},
      {"a fraction", R"({"seqno":42,"validUntil":1800000300.5,"version":1})"},
      {"a Charge without validUntil", R"({"seqno":42,"version":1})"},
      {"paidUntil without before", R"({"paidUntil":5,"seqno":42,"validUntil":1,"version":1})"},
      {"refused as text", R"({"refused":"yes","seqno":42,"validUntil":1,"version":1})"},
      {"landed without paidUntil", R"({"landedAt":1,"seqno":42,"validUntil":1,"version":1})"},
      {"refused without seqno",
       R"({"before":1,"paidUntil":5,"refused":true,"validUntil":1,"version":1})"},
      {"both refused and landed",
       R"({"before":1,"landedAt":1,"paidUntil":5,"refused":true,"seqno":42,"validUntil":1,)"
       R"("version":1})"},
      {"a nudge stamp without its nudge",
       R"({"before":1,"nudgedStamp":1,"paidUntil":5,"seqno":42,"validUntil":1,"version":1})"},
      {"a mark's stamp without its paidUntil", R"({"markStamp":1,"version":1})"},
      {"too large", R"({"version":1,"x":")" + std::string(5000, 'a') + "\"}"},
      {"a directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("c.json.charge.json");
    if (c.content.empty()) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      writeFile(path, c.content, 0600);
    }
    testing::internal::CaptureStderr();
    PendingCharge pending;
    pending.open(path, kNow);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] ChargeLoop: pending Charge record " + path + " cannot be read ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("older nudges are held back until 1800000300"), std::string::npos) << log;
    EXPECT_EQ(log.find("garbage"), std::string::npos) << "never the file's bytes";
    PendingChargeRecord unknown;
    unknown.validUntil = kNow + 300;
    EXPECT_EQ(pending.current(), unknown);
    // Held against the paidUntil the device has, since the recorded one is unknown.
    EXPECT_EQ(pending.admitNudge(kNow - 1, kNow - 60, kNow, kNow), NudgeVerdict::HeldPending);
    EXPECT_EQ(pending.admitNudge(kNow, kNow - 60, kNow, kNow), NudgeVerdict::Stored);
    if (c.content.empty()) continue;
    pending.commit();
    unknown.nudged = kNow;
    unknown.nudgedStamp = kNow - 60;
    EXPECT_EQ(reopened(path), unknown);
  }
}

TEST(PendingCharge, AValidityBeyondAnyChargeSignedBeforeNowIsHeldToIt) {
  testsupport::TempDir dir;
  const std::string path = dir.file("c.json.charge.json");
  PendingChargeRecord record = charge42();
  record.validUntil = 9'000'000'000'000'000'000;
  writeFile(path, application::pendingChargeText(record), 0600);
  testing::internal::CaptureStderr();
  const std::optional<PendingChargeRecord> read = reopened(path);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN ] ChargeLoop: pending Charge record " + path +
                     " is valid until 9000000000000000000, later than any Charge signed before "
                     "now; held until 1800000300"),
            std::string::npos)
      << log;
  EXPECT_EQ(read, charge42());
  // Within the bound it is taken as written.
  EXPECT_EQ(reopened(path, 9'000'000'000'000'000'000 - 300)->validUntil, 9'000'000'000'000'000'000);
}

// Once the Charge landed, a nudge built from a chain view that lags behind can still come while
// its stamp is accepted, also after one as late as the Charge came (a retransmission, a relay
// queue, a second worker of the node): an older paidUntil is held until the stamp's lifetime with
// its margin has passed; then the record is gone. A refused Charge (its period given back) holds
// nothing.
TEST(PendingCharge, ALandedChargeHoldsOlderNudgesForAStampsLifetime) {
  constexpr int64_t kPaid = kNow + 86400;
  constexpr int64_t kLanded = kNow + 60;
  constexpr int64_t kHold = PendingCharge::kLandedHoldSeconds;
  struct Case {
    const char* name;
    bool refused;  // else landed at kLanded
    int64_t nudged;
    int64_t at;
    NudgeVerdict verdict;
    bool kept;  // the record is still there afterwards
  };
  const Case cases[] = {
      {"landed: an older nudge at once", false, kNow - 3600, kLanded, NudgeVerdict::HeldLanded,
       true},
      {"landed: an older nudge one second before the hold ends", false, kNow - 3600,
       kLanded + kHold - 1, NudgeVerdict::HeldLanded, true},
      {"landed: an older nudge once the hold has ended", false, kNow - 3600, kLanded + kHold,
       NudgeVerdict::Stored, false},
      {"landed: a nudge as late as the Charge is stored; the hold goes on", false, kPaid, kLanded,
       NudgeVerdict::Stored, true},
      {"landed: a later nudge is stored; the hold goes on", false, kPaid + 60, kLanded,
       NudgeVerdict::Stored, true},
      {"refused: an older nudge is stored (the period was given back)", true, kNow - 3600, kNow,
       NudgeVerdict::Stored, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingCharge pending;
    pending.open("", kNow);
    PendingChargeRecord record = charge42();
    if (c.refused) {
      record.refused = true;
    } else {
      record.landedAt = kLanded;
    }
    pending.set(record);
    EXPECT_EQ(pending.admitNudge(c.nudged, c.at - 60, kPaid, c.at), c.verdict);
    EXPECT_EQ(pending.current().has_value(), c.kept);
    if (c.kept && !c.refused) {
      // Still held by the same record: a stale nudge is held, even one stamped later than the
      // nudge just stored.
      const int64_t current = c.verdict == NudgeVerdict::Stored ? c.nudged : kPaid;
      EXPECT_EQ(pending.admitNudge(kNow - 3600, c.at, current, c.at), NudgeVerdict::HeldLanded);
    }
  }
}

// A run killed right after posting a SetNode or start report leaves no trace of its seqno: after a
// start, no Charge takes the contract's seqno until this run's own registration has signed (its
// note holds the earlier message too, signed with that seqno or landed), or until no message
// signed before the start can land any more.
TEST(PendingCharge, AfterAStartNoChargeIsSignedBeforeThisRunsOwnSignedMessages) {
  const int64_t lastChance = kNow + PendingCharge::kChargeValiditySeconds + 60;
  {
    PendingCharge pending;
    pending.open("", kNow);
    EXPECT_EQ(pending.beginChargeAttempt(42, kNow + 30), 42u);
    EXPECT_EQ(pending.beginChargeAttempt(42, lastChance), 42u);
    EXPECT_EQ(pending.beginChargeAttempt(42, lastChance + 1), std::nullopt);
    pending.endChargeAttempt();
  }
  PendingCharge pending;
  pending.open("", kNow);
  ASSERT_TRUE(pending.noteSignedMessage(42, kNow + 300, kNow));
  EXPECT_EQ(pending.beginChargeAttempt(42, kNow + 30), 42u) << "the registration's own SetNode";
  EXPECT_EQ(pending.beginChargeAttempt(43, kNow + 30), std::nullopt) << "once it has landed";

  // An unsettled Charge on file: nothing was signed after it, so once it is settled (here: lost),
  // the next Charge need not wait for a registration.
  testsupport::TempDir dir;
  const std::string path = dir.file("c.json.charge.json");
  writeFile(path, application::pendingChargeText(charge42()), 0600);
  PendingCharge restarted;
  restarted.open(path, kNow);
  ASSERT_TRUE(restarted.clear());
  EXPECT_EQ(restarted.beginChargeAttempt(42, kNow + 30), std::nullopt);
}

TEST(PendingCharge, WithoutAFileItIsKeptInMemory) {
  PendingCharge pending;
  pending.open("", kNow);
  pending.set(charge42());
  pending.commit();
  EXPECT_EQ(pending.current(), charge42());
}

}  // namespace

// A refused Charge may still land until its validity and the chain's margin have passed, and the
// charge loop signs the next one with the same seqno: a message left out for it takes the turn, so
// that the charge loop signs nothing over the refused Charge, which then comes to settle, and the
// message goes out. The turn lasts until that message is noted (and a moment after it, for the one
// that follows in the same pass), at most kTurnSeconds.
TEST(PendingCharge, ARefusedChargeLeavesItsSeqnoToAMessageThatWaits) {
  const int64_t turn = PendingCharge::kTurnSeconds;
  PendingChargeRecord refused = charge42();
  refused.refused = true;
  {
    PendingCharge pending;
    pending.open("", kNow);
    pending.set(refused);
    EXPECT_EQ(pending.turnOfSignedMessage(kNow), std::nullopt) << "no message waits";
    EXPECT_FALSE(pending.noteSignedMessage(42, kNow + 300, kNow));
    EXPECT_EQ(pending.turnOfSignedMessage(kNow + 1), 42u);
    EXPECT_EQ(pending.turnOfSignedMessage(kNow + turn - 1), 42u);
    EXPECT_EQ(pending.turnOfSignedMessage(kNow + turn), std::nullopt) << "never held for good";
    pending.messageWaits(kNow + turn);
    EXPECT_EQ(pending.turnOfSignedMessage(kNow + turn), 42u) << "taken again";
    // Once it cannot land, the record goes (the charge loop drops it) and the message is noted.
    ASSERT_TRUE(pending.clear());
    EXPECT_TRUE(pending.noteSignedMessage(42, kNow + turn + 400, kNow + turn + 100));
    EXPECT_EQ(pending.turnOfSignedMessage(kNow + turn + 100 + PendingCharge::kFollowUpSeconds - 1),
              42u)
        << "the start report after the SetNode";
    EXPECT_EQ(pending.turnOfSignedMessage(kNow + turn + 100 + PendingCharge::kFollowUpSeconds),
              std::nullopt);
  }
  {
    // A Charge that was not refused takes no turn: nothing is signed over it, and it settles.
    PendingCharge pending;
    pending.open("", kNow);
    pending.set(charge42());
    EXPECT_FALSE(pending.noteSignedMessage(42, kNow + 300, kNow));
    pending.messageWaits(kNow);
    EXPECT_EQ(pending.turnOfSignedMessage(kNow), std::nullopt);
  }
  // A start with a refused Charge on file: this run's registration is about to sign.
  testsupport::TempDir dir;
  const std::string path = dir.file("c.json.charge.json");
  writeFile(path, application::pendingChargeText(refused), 0600);
  PendingCharge restarted;
  restarted.open(path, kNow);
  EXPECT_EQ(restarted.turnOfSignedMessage(kNow + 60), 42u);
}
