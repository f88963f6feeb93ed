// "/charge-nudge" while a Charge the device signed may still land (agent/loops/pending_charge.h).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/agent_test_env.h"
#include "agent/api/node_signals.h"
#include "agent/loops/pending_charge.h"
#include "foundation/helpers.h"

namespace {

using namespace agenttest;
using nlohmann::json;

// While a Charge the device signed may still land, a nudge's older paidUntil is a chain that has
// not applied it yet: paidUntil stays as the Charge recorded it (the rest of the nudge is stored)
// and the nudge's value is kept with the Charge. A nudge not older is stored as it comes. Once the
// Charge landed, an older one is held while a nudge from a lagging view can still come; a refused
// Charge, whose period was given back, holds nothing.
TEST(ChargeNudge, APendingChargeHoldsAnOlderPaidUntil) {
  constexpr int64_t kRecorded = 1900000000;
  enum Record { None, Pending, LandedNow, LandedLongAgo, Refused };
  struct Case {
    const char* name;
    Record record;
    int64_t nudged;
    int64_t stored;
  };
  const Case cases[] = {
      {"no Charge pending: an older paidUntil is stored", None, kRecorded - 86400,
       kRecorded - 86400},
      {"older than the pending Charge's", Pending, kRecorded - 86400, kRecorded},
      {"as recorded", Pending, kRecorded, kRecorded},
      {"newer", Pending, kRecorded + 60, kRecorded + 60},
      {"older than a Charge that landed just now", LandedNow, kRecorded - 86400, kRecorded},
      {"older than a Charge that landed beyond a stamp's lifetime", LandedLongAgo,
       kRecorded - 86400, kRecorded - 86400},
      {"older than a refused Charge's", Refused, kRecorded - 86400, kRecorded - 86400},
  };
  TestOwner owner;
  TestNode node;
  const auto nudge = [&](int64_t paidUntil, const std::string& nonce) {
    const json body = {{"address", kAddress},
                       {"nodePubKey", node.publicHex()},
                       {"signature", node.stamp(unixNow())},
                       {"nonce", nonce},  // each body is a new signal
                       {"paidUntil", paidUntil},
                       {"group", "g1"},
                       {"tariff",
                        {{"fee", "1000000"},
                         {"period", 86400},
                         {"minBalance", "500000000"},
                         {"signature", "c2ln"}}}};
    return callHandler(deviceapi::chargeNudge, body.dump());
  };
  application::PendingCharge& pending = application::PendingCharge::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceState state = boundState(owner);
    state.nodePubKey = node.publicHex();
    state.paidUntil = kRecorded;
    setState(state);
    (void)pending.clear();
    if (c.record != None) {
      application::PendingChargeRecord record;
      record.seqno = 42;
      record.validUntil = unixNow() + 300;
      record.paidUntil = kRecorded;
      record.before = kRecorded - 86400;
      record.refused = c.record == Refused;
      if (c.record == LandedNow) record.landedAt = unixNow();
      if (c.record == LandedLongAgo) {
        record.landedAt = unixNow() - application::PendingCharge::kLandedHoldSeconds;
      }
      pending.set(record);
    }
    testing::internal::CaptureStderr();
    const Answer answer = nudge(c.nudged, c.name);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(codeText(answer.code), "2.04");
    EXPECT_EQ(liveState().paidUntil, c.stored);
    EXPECT_EQ(json::parse(readFile(AgentEnvironment::contractPath()))["paidUntil"], c.stored);
    EXPECT_EQ(liveState().group, "g1");
    EXPECT_EQ(liveState().tariffFee, "1000000");
    if (c.record == Pending || c.record == Refused) {
      EXPECT_EQ(pending.current()->nudged, c.nudged) << "kept for when the Charge cannot land";
      const json file = json::parse(readFile(AgentEnvironment::contractPath() + ".charge.json"));
      EXPECT_EQ(file["nudged"], c.nudged) << "on disk before the answer";
    }
    if (c.record == Pending && c.stored != c.nudged) {  // the line is rate-limited
      EXPECT_NE(log.find("[INFO ] deviceapi::charge-nudge: paidUntil stays 1900000000 while a "
                         "Charge may still land (the nudge's 1899913600 is kept for when it "
                         "cannot)"),
                std::string::npos)
          << log;
    }
  }
  (void)pending.clear();
  pending.commit();
}

// Nudges out of order, as a retransmission, a relay queue or a node with two workers delivers them,
// after a Charge landed: the nudge with the Charge's paidUntil comes first, then one built a
// moment earlier from the chain before the Charge. The second never gives the period back, with or
// without the Charge on record (the stamp alone holds it); a nudge built later may. Every move of
// paidUntil has its own line, however many come in a second.
TEST(ChargeNudge, AStaleNudgeAfterAFreshOneNeverGivesThePeriodBack) {
  constexpr int64_t kBefore = 1900000000;
  constexpr int64_t kPaid = kBefore + 86400;
  TestOwner owner;
  TestNode node;
  int nonce = 0;
  const auto nudge = [&](int64_t paidUntil, int64_t stampAt) {
    const json body = {{"address", kAddress},
                       {"nodePubKey", node.publicHex()},
                       {"signature", node.stamp(stampAt)},
                       {"nonce", ++nonce},
                       {"paidUntil", paidUntil},
                       {"tariff",
                        {{"fee", "1000000"},
                         {"period", 86400},
                         {"minBalance", "500000000"},
                         {"signature", "c2ln"}}}};
    return codeText(callHandler(deviceapi::chargeNudge, body.dump()).code);
  };
  application::PendingCharge& pending = application::PendingCharge::instance();
  for (const bool landedOnRecord : {true, false}) {
    SCOPED_TRACE(landedOnRecord ? "the landed Charge on record" : "no Charge on record");
    DeviceState state = boundState(owner);
    state.nodePubKey = node.publicHex();
    state.paidUntil = kBefore;
    setState(state);
    (void)pending.clear();
    if (landedOnRecord) {
      application::PendingChargeRecord record;
      record.seqno = 42;
      record.validUntil = unixNow() + 300;
      record.paidUntil = kPaid;
      record.before = kBefore;
      record.landedAt = unixNow();
      pending.set(record);
    }
    awaitMinuteWithRoom();
    const int64_t now = unixNow();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nudge(kPaid, now - 60), "2.04");
    EXPECT_EQ(nudge(kBefore, now - 60), "2.04");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(liveState().paidUntil, kPaid);
    EXPECT_EQ(json::parse(readFile(AgentEnvironment::contractPath()))["paidUntil"], kPaid);
    EXPECT_EQ(pending.current().has_value(), landedOnRecord) << "the hold goes on";
    EXPECT_NE(log.find("deviceapi::charge-nudge: cached tariff (period=86400) paidUntil=1900086400 "
                       "(was 1900000000)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("(was 1900086400)"), std::string::npos) << log;

    if (landedOnRecord) continue;
    // Built later than the one that set paidUntil: the node's word, and its line too, in the same
    // second as the move before.
    pending.commit();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nudge(kPaid + 60, now - 60), "2.04");
    EXPECT_EQ(nudge(kBefore, now), "2.04");
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(liveState().paidUntil, kBefore);
    EXPECT_NE(log.find("paidUntil=1900086460 (was 1900086400)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("paidUntil=1900000000 (was 1900086460)\n"), std::string::npos) << log;
    EXPECT_EQ(json::parse(readFile(AgentEnvironment::contractPath() + ".charge.json"))["markStamp"],
              now - now % 60);
  }
  (void)pending.clear();
  pending.commit();
}

}  // namespace
