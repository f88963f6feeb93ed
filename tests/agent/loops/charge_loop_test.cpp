#include "agent/loops/charge_loop.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/agent_test_env.h"
#include "agent/api/node_signals.h"
#include "agent/loops/pending_charge.h"
#include "agent/scripted_node.h"
#include "agent/services_node_fixture.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "ton/address.h"
#include "ton/messages.h"

namespace {

using application::chargeDue;
using application::ChargeTick;
using application::chargeTick;
using servicestest::kDeviceAddress;

constexpr int64_t kNow = 1'800'000'000;
constexpr uint32_t kDay = 86400;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ChargeDue, RenewsWithinAQuarterPeriodAndWhenAlreadyPast) {
  struct Case {
    const char* name;
    int64_t paidUntil;
    uint32_t period;
    int64_t now;
    bool due;
  };
  const Case cases[] = {
      {"a day's period, exactly six hours left", kNow + 6 * 3600, kDay, kNow, false},
      {"a day's period, one second less", kNow + 6 * 3600 - 1, kDay, kNow, true},
      {"a day's period, a day left", kNow + kDay, kDay, kNow, false},
      {"period 3: the window is 0 s, now itself is not due", kNow, 3, kNow, false},
      {"period 3: one second past is due", kNow - 1, 3, kNow, true},
      {"an hour past", kNow - 3600, kDay, kNow, true},
      {"the earliest time there is", kMin, kDay, kNow, true},
      {"past by more than 2^63 seconds", kMin, kDay, kMax, true},
      {"the latest time there is", kMax, kDay, kNow, false},
      {"ahead by more than 2^63 seconds", kMax, kDay, -1, false},
      {"largest period: a quarter compared as 64-bit", kNow + 1073741822, 0xffffffffu, kNow, true},
      {"largest period: exactly its quarter left", kNow + 1073741823, 0xffffffffu, kNow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chargeDue(c.paidUntil, c.period, c.now), c.due) << c.name;
  }
}

TEST(TariffExpired, TheNamedSecondIsStillGood) {
  EXPECT_FALSE(application::tariffExpired(0, kNow));  // no limit
  EXPECT_FALSE(application::tariffExpired(kNow, kNow));
  EXPECT_TRUE(application::tariffExpired(kNow - 1, kNow));
  EXPECT_FALSE(application::tariffExpired(0xffffffffu, kNow));
}

// A bound device with a cached tariff, and a node that answers the seqno and takes the charge.
class ChargeTickTest : public servicestest::NodeServicesTest {
 protected:
  ChargeTickTest() {
    tariff_.fee = "1500000000";
    tariff_.period = kDay;
    tariff_.profitShare = 30;
    tariff_.validUntil = 0;
    tariff_.minBalance = "100000000";
    const std::vector<uint8_t> nodeSignature(64, 0x5a);
    tariff_.signature = base64_encode(nodeSignature.data(), nodeSignature.size());
    changeState([&](DeviceState& s) {
      s.address = kDeviceAddress;
      s.group = "g1";
      s.nodeIpPort = "node-a:5683";
      s.paidUntil = kNow - 3600;
      s.tariffFee = tariff_.fee;
      s.tariffPeriod = tariff_.period;
      s.tariffProfitShare = tariff_.profitShare;
      s.tariffValidUntil = tariff_.validUntil;
      s.tariffMinBalance = tariff_.minBalance;
      s.tariffSignature = tariff_.signature;
    });
    node.answer("node-a:5683", "/device/seqno", R"({"sn":"41"})");
    node.answer("node-a:5683", "device/charge", "{}");
    // As in a running agent whose registration has signed its SetNode (landed long ago): no
    // message of a run before this start can hold the seqno any more.
    EXPECT_TRUE(application::PendingCharge::instance().noteSignedMessage(40, kNow - kDay,
                                                                         kNow - kDay - 300));
  }

  std::vector<servicestest::NodeCall> charges() const { return node.calls("device/charge"); }
  int64_t savedPaidUntil() const {
    return nlohmann::json::parse(testsupport::readBytes(file("contract.json"))).at("paidUntil");
  }

  infrastructure::ton::ChargeTariff tariff_;
};

TEST_F(ChargeTickTest, AnExpiredPeriodIsChargedWithTheFetchedSeqnoAndRenewedFromNow) {
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);

  const auto seqno = node.calls("/device/seqno");
  ASSERT_EQ(seqno.size(), 1u);
  EXPECT_EQ(seqno[0].query.at("a"), kDeviceAddress);
  EXPECT_EQ(seqno[0].hostport, "node-a:5683");
  ASSERT_EQ(charges().size(), 1u);
  EXPECT_EQ(charges()[0].method, "POST");
  EXPECT_EQ(charges()[0].hostport, "node-a:5683");

  // Members sorted, "sn" and "q" decimal strings, "vu" and the tariff's numbers numbers.
  const std::string text = charges()[0].body;
  const std::string publicKey = infrastructure::crypto::deviceCrypto().publicSignHex();
  const infrastructure::ton::SignedCharge expected = infrastructure::ton::buildSignedCharge(
      kDeviceAddress, publicKey, kNow, tariff_, 41, kNow + 300, application::signWithDeviceKey);
  EXPECT_EQ(text, R"({"a":")" + kDeviceAddress + R"(","k":")" + publicKey +
                      R"(","q":"1800000000","s":")" + expected.signature +
                      R"(","sn":"41","tf":{"fee":"1500000000","minBalance":"100000000",)"
                      R"("period":86400,"profitShare":30,"signature":")" +
                      tariff_.signature + R"(","validUntil":0},"vu":1800000300})");

  // The signature is the device key's over the Charge envelope's hash.
  const infrastructure::ton::StdAddress contract =
      infrastructure::ton::parseAddress(kDeviceAddress);
  std::array<uint8_t, 32> key{};
  std::copy_n(hex_decode(publicKey).begin(), 32, key.begin());
  const auto digest = infrastructure::ton::signedEnvelopeHash(
      contract, key, 41, kNow + 300, infrastructure::ton::chargeInnerHash(kNow, tariff_));
  const std::vector<uint8_t> signature = base64_decode(expected.signature);
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), digest.data(), digest.size(), key.data()),
            0);

  EXPECT_EQ(state().paidUntil, kNow + kDay);
  EXPECT_EQ(savedPaidUntil(), kNow + kDay);
}

