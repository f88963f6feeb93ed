// Node selection and registration, driven reply by reply through a scripted node: which node is
// chosen, what "/register" carries (signed members, their sequence numbers), what the device
// state becomes, and what a failure leaves behind.
#include "agent/node/registration_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "agent/coap_mutex.h"
#include "agent/loops/pending_charge.h"
#include "agent/node/node_selection.h"
#include "agent/node/node_text.h"
#include "agent/node/pairing_service.h"
#include "agent/services_node_fixture.h"
#include "coap/endpoint/coap.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/storage/device_state_json.h"
#include "support/fake_node.h"

namespace {

using application::NodeEndpoint;
using application::RegistrationService;
using servicestest::kDeviceAddress;
using servicestest::kNodeAddress;
using servicestest::NodeCall;
using servicestest::ScriptedNode;
using testsupport::errorOf;

// Master that the selection tests and the Registration fixture script "/endpoints" on.
// selectFastestNode reaches it without any setMasters call, so the fixture's master list holds it.
const std::string kMaster = "master-a:5683";

// Builds an "/endpoints" reply as a JSON array. An entry gets "address" only when the
// NodeEndpoint's address is non-empty, so {"b:2", ""} lists a node without one.
std::string endpoints(const std::vector<NodeEndpoint>& nodes) {
  nlohmann::json list = nlohmann::json::array();
  for (const NodeEndpoint& n : nodes) {
    nlohmann::json e = {{"ip_port", n.ipPort}};
    if (!n.address.empty()) e["address"] = n.address;
    list.push_back(e);
  }
  return list.dump();
}

// The cases show that parseEndpointList iterates whatever JSON it gets: an array's elements, an
// object's member values in key order ("a" before "z"), nothing for null, and a bare number or
// string as one element, on which at("ip_port") throws type_error 304. Each element needs a string
// "ip_port"; an "address", if present, must be a string; unknown members such as "x" are ignored.
TEST(EndpointList, ElementsAreReadFromArraysObjectsAndSingleValues) {
  struct Case {
    const char* payload;
    std::vector<NodeEndpoint> nodes;
    const char* error;  // prefix; "" = no error
  };
  const Case cases[] = {
      {R"([{"ip_port":"a:1","address":"0:1"},{"ip_port":"b:2","x":3}])",
       {{"a:1", "0:1"}, {"b:2", ""}},
       ""},
      {R"({"z":{"ip_port":"z:1"},"a":{"ip_port":"a:1"}})", {{"a:1", ""}, {"z:1", ""}}, ""},
      // An object's member values are the elements, so a lone node object is no list.
      {R"({"ip_port":"solo:1"})", {}, "[json.exception.type_error.304]"},
      {"5", {}, "[json.exception.type_error.304]"},
      {"null", {}, ""},
      {"[]", {}, ""},
      {R"([{"ip_port":"a:1"},{"address":"0:2"}])", {}, "[json.exception.out_of_range.403]"},
      {R"([{"ip_port":5}])", {}, "[json.exception.type_error.302]"},
      {R"([{"ip_port":"a:1","address":null}])", {}, "[json.exception.type_error.302]"},
      {R"("a:1")", {}, "[json.exception.type_error.304]"},
      {"not json", {}, "[json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    // An empty prefix selects the success branch; otherwise only the start of the thrown message
    // is compared.
    if (*c.error == '\0') {
      EXPECT_EQ(application::parseEndpointList(c.payload), c.nodes) << c.payload;
    } else {
      const std::string error = errorOf([&] { application::parseEndpointList(c.payload); });
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.payload << " -> " << error;
    }
  }
}

using NodeSelection = servicestest::NodeServicesTest;

// The master lists three nodes: dead:1 never answers "/info", slow:2 answers after 30 ms and
// quick:3 answers at once, so quick:3 wins with its listed address. When no listed node answers,
// or the list is empty, the master itself is returned with an empty address.
TEST_F(NodeSelection, TheFastestAnsweringNodeWinsAndTheMasterStandsInWhenNoneAnswers) {
  node.answer(kMaster, "/endpoints",
              endpoints({{"dead:1", "0:1"}, {"slow:2", "0:2"}, {"quick:3", "0:3"}}));
  node.on("slow:2", "/info", [](const NodeCall&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return std::string("{}");
  });
  node.answer("quick:3", "/info", "{}");
  EXPECT_EQ(application::selectFastestNode(node), (NodeEndpoint{"quick:3", "0:3"}));
  EXPECT_EQ(node.calls("/info").size(), 3u);  // every listed node is timed, the dead one too

  // dead:1 has no "/info" answer scripted here either, so the only listed node never answers and
  // selection falls back to the master.
  ScriptedNode lonely;
  lonely.answer(kMaster, "/endpoints", endpoints({{"dead:1", "0:1"}}));
  EXPECT_EQ(application::selectFastestNode(lonely), (NodeEndpoint{kMaster, ""}));
  ScriptedNode empty;
  empty.answer(kMaster, "/endpoints", "[]");
  EXPECT_EQ(application::selectFastestNode(empty), (NodeEndpoint{kMaster, ""}));
}

// The first master's list fails to parse, because its second entry has no "ip_port". Selection
// logs the error and moves on to good:2, whose empty list yields good:2 itself. Masters are asked
// in a fresh order each call, so over 40 calls both should appear first; if each order is equally
// likely, one of them failing to appear has chance 2*(1/2)^40.
TEST_F(NodeSelection, AMasterWithABrokenListIsPassedOverForTheNext) {
  setMasters({"bad:1", "good:2"});
  node.answer("bad:1", "/endpoints", R"([{"ip_port":"n:1"},{"address":"0:2"}])");
  node.answer("good:2", "/endpoints", "[]");
  std::set<std::string> firstAsked;
  for (int i = 0; i < 40; ++i) {
    ScriptedNode n;
    n.answer("bad:1", "/endpoints", R"([{"ip_port":"n:1"},{"address":"0:2"}])");
    n.answer("good:2", "/endpoints", "[]");
    testing::internal::CaptureStderr();
    EXPECT_EQ(application::selectFastestNode(n).ipPort, "good:2");
    const std::string log = testing::internal::GetCapturedStderr();
    const auto asked = n.calls("/endpoints");
    firstAsked.insert(asked.front().hostport);
    // With bad:1 first, both masters were asked, and its parse error was logged with the master's
    // name.
    if (asked.front().hostport == "bad:1") {
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_NE(log.find("[ERROR] RegistrationService: masterNode=bad:1 err=[json.exception"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(asked.size(), 1u);  // an answering master ends the search
    }
  }
  EXPECT_EQ(firstAsked.size(), 2u);  // a new order each call
}

// Every probe of a dead node costs a whole exchange, so a master's list bounds how long the
// device stays off the network: only its head is probed.
TEST_F(NodeSelection, OnlyTheFirstSixteenListedNodesAreProbed) {
  struct Case {
    size_t listed;
    size_t probed;
    const char* warning;  // nullptr: no WARN
  };
  // 17 listed nodes exceed the 16-node head by 1. 5000 leave 5000 - 16 = 4984 out, and the WARN
  // gives both counts.
  const Case cases[] = {
      {15, 15, nullptr},
      {16, 16, nullptr},
      {17, 16,
       "[WARN ] RegistrationService: masterNode=master-a:5683 listed 17 nodes; probing the "
       "first 16, 1 left out"},
      {5000, 16,
       "[WARN ] RegistrationService: masterNode=master-a:5683 listed 5000 nodes; probing "
       "the first 16, 4984 left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    ScriptedNode n;
    std::vector<NodeEndpoint> list;
    for (size_t i = 0; i < c.listed; ++i) list.push_back({"dead-" + std::to_string(i) + ":1", ""});
    n.answer(kMaster, "/endpoints", endpoints(list));
    // Only the last node answers: when it is beyond the head it is never found.
    n.answer(list.back().ipPort, "/info", "{}");
    testing::internal::CaptureStderr();
    const NodeEndpoint chosen = application::selectFastestNode(n);
    const std::string log = testing::internal::GetCapturedStderr();
    const auto probes = n.calls("/info");
    ASSERT_EQ(probes.size(), c.probed);
    // Probes go to the head of the list, in listed order.
    for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i].hostport, list[i].ipPort);
    // The answering last node lies inside the head only when at most 16 are listed; otherwise
    // nothing probed answers and the master stands in.
    EXPECT_EQ(chosen.ipPort, c.listed <= 16 ? list.back().ipPort : kMaster);
    if (c.warning == nullptr) {
      EXPECT_EQ(log.find("[WARN ]"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
      // find equals rfind only when the WARN appears exactly once.
      EXPECT_EQ(log.find("[WARN ]"), log.rfind("[WARN ]")) << "one WARN per list: " << log;
    }
  }
}

// An empty master list fails before any call. With one master that never answers, the error
// carries that master's own failure after "all masters failed:".
TEST_F(NodeSelection, NoMasterOrNoAnsweringMasterIsAnError) {
  setMasters({});
  EXPECT_EQ(errorOf([&] { application::selectFastestNode(node); }),
            "selectFastestNode: masterNodes is empty");
  setMasters({"m:1"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { application::selectFastestNode(node); }),
            "selectFastestNode: all masters failed: NodeClient: no response from m:1");
  testing::internal::GetCapturedStderr();
}

// --- Registration ---

class Registration : public servicestest::NodeServicesTest {
 protected:
  // Every registration test starts bound to kDeviceAddress at epoch 4, with a stored node public
  // key. Its master lists node:1 with kNodeAddress, and node:1 reports sequence number "10" as a
  // string.
  Registration() {
    node.answer(kMaster, "/endpoints", endpoints({{"node:1", kNodeAddress}}));
    node.answer("node:1", "/info", "{}");
    node.answer("node:1", "/device/seqno", R"({"sn":"10"})");
    // Captures this, so "/register" answers with whatever reply holds when the call is made; tests
    // set reply after construction.
    node.on("node:1", "/register", [this](const NodeCall&) { return reply; });
    changeState([](DeviceState& s) {
      s.address = kDeviceAddress;
      s.regEpoch = 4;
      s.nodePubKey = std::string(64, '1');
    });
  }

  // Checks for exactly one "/register" POST, sent to node:1, and returns its parsed body. With no
  // POST it returns an empty JSON value, so the caller's checks fail rather than crash.
  nlohmann::json registered() {
    const auto posts = node.calls("/register");
    EXPECT_EQ(posts.size(), 1u);
    if (posts.empty()) return {};
    EXPECT_EQ(posts[0].hostport, "node:1");
    return nlohmann::json::parse(posts[0].body);
  }

  std::string reply = "{}";
};

// A bound device registers on node:1 and gets a reply with riCommitted. One call is made, then the
// body, the device state and the saved file are all checked.
TEST_F(Registration, ABoundDeviceSendsBothSignedMessagesAndTakesTheNode) {
  reply = R"({"riCommitted":true})";
  const int64_t before = nowSeconds();
  RegistrationService::registerDevice(node);

  const auto posts = node.calls("/register");
  ASSERT_EQ(posts.size(), 1u);
  // The path carries the address percent-encoded; the node decodes it back.
  EXPECT_EQ(posts[0].rawQuery, "a=0%3A" + std::string(64, 'd'));
  const nlohmann::json body = registered();
  const auto& crypto = infrastructure::crypto::deviceCrypto();
  EXPECT_EQ(body.at("a"), kDeviceAddress);
  EXPECT_EQ(body.at("k"), crypto.publicSignHex());
  EXPECT_EQ(body.at("n"), crypto.publicNaclHex());
  // The registration epoch in the body is the stored 4 plus one, written as a string.
  EXPECT_EQ(body.at("re"), "5");
  // RegisterInfo with the node's sequence number, SetNode with the next one.
  const auto& ri = body.at("ri");
  EXPECT_EQ(ri.at("a"), kDeviceAddress);
  EXPECT_EQ(ri.at("dt"), "router");
  EXPECT_EQ(ri.at("ver"), "2.0");
  EXPECT_EQ(ri.at("sn"), "10");
  const auto& sx = body.at("sx");
  EXPECT_EQ(sx.at("n"), kNodeAddress);
  EXPECT_EQ(sx.at("sn"), "11");
  // Both messages share one expiry, sent as an unsigned number, 300 s after the call. Bounding it
  // between before and nowSeconds() allows for a second ticking over during the call.
  EXPECT_TRUE(sx.at("vu").is_number_unsigned());
  EXPECT_EQ(sx.at("vu"), ri.at("vu"));
  EXPECT_GE(sx.at("vu").get<int64_t>(), before + 300);
  EXPECT_LE(sx.at("vu").get<int64_t>(), nowSeconds() + 300);
  // Each message carries a 64-byte signature in base64; the two differ because they sign different
  // messages.
  EXPECT_EQ(base64_decode(sx.at("s").get<std::string>()).size(), 64u);
  EXPECT_NE(sx.at("s"), ri.at("s"));
  // Members in key order, compact.
  EXPECT_EQ(node.calls("/register")[0].body.substr(0, 6), "{\"a\":\"");

  // Registration records the node, the stamped type and version, and clears the stored node public
  // key. It also opens a 120 s pin window and raises the epoch to 5.
  const DeviceState s = state();
  EXPECT_EQ(s.nodeIpPort, "node:1");
  EXPECT_EQ(s.node, kNodeAddress);
  EXPECT_EQ(s.lastStampedDtype, "router");
  EXPECT_EQ(s.lastStampedVersion, "2.0");
  EXPECT_EQ(s.nodePubKey, "");
  EXPECT_GE(s.nodePinWindowUntil, before + 120);
  EXPECT_LE(s.nodePinWindowUntil, nowSeconds() + 120);
  EXPECT_EQ(s.regEpoch, 5u);
  // The contract state is pulled at once, from the node just registered with, for this address.
  const auto pulls = node.calls("state-proof");
  ASSERT_EQ(pulls.size(), 1u);
  // The pull is recorded with an empty host, and its address query is the device's own contract.
  EXPECT_EQ(pulls[0].hostport, "");
  EXPECT_EQ(pulls[0].query.at("address"), kDeviceAddress);
  // Saved.
  const DeviceState saved =
      infrastructure::storage::deviceStateFromJson(parseJson(readFile(file("contract.json"))));
  EXPECT_EQ(saved.regEpoch, 5u);
  EXPECT_EQ(saved.nodeIpPort, "node:1");
}

// A Charge the device signed holds the seqno the contract expects until it is settled: a SetNode
// or RegisterInfo signed with it could land instead, and the device, which sees only the seqno
// move past its Charge's, would take its own message for the Charge. So they are left out until
// the Charge has settled (landed, or forgotten), and the device is then asked to register again.
TEST_F(Registration, SignedMessagesWaitForAnUnsettledCharge) {
  // The pending-Charge record is one shared instance; each case overwrites it with set before
  // registering.
  application::PendingCharge& pending = application::PendingCharge::instance();
  application::PendingChargeRecord charge;
  charge.contract = kDeviceAddress;
  charge.seqno = 10;
  charge.validUntil = nowSeconds() + 300;
  charge.paidUntil = nowSeconds() + 86400;
  charge.before = nowSeconds() - 3600;
  // A refused Charge still counts as unsettled here; only one with landedAt set lets the signed
  // messages go.
  struct Case {
    const char* name;
    bool refused;
    bool landed;
    bool signedMessages;
  };
  const Case cases[] = {
      {"pending", false, false, false},
      {"refused (it may have been passed on)", true, false, false},
      {"landed", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the call log lets registered() see only this round's POST.
    node.clearCalls();
    application::PendingChargeRecord record = charge;
    record.refused = c.refused;
    if (c.landed) record.landedAt = nowSeconds();
    pending.set(record);
    testing::internal::CaptureStderr();
    RegistrationService::registerDevice(node);
    const std::string log = testing::internal::GetCapturedStderr();
    const nlohmann::json body = registered();
    EXPECT_EQ(body.contains("sx"), c.signedMessages);
    EXPECT_EQ(body.contains("ri"), c.signedMessages);
    // When the messages are left out, the node is not even asked for its sequence number.
    EXPECT_EQ(node.calls("/device/seqno").empty(), !c.signedMessages);
    EXPECT_EQ(log.find("[INFO ] RegistrationService: a Charge (seqno=10) has not settled; "
                       "SetNode/RegisterInfo left out until it has") != std::string::npos,
              !c.signedMessages)
        << log;
    // After every case nothing is owed. A left-out round stays not due while its Charge is
    // unsettled, and a round that signed has just sent the messages.
    EXPECT_FALSE(RegistrationService::signedMessagesDue());
  }
  // Left out, then the Charge settles: the device registers again, and then they go.
  node.clearCalls();
  // An unsettled Charge leaves the messages out again. Clearing it makes them due, and the next
  // registration sends SetNode and clears the debt.
  pending.set(charge);
  RegistrationService::registerDevice(node);
  EXPECT_FALSE(RegistrationService::signedMessagesDue()) << "still unsettled";
  (void)pending.clear();
  EXPECT_TRUE(RegistrationService::signedMessagesDue());
  node.clearCalls();
  RegistrationService::registerDevice(node);
  EXPECT_TRUE(registered().contains("sx"));
  EXPECT_FALSE(RegistrationService::signedMessagesDue());
  // Sent (RegisterInfo with the node's 10, SetNode with 11): no Charge may take either seqno while
  // they may still land.
  EXPECT_EQ(pending.beginChargeAttempt(10, nowSeconds()), 11u);
  EXPECT_EQ(pending.beginChargeAttempt(11, nowSeconds()), 11u);
  // A Charge being signed with the next seqno holds it: a registration meanwhile (the node still
  // answers 10 here) signs nothing, and is owed once the attempt ends with nothing on record.
  ASSERT_FALSE(pending.beginChargeAttempt(12, nowSeconds()));
  node.clearCalls();
  testing::internal::CaptureStderr();
  // The node still reports 10, but with an attempt open the round signs nothing and logs the
  // "being signed" reason. Ending the attempt with nothing on record makes the messages due again.
  RegistrationService::registerDevice(node);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(registered().contains("sx"));
  EXPECT_NE(log.find("[INFO ] RegistrationService: a Charge (being signed) has not settled"),
            std::string::npos)
      << log;
  EXPECT_FALSE(RegistrationService::signedMessagesDue());
  pending.endChargeAttempt();
  EXPECT_TRUE(RegistrationService::signedMessagesDue());
}

// An up-to-date stamp sends SetNode alone, at the node's seqno 10. A due stamp sends RegisterInfo
// at 10 and SetNode at 11, but an uncommitted reply keeps the old stamp. A numeric seqno signs
// nothing. A listed address that is not a contract address lets RegisterInfo go but skips SetNode
// with a WARN. A node without an address is never asked for a seqno. In none of the last four
// cases does the stamp move off 1.9.
TEST_F(Registration, TheStampGoesOnlyWhileDueAndCountsOnlyWhenSentAndCommitted) {
  struct Case {
    const char* name;
    std::string stampedVersion;  // "2.0" = up to date
    std::string nodeSeqno;       // reply of "/device/seqno"
    std::string nodeAddressInList;
    std::string reply;
    bool ri, sx;
    std::string sxSeqno;
    std::string stampedAfter;
  };
  const Case cases[] = {
      {"up to date: SetNode alone with n", "2.0", R"({"sn":"10"})", kNodeAddress,
       R"({"riCommitted":true})", false, true, "10", "2.0"},
      {"due, not committed: sent again next time", "1.9", R"({"sn":"10"})", kNodeAddress,
       R"({"riCommitted":false})", true, true, "11", "1.9"},
      {"sequence number unreadable: nothing signed", "1.9", R"({"sn":42})", kNodeAddress,
       R"({"riCommitted":true})", false, false, "", "1.9"},
      {"SetNode refused after RegisterInfo", "1.9", R"({"sn":"10"})", "not-an-address",
       R"({"riCommitted":true})", true, false, "", "1.9"},
      {"node without address: nothing signed", "1.9", R"({"sn":"10"})", "",
       R"({"riCommitted":true})", false, false, "", "1.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode n;
    n.answer(kMaster, "/endpoints", endpoints({{"node:1", c.nodeAddressInList}}));
    n.answer("node:1", "/info", "{}");
    n.answer("node:1", "/device/seqno", c.nodeSeqno);
    n.answer("node:1", "/register", c.reply);
    changeState([&](DeviceState& s) {
      s.lastStampedDtype = "router";
      s.lastStampedVersion = c.stampedVersion;
    });
    testing::internal::CaptureStderr();
    RegistrationService::registerDevice(n);
    const std::string log = testing::internal::GetCapturedStderr();
    const nlohmann::json body = nlohmann::json::parse(n.calls("/register").at(0).body);
    EXPECT_EQ(body.contains("ri"), c.ri);
    EXPECT_EQ(body.contains("sx"), c.sx);
    if (c.sx) {
      EXPECT_EQ(body.at("sx").at("sn"), c.sxSeqno);
    }
    if (c.ri && !c.sx) {
      EXPECT_NE(log.find("[WARN ] RegistrationService: SetNode/RegisterInfo build skipped: "),
                std::string::npos)
          << log;
    }
    // The seqno is fetched once whenever the listed node has an address, even when the reply then
    // proves unreadable.
    EXPECT_EQ(n.calls("/device/seqno").size(), c.nodeAddressInList.empty() ? 0u : 1u);
    EXPECT_EQ(state().lastStampedVersion, c.stampedAfter);
  }
}

// The chosen node's listed address fills an empty node but never replaces a stored one. A reply's
// "n" does replace it, and a reply's "a" is ignored once the device has its contract.
TEST_F(Registration, TheReplyMayNameTheAddressAndTheNode) {
  struct Case {
    std::string reply;
    std::string nodeBefore;
    std::string addressAfter, nodeAfter;
  };
  const std::string other = "0:" + std::string(64, 'f');
  const std::string old = "0:" + std::string(64, '0');
  const std::string named = "-1:" + std::string(64, 'a');
  const Case cases[] = {
      {"{}", "", kDeviceAddress, kNodeAddress},  // the chosen node's address fills in
      {"{}", old, kDeviceAddress, old},          // but never replaces one
      {R"({"n":")" + named + R"("})", old, kDeviceAddress, named},
      {R"({"a":")" + other + R"("})", "", kDeviceAddress,
       kNodeAddress},  // a bound device keeps its contract
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    changeState([&](DeviceState& s) {
      s.address = kDeviceAddress;
      s.node = c.nodeBefore;
    });
    reply = c.reply;
    RegistrationService::registerDevice(node);
    EXPECT_EQ(state().address, c.addressAfter);
    EXPECT_EQ(state().node, c.nodeAfter);
  }
}

// An unbound device sends no "a" query, no address and no signed messages, and asks for no seqno.
// The address in the reply is then adopted.
TEST_F(Registration, AnUnboundDeviceRegistersWithoutAddressQueryOrSignatures) {
  changeState([](DeviceState& s) { s.address.clear(); });
  reply = R"({"a":")" + kDeviceAddress + R"("})";
  RegistrationService::registerDevice(node);
  const auto posts = node.calls("/register");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].rawQuery, "");
  const nlohmann::json body = nlohmann::json::parse(posts[0].body);
  EXPECT_FALSE(body.contains("a"));
  EXPECT_FALSE(body.contains("ri"));
  EXPECT_FALSE(body.contains("sx"));
  EXPECT_TRUE(node.calls("/device/seqno").empty());
  EXPECT_EQ(state().address, kDeviceAddress);
}

// Each registration raises the epoch by one, from 4 to 5 to 6, sends the new value as "re" and
// clears the node public key stored in between.
TEST_F(Registration, TwoRegistrationsRaiseTheEpochByTwo) {
  RegistrationService::registerDevice(node);
  changeState([](DeviceState& s) { s.nodePubKey = std::string(64, '2'); });
  RegistrationService::registerDevice(node);
  EXPECT_EQ(state().regEpoch, 6u);
  EXPECT_EQ(state().nodePubKey, "");
  EXPECT_EQ(nlohmann::json::parse(node.calls("/register").at(1).body).at("re"), "6");
}

// Each failure throws with the given prefix and leaves the device state equal to the snapshot
// taken before, with no contract-state pull. The node error is wrapped with "register POST: "; the
// others are the JSON library's own errors.
TEST_F(Registration, AFailedRegistrationLeavesTheStateAsItWas) {
  struct Case {
    const char* name;
    std::function<std::string(const NodeCall&)> answer;
    const char* error;  // prefix
  };
  const Case cases[] = {
      {"node error",
       [](const NodeCall&) -> std::string { throw ScriptedNode::errorResponse("busy", 163); },
       "register POST: NodeClient: error response 163: busy"},
      {"not JSON", [](const NodeCall&) { return std::string("ok"); },
       "[json.exception.parse_error"},
      {"not an object", [](const NodeCall&) { return std::string("[1]"); },
       "[json.exception.type_error.302]"},
      {"address not a string", [](const NodeCall&) { return std::string(R"({"a":5})"); },
       "[json.exception.type_error.302]"},
      {"riCommitted not a boolean",
       [](const NodeCall&) { return std::string(R"({"riCommitted":"yes"})"); },
       "[json.exception.type_error.302]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.on("node:1", "/register", c.answer);
    const DeviceState before = state();
    const std::string error = errorOf([&] { RegistrationService::registerDevice(node); });
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(node.calls("state-proof").empty());
  }
}

// The reply's addresses are stored and then named in every signed message: a reply naming
// something those messages cannot name is refused whole, before anything is stored.
TEST_F(Registration, AReplyNamingNoContractAddressFailsTheRegistration) {
  struct Case {
    const char* member;
    std::string value;
    bool bound;  // the device has its address before registering
  };
  const std::string hash(64, 'c');
  const Case cases[] = {
      {"n", "0:" + hash + "\nfoo", true},  {"n", "node-7", true},
      {"n", "300:" + hash, true},          {"a", "0:" + hash + "\n\x1b[31mfoo", false},
      {"a", "0:" + hash.substr(2), false}, {"a", "nonsense", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + application::escapeForLog(c.value));
    // Bound or not per case, since an unbound device would adopt the reply's "a".
    changeState([&](DeviceState& s) { s.address = c.bound ? kDeviceAddress : ""; });
    reply = nlohmann::json{{c.member, c.value}}.dump();
    const DeviceState before = state();
    testing::internal::CaptureStderr();
    const std::string error = errorOf([&] { RegistrationService::registerDevice(node); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "RegistrationService: register reply's \"" + std::string(c.member) +
                         "\" is not a contract address");
    EXPECT_NE(
        log.find("[WARN ] RegistrationService: register reply's \"" + std::string(c.member) +
                 "\" is not a contract address: " + application::escapeForLog(c.value) + "\n"),
        std::string::npos)
        << log;
    // The raw value's ESC byte must not reach stderr; only its escaped form does.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(node.calls("state-proof").empty());
  }
}

}  // namespace

// --- The same over the wire ---

namespace {

// Registration and pairing through a real node client and two in-process nodes (a master that
// lists a node), sealed CoAP over loopback.
class OverCoap : public servicestest::NodeServicesTest {
 protected:
  // Builds a real CoAP endpoint for the client and makes the in-process master the only master.
  // The master lists the second in-process node with kNodeAddress, and that node answers "/info".
  OverCoap() {
    endpoint_ = Coap(nullptr, 0, 0);
    client.setCoap(endpoint_);
    setMasters({master.hostport()});
    master.answer("/endpoints", R"([{"ip_port":")" + listed.hostport() + R"(","address":")" +
                                    kNodeAddress + "\"}]");
    listed.answer("/info", "{}");
  }
  // Frees the endpoint while holding the shared CoAP mutex.
  ~OverCoap() override {
    std::lock_guard lock(infrastructure::coap::coapMutex());
    Coap_Free(endpoint_);
  }

  testsupport::FakeNode master;
  testsupport::FakeNode listed;
  infrastructure::coap::NodeClient client;
  struct Coap* endpoint_ = nullptr;
};

// Over the wire, the seqno request and the POST each carry one query item, a=<address>, as the
// node receives it. The signed messages take the node's 3 and the next seqno, 4.
TEST_F(OverCoap, ABoundDeviceRegistersOnTheListedNode) {
  changeState([](DeviceState& s) { s.address = kDeviceAddress; });
  listed.answer("/device/seqno", R"({"sn":"3"})");
  listed.answer("/register", R"({"riCommitted":true})");
  RegistrationService::registerDevice(client);
  EXPECT_EQ(state().nodeIpPort, listed.hostport());
  EXPECT_EQ(state().lastStampedVersion, "2.0");
  const auto seqno = listed.received("/device/seqno");
  ASSERT_EQ(seqno.size(), 1u);
  EXPECT_EQ(seqno[0].query, (std::vector<std::string>{"a=" + kDeviceAddress}));
  const auto posts = listed.received("/register");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, (std::vector<std::string>{"a=" + kDeviceAddress}));
  const nlohmann::json body = nlohmann::json::parse(posts[0].payload);
  EXPECT_EQ(body.at("ri").at("sn"), "3");
  EXPECT_EQ(body.at("sx").at("sn"), "4");
}

// The characters +, /, _ and - in a user-friendly address reach the node unchanged in the query,
// and the body's "a" matches it.
TEST_F(OverCoap, AUserFriendlyAddressReachesTheNodeUnchangedInTheQuery) {
  const std::string friendly = "EQB+k/lb_9-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789ab";
  changeState([&](DeviceState& s) { s.address = friendly; });
  listed.answer("/register", "{}");
  RegistrationService::registerDevice(client);
  const auto posts = listed.received("/register");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, (std::vector<std::string>{"a=" + friendly}));
  EXPECT_EQ(nlohmann::json::parse(posts[0].payload).at("a"), friendly);
}

// The first offer is answered 4.09 with the conflict text and the second 2.05 pending. The round
// logs conflict (1/5), offers twice and keeps the second code on the listed node.
TEST_F(OverCoap, APairingCodeTakenOnTheNodeIsReplacedByAFreeOne) {
  int offers = 0;
  listed.on("/device/pairing", [&](const testsupport::NodeRequest&) {
    if (++offers == 1)
      return testsupport::NodeReply{COAP_CODE(4, 9), "pairing code already in use"};
    return testsupport::NodeReply{COAP_CODE(2, 5), R"({"s":"pending"})"};
  });
  testing::internal::CaptureStderr();
  application::PairingService::runPairingRound(client);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("PairingService: pairing code conflict, retrying (1/5)"), std::string::npos);
  const auto offered = listed.received("/device/pairing");
  ASSERT_EQ(offered.size(), 2u);
  const PairingState s = session();
  EXPECT_EQ(s.code, nlohmann::json::parse(offered[1].payload).at("code"));
  EXPECT_EQ(s.nodeIpPort, listed.hostport());
}

}  // namespace
