#include "agent/loops/charge_loop.h"

#include <gtest/gtest.h>
#include <sodium.h>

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
  EXPECT_FALSE(application::PendingCharge::instance().current());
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
  struct Case {
    const char* name;
    Reply charge;
    Reply seqnoAfter;  // the contract's seqno when asked again after the answer
    ChargeTick outcome;
    bool periodKept;  // paidUntil stays advanced: the next tick signs nothing
    ChargeTick next;  // the tick a minute later
    const char* logged;
  };
  const Case cases[] = {
      {"no answer: the node may have taken it", noAnswer, seqno41, ChargeTick::Unsettled, true,
       ChargeTick::Pending,
       "[WARN ] ChargeLoop: Charge seqno=41 got no answer; paidUntil stays 1800086400 until the "
       "node's next nudge"},
      {"refused while the contract still expects 41", refused, seqno41, ChargeTick::Refused, false,
       ChargeTick::Charged,
       "[INFO ] ChargeLoop: Charge seqno=41 refused; paidUntil back to 1799996400"},
      {"2.04 while the contract still expects 41", changed, seqno41, ChargeTick::Refused, false,
       ChargeTick::Charged, "refused; paidUntil back to"},
      {"refused after the contract moved past 41 (a retransmission of a Charge it took)", refused,
       seqno42, ChargeTick::Unsettled, true, ChargeTick::NotDue,
       "[WARN ] ChargeLoop: Charge seqno=41 was refused, but the contract has moved past it "
       "(seqno=42); paidUntil stays 1800086400 until the node's next nudge"},
      {"refused, and the seqno cannot be read", refused, seqnoSilent, ChargeTick::Unsettled, true,
       ChargeTick::Pending,
       "was refused, and the contract's seqno cannot be read (NodeClient: no response from "
       "node-a:5683)"},
  };
  const DeviceState start = state();
  for (const Case& c : cases) {
    changeState([&](DeviceState& s) { s = start; });
    (void)application::PendingCharge::instance().clear();
    int fetches = 0;
    node.on("node-a:5683", "/device/seqno", [&](const servicestest::NodeCall& call) {
      return ++fetches == 1 ? seqno41(call) : c.seqnoAfter(call);
    });
    node.on("node-a:5683", "device/charge", c.charge);
    const size_t sentBefore = charges().size();

    testing::internal::CaptureStderr();
    EXPECT_EQ(chargeTick(node, kNow), c.outcome) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    const int64_t expected = c.periodKept ? kNow + kDay : kNow - 3600;
    EXPECT_EQ(state().paidUntil, expected) << c.name;
    EXPECT_EQ(savedPaidUntil(), expected) << c.name;

    // A minute later: a kept period is not charged again (its Charge pending, or settled as
    // taken); a given-back one is.
    node.answer("node-a:5683", "device/charge", "{}");
    EXPECT_EQ(chargeTick(node, kNow + 60), c.next) << c.name;
    EXPECT_EQ(charges().size() - sentBefore, c.periodKept ? 1u : 2u) << c.name;
  }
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

// Once the Charge has landed, the node's nudges are authoritative again: an older paidUntil is
// stored as it comes (the node knows of a Charge the device does not).
TEST_F(NudgedChargeTest, OnceTheChargeLandedANudgeIsTakenAsItComes) {
  ASSERT_EQ(chargeTick(node, kNow), ChargeTick::Charged);
  contractSeqno(42);
  ASSERT_EQ(chargeTick(node, kNow + 60), ChargeTick::NotDue);
  EXPECT_EQ(nudge(kNow - 3600), "2.04");
  EXPECT_EQ(state().paidUntil, kNow - 3600);
}

// The Charge's record is on disk before the Charge goes out, with the nudge held meanwhile; the
// settled Charge leaves none.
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
  EXPECT_EQ(testsupport::readBytes(path), R"({"version":1})");
}

// A pending Charge's record that cannot be read may have held a Charge that can still land: no
// Charge is signed until the longest validity of one signed before has passed (and the node is not
// asked: the seqno is unknown); then, with no nudge since, paidUntil stays as the contract file has
// it and the period is charged when due.
TEST_F(ChargeTickTest, ARecordThatCannotBeReadHoldsTheLoopForTheLongestValidity) {
  const std::string path = file("contract.json") + application::PendingCharge::kFileSuffix;
  writeFile(path, "garbage", 0600);
  const int64_t now = nowSeconds();
  changeState([&](DeviceState& s) { s.paidUntil = now - 3600; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, now), ChargeTick::Pending);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] ChargeLoop: pending Charge record " + path +
                     " cannot be read (not "
                     "JSON); a Charge signed before may still land"),
            std::string::npos)
      << log;
  EXPECT_TRUE(node.calls().empty());
  const int64_t held = nlohmann::json::parse(testsupport::readBytes(path)).at("validUntil");
  EXPECT_GE(held, now + 300) << "written back";

  testing::internal::CaptureStderr();
  EXPECT_EQ(chargeTick(node, held + 60), ChargeTick::Pending);
  EXPECT_EQ(chargeTick(node, held + 61), ChargeTick::Charged);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[INFO ] ChargeLoop: Charge of unknown seqno can no longer land (validUntil=" +
                     std::to_string(held) + "); paidUntil stays as set since"),
            std::string::npos)
      << log;
  EXPECT_EQ(charges().size(), 1u);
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