TEST_F(ChargeTickTest, APaidUntilStillAheadMovesOnFromItself) {
  changeState([](DeviceState& s) { s.paidUntil = kNow + 3600; });
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
  EXPECT_EQ(state().paidUntil, kNow + 3600 + kDay);
  // Once charged, the next tick signs nothing: the Charge is pending until the contract shows it
  // taken, and then the period is not due.
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::Pending);
  node.answer("node-a:5683", "/device/seqno", R"({"sn":"42"})");
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::NotDue);
  EXPECT_EQ(application::PendingCharge::instance().current()->landedAt, kNow) << "settled: landed";
  EXPECT_EQ(charges().size(), 1u);
}

TEST_F(ChargeTickTest, NothingIsSentOutsideTheWindowOrWithoutACachedTariff) {
  struct Case {
    const char* name;
    std::function<void(DeviceState&)> change;
    ChargeTick outcome;
  };
  const Case cases[] = {
      {"inside the period", [](DeviceState& s) { s.paidUntil = kNow + 6 * 3600; },
       ChargeTick::NotDue},
      {"no nudge yet: no group", [](DeviceState& s) { s.group.clear(); },
       ChargeTick::NotApplicable},
      {"not bound", [](DeviceState& s) { s.address.clear(); }, ChargeTick::NotApplicable},
      {"no paidUntil", [](DeviceState& s) { s.paidUntil = 0; }, ChargeTick::NotApplicable},
      {"no period", [](DeviceState& s) { s.tariffPeriod = 0; }, ChargeTick::NotApplicable},
      {"no tariff signature", [](DeviceState& s) { s.tariffSignature.clear(); },
       ChargeTick::NotApplicable},
      {"no fee", [](DeviceState& s) { s.tariffFee.clear(); }, ChargeTick::NotApplicable},
      {"no minimum balance", [](DeviceState& s) { s.tariffMinBalance.clear(); },
       ChargeTick::NotApplicable},
  };
  for (const Case& c : cases) {
    const DeviceState before = state();
    changeState(c.change);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, kNow), c.outcome) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    changeState([&](DeviceState& s) { s = before; });
  }
  EXPECT_TRUE(node.calls().empty());
}

TEST_F(ChargeTickTest, AnExpiredTariffWaitsForAFreshNudge) {
  changeState([](DeviceState& s) { s.tariffValidUntil = kNow - 1; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::TariffExpired);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN ] ChargeLoop: cached tariff expired (validUntil=1799999999 < "
                     "now=1800000000); waiting for a fresh nudge"),
            std::string::npos)
      << log;
  EXPECT_TRUE(node.calls().empty());

  changeState([](DeviceState& s) { s.tariffValidUntil = kNow; });
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
}

TEST_F(ChargeTickTest, ARefusedChargeChangesNothingAndIsTriedAgainWithAFreshSeqno) {
  // The contract expects 41 throughout: the refused Charge was not taken.
  node.answer("node-a:5683", "/device/seqno", R"({"sn":"41"})");
  node.on("node-a:5683", "device/charge", [](const servicestest::NodeCall&) -> std::string {
    throw servicestest::ScriptedNode::errorResponse("seqno \x1b[31mmismatch", 68);
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::Refused);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] ChargeLoop: charge attempt failed: NodeClient: error response 68: "
                     "seqno \\x1b[31mmismatch"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO ] ChargeLoop: Charge seqno=41 refused; paidUntil back to 1799996400"),
            std::string::npos)
      << log;
  EXPECT_EQ(state().paidUntil, kNow - 3600);
  EXPECT_EQ(savedPaidUntil(), kNow - 3600);

  node.answer("node-a:5683", "device/charge", "{}");
  EXPECT_EQ(chargeTick(node, kNow + 60), ChargeTick::Charged);
  const auto sent = charges();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(node.calls("/device/seqno").size(), 3u);  // fetch, check after the refusal, fetch
  EXPECT_EQ(nlohmann::json::parse(sent[1].body).at("sn"), "41");
  EXPECT_EQ(nlohmann::json::parse(sent[1].body).at("q"), std::to_string(kNow + 60));
  EXPECT_EQ(state().paidUntil, kNow + 60 + kDay);
}

// The period the Charge pays for is on disk before the Charge leaves: a device killed while the
// node takes it finds the period paid when it comes back.
TEST_F(ChargeTickTest, ThePeriodIsOnDiskBeforeTheChargeGoesOut) {
  int64_t onDiskDuringPost = 0;
  node.on("node-a:5683", "device/charge", [&](const servicestest::NodeCall&) -> std::string {
    onDiskDuringPost = savedPaidUntil();
    return "{}";
  });
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
  EXPECT_EQ(onDiskDuringPost, kNow + kDay);
}

// What the node's answer, or its silence, leaves of the recorded period, and whether the next
// tick signs another Charge. The contract expects seqno 41 when the Charge is signed.
TEST_F(ChargeTickTest, OnlyAProvenRefusalGivesThePeriodBack) {
  using Reply = std::function<std::string(const servicestest::NodeCall&)>;
  const Reply noAnswer = [](const servicestest::NodeCall&) -> std::string {
    throw std::runtime_error("NodeClient: no response from node-a:5683");
  };
  const Reply refused = [](const servicestest::NodeCall&) -> std::string {
    throw servicestest::ScriptedNode::errorResponse("seqno 41 where the contract expects 42", 128);
  };
  const Reply changed = [](const servicestest::NodeCall&) -> std::string {
    throw servicestest::ScriptedNode::errorResponse("", 68);  // 2.04 is no 2.05 either
  };
  const Reply seqno41 = [](const servicestest::NodeCall&) -> std::string {
    return R"({"sn":"41"})";
  };
  const Reply seqno42 = [](const servicestest::NodeCall&) -> std::string {
    return R"({"sn":"42"})";
  };
  const Reply seqnoSilent = noAnswer;
  constexpr int64_t kPaid = kNow + kDay;
  struct Case {
    const char* name;
    Reply charge;
    Reply seqnoAfter;  // the contract's seqno when asked again after the answer
    ChargeTick outcome;
    bool periodKept;   // paidUntil stays advanced
    Reply seqnoNext;   // the contract's seqno at the tick a minute later
    ChargeTick next;   // that tick
    int64_t paidNext;  // paidUntil after it
    size_t sent;       // Charges sent, after both ticks
    const char* logged;
    const char* loggedNext;
  };
  const Case cases[] = {
      {"no answer: the node may have taken it", noAnswer, seqno41, ChargeTick::Unsettled, true,
       seqno41, ChargeTick::Pending, kPaid, 1,
       "[WARN ] ChargeLoop: Charge seqno=41 got no answer; paidUntil stays 1800086400 while it "
       "may still land: an older nudge is held until the contract's seqno settles it",
       ""},
      {"refused while the contract still expects 41: charged again with 41", refused, seqno41,
       ChargeTick::Refused, false, seqno41, ChargeTick::Charged, kNow + 60 + kDay, 2,
       "[INFO ] ChargeLoop: Charge seqno=41 refused; paidUntil back to 1799996400", ""},
      {"2.04 while the contract still expects 41", changed, seqno41, ChargeTick::Refused, false,
       seqno41, ChargeTick::Charged, kNow + 60 + kDay, 2, "refused; paidUntil back to", ""},
      {"refused while the contract expects 41, which the node passed on all the same", refused,
       seqno41, ChargeTick::Refused, false, seqno42, ChargeTick::NotDue, kPaid, 1,
       "[INFO ] ChargeLoop: Charge seqno=41 refused; paidUntil back to 1799996400",
       "[WARN ] ChargeLoop: Charge seqno=41 was refused, but it has landed (contract seqno=42); "
       "paidUntil back to 1800086400"},
      {"refused after the contract moved past 41 (a retransmission of a Charge it took)", refused,
       seqno42, ChargeTick::Unsettled, true, seqno42, ChargeTick::NotDue, kPaid, 1,
       "[WARN ] ChargeLoop: Charge seqno=41 was refused, but the contract has moved past it "
       "(seqno=42); taken as landed: paidUntil stays 1800086400, and a nudge with an older "
       "paidUntil is held until 1800000180",
       ""},
      {"refused, and the seqno cannot be read", refused, seqnoSilent, ChargeTick::Unsettled, true,
       seqnoSilent, ChargeTick::Pending, kPaid, 1,
       "was refused, and the contract's seqno cannot be read (NodeClient: no response from "
       "node-a:5683)",
       ""},
  };
  const DeviceState start = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changeState([&](DeviceState& s) { s = start; });
    (void)application::PendingCharge::instance().clear();
    int fetches = 0;
    node.on("node-a:5683", "/device/seqno", [&](const servicestest::NodeCall& call) {
      return ++fetches == 1 ? seqno41(call) : c.seqnoAfter(call);
    });
    node.on("node-a:5683", "device/charge", c.charge);
    const size_t sentBefore = charges().size();

    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, kNow), c.outcome);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    const int64_t expected = c.periodKept ? kPaid : kNow - 3600;
    EXPECT_EQ(state().paidUntil, expected);
    EXPECT_EQ(savedPaidUntil(), expected);

    // A minute later: a kept period is not charged again (its Charge pending, or settled as
    // taken); a given-back one is, with the same seqno, unless its Charge landed after all.
    node.on("node-a:5683", "/device/seqno", c.seqnoNext);
    node.answer("node-a:5683", "device/charge", "{}");
    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, kNow + 60), c.next);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.loggedNext), std::string::npos) << log;
    EXPECT_EQ(state().paidUntil, c.paidNext);
    EXPECT_EQ(savedPaidUntil(), c.paidNext);
    EXPECT_EQ(charges().size() - sentBefore, c.sent);
    if (c.sent == 2) {
      EXPECT_EQ(nlohmann::json::parse(charges().back().body).at("sn"), "41");
    }
    // Whatever became of it, no third Charge follows while the second may land.
    EXPECT_NE(chargeTick(node, kNow + 120), ChargeTick::Charged);
  }
}

// A refused Charge that lands after all while a nudge has brought a later paidUntil leaves that
// value; one that can no longer land is forgotten without a Charge of its own.
TEST_F(ChargeTickTest, ARefusedChargeFoundLandedLeavesALaterNudgeAlone) {
  node.on("node-a:5683", "device/charge", [](const servicestest::NodeCall&) -> std::string {
    throw servicestest::ScriptedNode::errorResponse("no", 128);
  });
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Refused);
  changeState([](DeviceState& s) { s.paidUntil = kNow + 2 * kDay; });  // a nudge since
  node.answer("node-a:5683", "/device/seqno", R"({"sn":"42"})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kNow + 60), ChargeTick::NotDue);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN ] ChargeLoop: Charge seqno=41 was refused, but it has landed "
                     "(contract seqno=42); paidUntil as a nudge has set it since"),
            std::string::npos)
      << log;
  EXPECT_EQ(state().paidUntil, kNow + 2 * kDay);
  EXPECT_EQ(charges().size(), 1u);
}

// A nudge that lands while the Charge is out brings the contract's own paidUntil: a refusal that
// follows must not put the device's older value back over it.
TEST_F(ChargeTickTest, ARefusalLeavesANudgedPaidUntilAlone) {
  constexpr int64_t kNudged = kNow + 7 * 3600;
  node.on("node-a:5683", "device/charge", [](const servicestest::NodeCall&) -> std::string {
    infrastructure::storage::fileDeviceState.change([](DeviceState& s) {
      s.paidUntil = kNudged;
      return true;
    });
    throw servicestest::ScriptedNode::errorResponse("no", 128);
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::Refused);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("refused; paidUntil as a nudge has set it since"), std::string::npos) << log;
  EXPECT_EQ(state().paidUntil, kNudged);
  EXPECT_EQ(savedPaidUntil(), kNudged);
}

// A node that reads a chain which has not applied the device's Charge yet nudges with the
// contract's paidUntil from before it. The nudge goes through the device API's handler, as the
// node's does; the contract's seqno is what the node answers at the looks that follow.
class NudgedChargeTest : public ChargeTickTest {
 protected:
  NudgedChargeTest() {
    changeState([&](DeviceState& s) { s.nodePubKey = nodeKey_.publicHex(); });
    (void)application::PendingCharge::instance().clear();
  }

  // "/charge-nudge" with `paidUntil`, the fixture's tariff and group "g2"; answers the code.
  std::string nudge(int64_t paidUntil) {
    static int count = 0;  // the device refuses a body it has taken before
    const nlohmann::json body = {
        {"address", kDeviceAddress},
        {"nodePubKey", nodeKey_.publicHex()},
        {"signature", nodeKey_.stamp(agenttest::unixNow())},
        {"nonce", ++count},
        {"paidUntil", paidUntil},
        {"group", "g2"},
        {"tariff",
         {{"fee", tariff_.fee},
          {"period", tariff_.period},
          {"profitShare", tariff_.profitShare},
          {"validUntil", tariff_.validUntil},
          {"minBalance", tariff_.minBalance},
          {"signature", tariff_.signature}}},
    };
    return agenttest::codeText(agenttest::callHandler(deviceapi::chargeNudge, body.dump()).code);
  }
  void contractSeqno(uint64_t seqno) {
    node.answer("node-a:5683", "/device/seqno", R"({"sn":")" + std::to_string(seqno) + R"("})");
  }

  agenttest::TestNode nodeKey_;
};

// The Charge (seqno 41, valid until kNow + 300) is taken at kNow with paidUntil an hour past; a
// nudge may follow; the device looks again at `lookAt` and once more a minute after that.
TEST_F(NudgedChargeTest, ANudgeFromBeforeTheChargeDoesNotPayThePeriodTwice) {
  constexpr int64_t kPre = kNow - 3600;  // the contract's paidUntil before the Charge
  constexpr int64_t kPaid = kNow + kDay;
  constexpr int64_t kNoNudge = -1;
  struct Case {
    const char* name;
    int64_t nudgeAfter;  // seconds after the Charge, or kNoNudge
    int64_t nudgePaid;
    int64_t heldAfterNudge;  // paidUntil right after the nudge
    uint64_t seqno;          // the contract's, at the looks after the Charge
    int64_t lookAt;          // seconds after the Charge
    ChargeTick look;
    int64_t paidAfterLook;
    size_t chargesAfter;  // Charges sent, after both looks
    const char* logged;
  };
  const Case cases[] = {
      {"nudge 1 s after, the Charge shows at the next look", 1, kPre, kPaid, 42, 60,
       ChargeTick::NotDue, kPaid, 1,
       "[INFO ] ChargeLoop: Charge seqno=41 landed (contract seqno=42)"},
      {"nudge 30 s after, the Charge not yet shown: it stays pending", 30, kPre, kPaid, 41, 60,
       ChargeTick::Pending, kPaid, 1, ""},
      {"nudge 1 s after, then the Charge valid no more and the contract still at 41: paid again "
       "once, from the nudge's value",
       1, kNow - 1800, kPaid, 41, 361, ChargeTick::Charged, kNow + 361 + kDay, 2,
       "[INFO ] ChargeLoop: Charge seqno=41 can no longer land (validUntil=1800000300, contract "
       "seqno=41); paidUntil back to 1799998200"},
      {"no nudge, the node dropped the Charge: paid again once it cannot land", kNoNudge, 0, kPaid,
       41, 361, ChargeTick::Charged, kNow + 361 + kDay, 2,
       "can no longer land (validUntil=1800000300, contract seqno=41); paidUntil back to "
       "1799996400"},
      {"no nudge, a minute past validUntil: the chain may still take it (the look after pays)",
       kNoNudge, 0, kPaid, 41, 360, ChargeTick::Pending, kPaid, 2, ""},
      {"a nudge with a newer paidUntil is stored, and stays when the Charge cannot land", 1,
       kNow + 2 * kDay, kNow + 2 * kDay, 41, 361, ChargeTick::NotDue, kNow + 2 * kDay, 1,
       "can no longer land (validUntil=1800000300, contract seqno=41); paidUntil stays as set "
       "since"},
  };
  const DeviceState start = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    changeState([&](DeviceState& s) { s = start; });
    (void)application::PendingCharge::instance().clear();
    contractSeqno(41);
    const size_t sentBefore = charges().size();
    ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);

    if (c.nudgeAfter != kNoNudge) {
      EXPECT_EQ(nudge(c.nudgePaid), "2.04");
      EXPECT_EQ(state().paidUntil, c.heldAfterNudge);
      EXPECT_EQ(savedPaidUntil(), c.heldAfterNudge);
      EXPECT_EQ(state().group, "g2") << "the rest of the nudge is stored";
    }
    contractSeqno(c.seqno);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, kNow + c.lookAt), c.look);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(state().paidUntil, c.paidAfterLook);
    EXPECT_EQ(savedPaidUntil(), c.paidAfterLook);
    // A minute later no more than one Charge has followed: one signed again is pending in its
    // turn.
    (void)chargeTick(node, kNow + c.lookAt + 60);
    EXPECT_EQ(charges().size() - sentBefore, c.chargesAfter);
    if (c.chargesAfter == 2) {
      EXPECT_EQ(nlohmann::json::parse(charges().back().body).at("sn"), "41");
    }
  }
}

// Nudges from before the Charge while the loop charges and looks again: whichever comes first,
// none falls between the recorded period and the pending Charge, so one Charge goes out and the
// period stays paid.
TEST_F(NudgedChargeTest, NudgesDuringTheChargeNeverSplitThePeriodFromItsCharge) {
  std::atomic<bool> done{false};
  std::vector<std::string> answers;
  std::thread nudges([&] {
    for (int i = 0; i < 100 && !done; ++i) answers.push_back(nudge(kNow - 3600));
  });
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
  EXPECT_EQ(chargeTick(node, kNow + 60), ChargeTick::Pending);
  done = true;
  nudges.join();
  EXPECT_EQ(charges().size(), 1u);
  EXPECT_EQ(state().paidUntil, kNow + kDay);
  EXPECT_EQ(savedPaidUntil(), kNow + kDay);
  for (const std::string& code : answers) EXPECT_EQ(code, "2.04");
}

// A Charge signed for another contract (the device bound anew since) does not hold this one's.
TEST_F(NudgedChargeTest, AChargeForAnotherContractIsForgotten) {
  application::PendingChargeRecord other;
  other.contract = "0:" + std::string(64, 'e');
  other.seqno = 7;
  other.validUntil = kNow + 300;
  other.paidUntil = kNow - 3600;
  other.before = kNow - 90000;
  application::PendingCharge::instance().set(other);
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[INFO ] ChargeLoop: Charge seqno=7 was for another contract (" +
                     other.contract + "); forgotten"),
            std::string::npos)
      << log;
  EXPECT_EQ(application::PendingCharge::instance().current()->seqno, 41u);
}

// Once the Charge has landed, a nudge from a chain view that lags behind the one that showed it
// can still come while its stamp lasts, also after a nudge as late as the Charge (a retransmission,
// a relay queue, a second worker of the node): an older paidUntil stays held until the stamp's
// lifetime and a margin have passed; then the node's nudges are authoritative again (it may know
// of a Charge the device does not). The device's clock is the handler's here, so the ticks run at
// it.
TEST_F(NudgedChargeTest, ALandedChargeHoldsAStaleNudgeForAStampsLifetime) {
  struct Case {
    const char* name;
    int64_t landedAgo;  // seconds before now that the tick saw the Charge landed
    bool lateFirst;     // a nudge with the Charge's paidUntil comes before the stale one
    bool held;          // the stale nudge (the contract's paidUntil before the Charge) is held
  };
  const Case cases[] = {
      {"at once", 0, false, true},
      {"two minutes later", 120, false, true},
      {"after a nudge as late as the Charge", 0, true, true},
      {"after the stamp's lifetime and its margin",
       application::PendingCharge::kLandedHoldSeconds + 1, false, false},
  };
  const DeviceState start = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t now = nowSeconds();
    const int64_t landedAt = now - c.landedAgo;
    const int64_t pre = landedAt - 3600;
    changeState([&](DeviceState& s) {
      s = start;
      s.paidUntil = pre;
    });
    (void)application::PendingCharge::instance().clear();
    contractSeqno(41);
    const size_t sentBefore = charges().size();
    ASSERT_EQ(chargeTick(node, landedAt - 60), ChargeTick::Charged);
    const int64_t paid = landedAt - 60 + kDay;
    contractSeqno(42);
    ASSERT_EQ(chargeTick(node, landedAt), ChargeTick::NotDue);
    if (c.lateFirst) {
      EXPECT_EQ(nudge(paid), "2.04");
    }
    EXPECT_EQ(nudge(pre), "2.04");
    EXPECT_EQ(state().paidUntil, c.held ? paid : pre);
    EXPECT_EQ(savedPaidUntil(), c.held ? paid : pre);
    // Held: the period stays paid, and no second Charge goes out; taken: the node's word.
    (void)chargeTick(node, landedAt + 1);
    EXPECT_EQ(charges().size() - sentBefore, c.held ? 1u : 2u);
  }
}

// The Charge's record is on disk before the Charge goes out, with the nudge held meanwhile; the
// settled Charge leaves none once its landing has been held long enough.
TEST_F(NudgedChargeTest, ThePendingChargeIsOnDiskBesideTheContractFile) {
  const std::string path = file("contract.json") + application::PendingCharge::kFileSuffix;
  std::string duringPost;
  node.on("node-a:5683", "device/charge", [&](const servicestest::NodeCall&) -> std::string {
    duringPost = testsupport::readBytes(path);
    return "{}";
  });
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
  EXPECT_EQ(duringPost, R"({"before":1799996400,"contract":")" + kDeviceAddress +
                            R"(","paidUntil":1800086400,"seqno":41,"validUntil":1800000300,)"
                            R"("version":1})");
  EXPECT_EQ(nudge(kNow - 3600), "2.04");
  EXPECT_EQ(nlohmann::json::parse(testsupport::readBytes(path)).at("nudged"), kNow - 3600);
  contractSeqno(42);
  ASSERT_EQ(chargeTick(node, kNow + 60), ChargeTick::NotDue);
  EXPECT_EQ(nlohmann::json::parse(testsupport::readBytes(path)).at("landedAt"), kNow + 60);
  // Once no stale nudge can come any more, the record is gone.
  ASSERT_EQ(chargeTick(node, kNow + 60 + application::PendingCharge::kLandedHoldSeconds),
            ChargeTick::NotDue);
  EXPECT_EQ(testsupport::readBytes(path), R"({"version":1})");
}

// A power cut between the two files' writes can leave a Charge on record whose period the state
// file no longer holds: given back at a refusal before the record said so, or a retry's record
// written before its period. Found landed, the Charge has paid its period: paidUntil is raised to
// it, and no second Charge follows; one that a nudge set later stays.
TEST_F(NudgedChargeTest, ALandedChargeHasItsPeriodWhateverTheStateFileSays) {
  struct Case {
    const char* name;
    int64_t stateHolds;  // paidUntil in the state when the record says pending
    int64_t after;
    const char* logged;
  };
  constexpr int64_t kPaid = kNow + kDay;
  const Case cases[] = {
      {"given back before the record was marked", kNow - 3600, kPaid,
       "[WARN ] ChargeLoop: Charge seqno=41 landed (contract seqno=42); paidUntil back to "
       "1800086400, the period it paid for"},
      {"a later value set since", kPaid + 600, kPaid + 600,
       "[INFO ] ChargeLoop: Charge seqno=41 landed (contract seqno=42)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)application::PendingCharge::instance().clear();
    changeState([](DeviceState& s) { s.paidUntil = kNow - 3600; });
    contractSeqno(41);
    const size_t sentBefore = charges().size();
    ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
    changeState([&](DeviceState& s) { s.paidUntil = c.stateHolds; });
    contractSeqno(42);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, kNow + 60), ChargeTick::NotDue);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(state().paidUntil, c.after);
    EXPECT_EQ(savedPaidUntil(), c.after);
    EXPECT_EQ(charges().size() - sentBefore, 1u);
  }
}

// A clock set back while a Charge is pending would keep it "valid" for the size of the jump: each
// tick holds its validUntil to now + 300 s, with a WARN, so the Charge is settled within minutes of
// the jump. Past that bound (and its margin) with the seqno unreadable, the Charge has landed or is
// lost, and the WARN says so.
TEST_F(NudgedChargeTest, AClockSetBackHoldsThePendingChargeToNowAtEveryTick) {
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
  constexpr int64_t kBack = kNow - 3600;
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kBack), ChargeTick::Pending);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN ] ChargeLoop: the clock was set back: Charge seqno=41 is valid until "
                     "1800000300, later than any Charge signed before now; held until 1799996700"),
            std::string::npos)
      << log;
  EXPECT_EQ(nlohmann::json::parse(testsupport::readBytes(file("contract.json") +
                                                         application::PendingCharge::kFileSuffix))
                .at("validUntil"),
            kBack + 300);

  node.on("node-a:5683", "/device/seqno", [](const servicestest::NodeCall&) -> std::string {
    throw std::runtime_error("NodeClient: no response from node-a:5683");
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kBack + 360), ChargeTick::Pending);
  EXPECT_EQ(chargeTick(node, kBack + 361), ChargeTick::Pending);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN ] ChargeLoop: Charge seqno=41 may still land; the contract's seqno "
                     "cannot be read"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN ] ChargeLoop: Charge seqno=41 has either landed or is lost "
                     "(validUntil=1799996700); the contract's seqno cannot be read"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("the clock was set back"), std::string::npos) << "held once: " << log;

  contractSeqno(41);
  EXPECT_EQ(chargeTick(node, kBack + 361), ChargeTick::Charged) << "settled, and paid again";
  EXPECT_EQ(charges().size(), 2u);
}

// Another message the device signed with the contract's seqno (a registration's SetNode, the start
// report) and the Charge would each be taken for the other once the seqno moves: no Charge is
// signed with that seqno while the message may still land. Once it has landed (the seqno moved),
// or can no longer, the Charge goes out.
TEST_F(ChargeTickTest, NoChargeSharesASeqnoWithAMessageThatMayStillLand) {
  struct Case {
    const char* name;
    uint64_t contract;  // the contract's seqno at the tick
    int64_t at;
    ChargeTick outcome;
  };
  const Case cases[] = {
      {"the SetNode not yet applied", 41, kNow, ChargeTick::Pending},
      {"a minute past its validUntil: the chain may still take it", 41, kNow + 360,
       ChargeTick::Pending},
      {"the SetNode applied", 42, kNow, ChargeTick::Charged},
      {"the SetNode can no longer land", 41, kNow + 361, ChargeTick::Charged},
  };
  application::PendingCharge& pending = application::PendingCharge::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)pending.clear();
    changeState([](DeviceState& s) { s.paidUntil = kNow - 3600; });
    pending.noteSignedMessage(41, kNow + 300, kNow);
    node.answer("node-a:5683", "/device/seqno",
                R"({"sn":")" + std::to_string(c.contract) + R"("})");
    const size_t sentBefore = charges().size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, c.at), c.outcome);
    const std::string log = testing::internal::GetCapturedStderr();
    const bool waited = c.outcome == ChargeTick::Pending;
    EXPECT_EQ(log.find("[INFO ] ChargeLoop: a SetNode or start report signed with seqno=41 may "
                       "still land; the Charge waits for it") != std::string::npos,
              waited)
        << log;
    EXPECT_EQ(charges().size() - sentBefore, waited ? 0u : 1u);
    EXPECT_EQ(state().paidUntil, waited ? kNow - 3600 : c.at + kDay);
  }
}

// A pending Charge's record that cannot be read may have held a Charge that can still land: no
// Charge is signed until the longest validity of one signed before has passed (and the node is not
// asked: the seqno is unknown); then the record is dropped with nothing given back: paidUntil
// stays as the contract file has it, even when a nudge held meanwhile brought an older value (a
// Charge may have landed and advanced it; the node's next nudge decides), and the period is
// charged when due.
TEST_F(ChargeTickTest, ARecordThatCannotBeReadHoldsTheLoopForTheLongestValidity) {
  struct Case {
    const char* name;
    int64_t paidUntil;  // relative to now
    bool staleNudge;    // a nudge with now - 3600 comes while the record holds
    ChargeTick after;
    size_t sent;
  };
  const Case cases[] = {
      {"no nudge since: charged when due", -3600, false, ChargeTick::Charged, 1},
      {"a Charge landed, then a stale nudge was held: nothing given back", kDay - 3600, true,
       ChargeTick::NotDue, 0},
  };
  auto& store = infrastructure::storage::fileDeviceState;
  const std::string saved = store.contractPath;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A contract file of its own for each case, so that its pending record is read anew.
    store.contractPath = file("contract-" + std::to_string(++index) + ".json");
    const std::string path = store.contractPath + application::PendingCharge::kFileSuffix;
    writeFile(path, "garbage", 0600);
    const int64_t now = nowSeconds();
    changeState([&](DeviceState& s) { s.paidUntil = now + c.paidUntil; });
    const size_t sentBefore = charges().size();
    const size_t askedBefore = node.calls("/device/seqno").size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, now), ChargeTick::Pending);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] ChargeLoop: pending Charge record " + path +
                       " cannot be read (not "
                       "JSON); a Charge signed before may still land"),
              std::string::npos)
        << log;
    EXPECT_EQ(node.calls("/device/seqno").size(), askedBefore);
    const int64_t held = nlohmann::json::parse(testsupport::readBytes(path)).at("validUntil");
    EXPECT_GE(held, now + 300) << "written back";
    if (c.staleNudge) {
      EXPECT_EQ(application::PendingCharge::instance().admitNudge(now - 3600, now - 60,
                                                                  state().paidUntil, now),
                application::NudgeVerdict::HeldPending);
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, held + 60), ChargeTick::Pending);
    EXPECT_EQ(chargeTick(node, held + 61), c.after);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        log.find("[INFO ] ChargeLoop: Charge of unknown seqno can no longer land (validUntil=" +
                 std::to_string(held) + "); paidUntil stays as set since"),
        std::string::npos)
        << log;
    if (c.after != ChargeTick::Charged) {
      EXPECT_EQ(state().paidUntil, now + c.paidUntil);
    }
    EXPECT_EQ(charges().size() - sentBefore, c.sent);
  }
  store.contractPath = saved;
}

// A record that cannot be saved leaves the contract file untouched: the period is never on disk
// without its Charge's record (a kill between the two writes would leave it paid with no Charge
// sent).
TEST_F(ChargeTickTest, ThePeriodIsNeverOnDiskWithoutItsRecord) {
  const std::string contract = file("contract.json");
  const std::string kept = file("contract.kept");
  const std::string path = contract + application::PendingCharge::kFileSuffix;
  (void)application::PendingCharge::instance();  // opened while the path is free
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);     // then no record can be written there
  infrastructure::storage::fileDeviceState.commit();
  ASSERT_EQ(::link(contract.c_str(), kept.c_str()), 0);  // keeps its inode from being reused
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::Failed);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] ChargeLoop: charge attempt failed: "), std::string::npos) << log;
  EXPECT_TRUE(charges().empty());
  struct stat now {};
  struct stat before {};
  ASSERT_EQ(::stat(contract.c_str(), &now), 0);
  ASSERT_EQ(::stat(kept.c_str(), &before), 0);
  EXPECT_EQ(now.st_ino, before.st_ino) << "the contract file was rewritten";
  EXPECT_EQ(state().paidUntil, kNow - 3600);
  EXPECT_EQ(savedPaidUntil(), kNow - 3600);
}

// A record that cannot be written sends nothing and leaves nothing recorded.
TEST_F(ChargeTickTest, NoChargeGoesOutWhenThePeriodCannotBeRecorded) {
  auto& store = infrastructure::storage::fileDeviceState;
  const std::string saved = store.contractPath;
  store.contractPath = file("missing-dir/contract.json");
  testing::internal::CaptureStderr();
  const ChargeTick outcome = chargeTick(node, kNow);
  const std::string log = testing::internal::GetCapturedStderr();
  store.contractPath = saved;
  EXPECT_EQ(outcome, ChargeTick::Failed);
  EXPECT_NE(log.find("[ERROR] ChargeLoop: charge attempt failed: writeFile: mkstemp failed in "),
            std::string::npos)
      << log;
  EXPECT_TRUE(charges().empty());
  EXPECT_EQ(state().paidUntil, kNow - 3600);
}

TEST_F(ChargeTickTest, NoNodeEndpointYetIsSilent) {
  node.on("node-a:5683", "/device/seqno", [](const servicestest::NodeCall&) -> std::string {
    throw infrastructure::coap::EndpointNotReadyError();
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kNow), ChargeTick::NoEndpoint);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(charges().empty());
}

TEST_F(ChargeTickTest, TheLoopTicksAtOnceAndStopsInItsPause) {
  changeState([](DeviceState& s) { s.paidUntil = nowSeconds() - 10; });
  application::LoopStop stop;
  std::thread loop([&] { application::runChargeLoop(60, node, stop); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (charges().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto stopAsked = std::chrono::steady_clock::now();
  stop.stop();
  loop.join();
  EXPECT_EQ(charges().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(5));
}

}  // namespace

namespace {

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The charge loop writes the Charge's record and the contract file in an order that leaves every
// state between them safe; another thread's write of either file between the two would put the
// charge loop's change on disk half made (the contract file holds the whole state in memory). So
// every writer of either file waits for the store's writeMutex, which the charge loop holds from
// its change in memory until both its writes are done: here the test holds it, and no writer
// replaces either file until it is let go.
TEST_F(NudgedChargeTest, EveryWriterOfEitherFileWaitsForTheWriteLock) {
  auto& store = infrastructure::storage::fileDeviceState;
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);  // pending: a nudge writes both files
  const std::string contract = file("contract.json");
  const std::string record = contract + application::PendingCharge::kFileSuffix;
  struct Writer {
    const char* name;
    std::function<void()> write;
  };
  const Writer writers[] = {
      {"a \"/sync\"",
       [&] {
         const nlohmann::json body = {{"address", kDeviceAddress},
                                      {"nodePubKey", nodeKey_.publicHex()},
                                      {"signature", nodeKey_.stamp(agenttest::unixNow())},
                                      {"nonce", "sync-1"}};
         EXPECT_EQ(agenttest::callHandler(deviceapi::sync, body.dump()).code, COAP_CODE_CONTENT);
       }},
      {"a nudge", [&] { EXPECT_EQ(nudge(kNow - 3600), "2.04"); }},
      {"a locked change (registration, the state-proof gate, pairing)",
       [&] {
         store.change([](DeviceState& s) {
           ++s.regEpoch;
           return true;
         });
       }},
      {"the charge loop, settling the Charge as landed",
       [&] {
         contractSeqno(42);
         EXPECT_EQ(chargeTick(node, kNow + 60), ChargeTick::NotDue);
       }},
  };
  int kept = 0;
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    // Links keep the old inodes from being reused by the files that replace them.
    for (const std::string& path : {contract, record}) {
      ASSERT_EQ(::link(path.c_str(), file("kept-" + std::to_string(++kept)).c_str()), 0);
    }
    const ino_t contractBefore = inodeOf(contract);
    const ino_t recordBefore = inodeOf(record);
    std::atomic<bool> done{false};
    std::thread writer;
    {
      threading::MutexLock held(store.writeMutex);
      writer = std::thread([&] {
        w.write();
        done = true;
      });
      // Long enough for a write that does not wait to be over, even on a loaded machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(done);
      EXPECT_EQ(inodeOf(contract), contractBefore);
      EXPECT_EQ(inodeOf(record), recordBefore);
    }
    writer.join();
    EXPECT_TRUE(inodeOf(contract) != contractBefore || inodeOf(record) != recordBefore);
  }
}

// A record already marked landed has its period at the next look, as a Charge found landed at
// settlement has: a contract file left short of it (an older program's writers could put the
// record's "landed" on disk before the raised period) is raised to it, and no second Charge is
// signed for it; also once the landing's hold is over and the record goes.
TEST_F(NudgedChargeTest, ARecordMarkedLandedHasItsPeriodAtTheNextLook) {
  struct Case {
    const char* name;
    int64_t landedAgo;
    bool kept;  // the record stays, holding older nudges
  };
  const Case cases[] = {
      {"seen landed a minute ago", 60, true},
      {"seen landed the hold's length ago", application::PendingCharge::kLandedHoldSeconds, false},
  };
  constexpr int64_t kPaid = kNow + kDay - 120;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    application::PendingChargeRecord landed;
    landed.contract = kDeviceAddress;
    landed.seqno = 41;
    landed.validUntil = kNow - c.landedAgo + 180;
    landed.paidUntil = kPaid;
    landed.before = kNow - 3600;
    landed.landedAt = kNow - c.landedAgo;
    application::PendingCharge::instance().set(landed);
    changeState([](DeviceState& s) { s.paidUntil = kNow - 3600; });
    contractSeqno(42);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, kNow), ChargeTick::NotDue);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[WARN ] ChargeLoop: Charge seqno=41 was seen landed at " +
                       std::to_string(kNow - c.landedAgo) + "; paidUntil back to " +
                       std::to_string(kPaid) + ", the period it paid for"),
              std::string::npos)
        << log;
    EXPECT_EQ(state().paidUntil, kPaid);
    EXPECT_EQ(savedPaidUntil(), kPaid);
    EXPECT_EQ(application::PendingCharge::instance().current().has_value(), c.kept);
    EXPECT_TRUE(charges().empty());
  }
}

// A node that refuses every Charge: the registration's SetNode, left out while the refused Charge
// may still land, takes the turn; the charge loop signs nothing over the refused Charge, drops it
// once it cannot land, and leaves the seqno to the SetNode; Charges go on once it has gone out.
TEST_F(NudgedChargeTest, ARefusingNodeLetsALeftOutSetNodeHaveTheSeqno) {
  node.on("node-a:5683", "device/charge", [](const servicestest::NodeCall&) -> std::string {
    throw servicestest::ScriptedNode::errorResponse("balance below the minimum", 131);
  });
  application::PendingCharge& pending = application::PendingCharge::instance();
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Refused);
  ASSERT_FALSE(pending.noteSignedMessage(41, kNow + 310, kNow + 10)) << "the SetNode left out";
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, kNow + 60), ChargeTick::Pending);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[INFO ] ChargeLoop: a SetNode or start report waits for seqno=41, which a "
                     "refused Charge held; no Charge is signed until it has gone out"),
            std::string::npos)
      << log;
  EXPECT_TRUE(pending.unsettled()) << "the refused Charge may still land";
  EXPECT_EQ(chargeTick(node, kNow + 361), ChargeTick::Pending);
  EXPECT_FALSE(pending.unsettled()) << "it cannot land any more: the SetNode may go";
  EXPECT_EQ(charges().size(), 1u);
  ASSERT_TRUE(pending.noteSignedMessage(41, kNow + 362 + 300, kNow + 362));
  contractSeqno(42);  // the SetNode landed
  EXPECT_EQ(chargeTick(node, kNow + 362 + 60), ChargeTick::Refused);
  ASSERT_EQ(charges().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(charges()[1].body).at("sn"), "42");
}
