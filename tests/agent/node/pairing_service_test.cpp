// The pairing service driven reply by reply through a scripted node: code allocation and its
// conflicts, polling, binding, rotation after "not found", and the heartbeat thread.
#include "agent/node/pairing_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "agent/node/node_text.h"
#include "agent/services_node_fixture.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"

namespace {

using application::PairingService;
using servicestest::kDeviceAddress;
using servicestest::kNodeAddress;
using servicestest::NodeCall;
using servicestest::ScriptedNode;
using testsupport::errorOf;
using namespace std::chrono_literals;

// Master that node selection asks for its node list in these tests; the constructor below and the
// rotation test script its "/endpoints" reply.
const std::string kMaster = "master-a:5683";

// Counts every start position of part in text, overlapping ones included, because each search
// restarts one byte past the last hit: count("aaa", "aa") is 2. Used to count WARN lines in
// captured stderr.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every test here starts from a master listing exactly one node, "node:1" with kNodeAddress, which
// answers "/info", so node selection lands on node:1 unless a test scripts another list.
class Pairing : public servicestest::NodeServicesTest {
 protected:
  Pairing() {
    node.answer(kMaster, "/endpoints",
                R"([{"ip_port":"node:1","address":")" + kNodeAddress + "\"}]");
    node.answer("node:1", "/info", "{}");
  }
  // Reads and parses setup.json on each call, so a check sees the pairing record and address as
  // last written.
  nlohmann::json setupFile() const { return parseJson(readFile(file("setup.json"))); }
};

// Draws 2000 codes. Each must be exactly five digits, since regex_match needs the whole string to
// match. A leading zero must turn up at least once, and more than 1900 codes must differ. With
// 100000 possible codes drawn evenly, about 2000*2000/200000 = 20 repeats are expected, so roughly
// 1980 distinct codes; far fewer would point to a narrow or skewed draw.
TEST(PairingCode, FiveDigitsWithLeadingZerosSpreadOverTheRange) {
  const std::regex fiveDigits("[0-9]{5}");
  std::set<std::string> seen;
  bool leadingZero = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = PairingService::drawPairingCode();
    ASSERT_TRUE(std::regex_match(code, fiveDigits)) << code;
    leadingZero = leadingZero || code[0] == '0';
    seen.insert(code);
  }
  EXPECT_TRUE(leadingZero);
  EXPECT_GT(seen.size(), 1900u);
}

// The cases show that a conflict is the phrase "pairing code already in use", whatever its case,
// or a 409, but only in text that starts as the node client's error response. The same phrase
// after "getaddrinfo:" does not count, nor does a 409 inside a host or port, nor another error
// text.
TEST(PairingCode, OnlyTheNodesOwnErrorRepliesMarkACodeAsTaken) {
  const std::pair<const char*, bool> cases[] = {
      {"NodeClient: error response 137: pairing code already in use", true},
      {"NodeClient: error response 132: PAIRING CODE ALREADY IN USE", true},
      {"NodeClient: error response 128: 409", true},
      {"NodeClient: error response 128: conflict (409)", true},
      // A 409 in an endpoint or elsewhere is not the node saying so.
      {"NodeClient: no response from node409.example:5683", false},
      {"Coap_Send failed for 10.4.0.9:409", false},
      {"getaddrinfo: pairing code already in use", false},
      {"NodeClient: error response 160: internal error", false},
  };
  for (const auto& [text, conflict] : cases) {
    EXPECT_EQ(PairingService::isCodeConflict(text), conflict) << text;
  }
}

// With no session stored, a round selects node:1 and POSTs an offer. Its body carries the device's
// signing and NaCl public keys, its name, type and version as the fixture's state holds them, and
// the drawn code. That code is then stored both in the session and in setup.json, while the device
// stays unbound.
TEST_F(Pairing, AFirstRoundRegistersACodeAndKeepsTheSession) {
  node.answer("node:1", "/device/pairing", R"({"s":"bound"})");  // bound without "a": pending
  PairingService::runPairingRound(node);

  const auto posts = node.calls("/device/pairing");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].hostport, "node:1");
  const nlohmann::json body = nlohmann::json::parse(posts[0].body);
  const auto& crypto = infrastructure::crypto::deviceCrypto();
  EXPECT_EQ(body.at("k"), crypto.publicSignHex());
  EXPECT_EQ(body.at("n"), crypto.publicNaclHex());
  EXPECT_EQ(body.at("nm"), "gate");
  EXPECT_EQ(body.at("t"), "router");
  EXPECT_EQ(body.at("ver"), "2.0");
  const std::string code = body.at("code");
  EXPECT_EQ(code.size(), 5u);

  const PairingState s = session();
  EXPECT_EQ(s.code, code);
  EXPECT_EQ(s.nodeIpPort, "node:1");
  EXPECT_EQ(s.nodeAddress, kNodeAddress);
  EXPECT_EQ(s.status, "pending");
  EXPECT_EQ(setupFile().at("pairing").at("code"), code);
  EXPECT_TRUE(state().address.empty());
}

// With name, type and version emptied, the body keeps only k, n and code. The empty node address
// passed in is stored as the session's node address, as given.
TEST_F(Pairing, EmptyDeviceTextsAreLeftOutOfTheBody) {
  changeState([](DeviceState& s) {
    s.name.clear();
    s.dtype.clear();
    s.version.clear();
  });
  node.answer("node:1", "/device/pairing", R"({"s":"pending"})");
  PairingService::allocatePairingCode(node, "node:1", "");
  const nlohmann::json body = nlohmann::json::parse(node.calls("/device/pairing").at(0).body);
  EXPECT_EQ(body.size(), 3u) << body;  // k, n, code
  EXPECT_EQ(session().nodeAddress, "");
}

// A "bound" reply that carries "a" binds at once: the address goes to contract.json, the stale
// node endpoint is cleared and no session is kept. The second round sees the address and sends
// nothing, so the call count stays at the first round's three.
TEST_F(Pairing, BoundAtOnceStoresTheAddressAndNoSession) {
  changeState([](DeviceState& s) { s.nodeIpPort = "stale:1"; });
  node.answer("node:1", "/device/pairing", R"({"s":"bound","a":")" + kDeviceAddress + "\"}");
  PairingService::runPairingRound(node);
  EXPECT_EQ(state().address, kDeviceAddress);
  EXPECT_EQ(state().nodeIpPort, "");  // registration sets it
  EXPECT_EQ(session().code, "");
  EXPECT_EQ(parseJson(readFile(file("contract.json"))).at("address"), kDeviceAddress);
  // Bound: the next round does nothing.
  PairingService::runPairingRound(node);
  EXPECT_EQ(node.calls().size(), 3u);  // endpoints, info, pairing
}

// Every offer is refused with 137 "already in use". Allocation therefore tries exactly five codes
// and logs one conflict WARN per refusal, numbered up to (5/5). It then throws and stores no
// session.
TEST_F(Pairing, FiveTakenCodesEndTheAllocation) {
  std::vector<std::string> offered;
  node.on("node:1", "/device/pairing", [&](const NodeCall& c) -> std::string {
    offered.push_back(nlohmann::json::parse(c.body).at("code"));
    throw ScriptedNode::errorResponse("Pairing code already in use", 137);
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { PairingService::allocatePairingCode(node, "node:1", kNodeAddress); }),
            "failed to allocate a unique pairing code after 5 attempts");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(offered.size(), 5u);
  EXPECT_EQ(count(log, "[WARN ] PairingService: pairing code conflict, retrying ("), 5u) << log;
  EXPECT_NE(log.find("retrying (5/5)"), std::string::npos);
  EXPECT_EQ(session().code, "");
}

// The first offer is refused with a bare "409" under code 128 and the second succeeds. The stored
// code is the second offer's, not the refused one.
TEST_F(Pairing, AConflictThenAFreeCodeKeepsTheFreeOne) {
  int posts = 0;
  node.on("node:1", "/device/pairing", [&](const NodeCall&) -> std::string {
    if (++posts == 1) throw ScriptedNode::errorResponse("409", 128);
    return R"({"s":"pending"})";
  });
  testing::internal::CaptureStderr();
  PairingService::allocatePairingCode(node, "node:1", kNodeAddress);
  testing::internal::GetCapturedStderr();
  const auto calls = node.calls("/device/pairing");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(session().code, nlohmann::json::parse(calls[1].body).at("code"));
}

// Failures other than a conflict propagate out of the allocation: a transport error, a reply
// without "s" (out_of_range from at) and an "s" that is no string (type_error). None of them
// leaves a session behind.
TEST_F(Pairing, OtherAllocationFailuresPassOnWithoutASession) {
  const std::pair<std::function<std::string(const NodeCall&)>, const char*> cases[] = {
      {[](const NodeCall&) -> std::string {
         throw std::runtime_error("NodeClient: no response from node:1");
       },
       "NodeClient: no response from node:1"},
      {[](const NodeCall&) { return std::string("{}"); }, "[json.exception.out_of_range.403]"},
      {[](const NodeCall&) { return std::string(R"({"s":1})"); },
       "[json.exception.type_error.302]"},
  };
  for (const auto& [answer, error] : cases) {
    node.on("node:1", "/device/pairing", answer);
    const std::string got =
        errorOf([&] { PairingService::allocatePairingCode(node, "node:1", kNodeAddress); });
    // rfind(error, 0) can only match at position 0, so this checks that got starts with the
    // expected prefix.
    EXPECT_EQ(got.rfind(error, 0), 0u) << got;
    EXPECT_EQ(session().code, "");
  }
}

// Starts each test inside a stored pending session with code "01234" on node:1, so a round polls
// that node instead of offering a new code.
class PairingSession : public Pairing {
 protected:
  PairingSession() {
    infrastructure::storage::fileDeviceState.setPairing("01234", "node:1", kNodeAddress, "pending");
  }
};

// The poll is a GET whose only query member is k, the device's public signing key. A "bound"
// answer with a usable address stores that address in setup.json and ends the session.
TEST_F(PairingSession, APollAnsweredBoundStoresTheAddressAndEndsTheSession) {
  node.answer("node:1", "/device/pairing", R"({"s":"bound","a":")" + kDeviceAddress + "\"}");
  PairingService::runPairingRound(node);
  const auto polls = node.calls("/device/pairing");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_EQ(polls[0].query, (std::map<std::string, std::string>{
                                {"k", infrastructure::crypto::deviceCrypto().publicSignHex()}}));
  EXPECT_EQ(state().address, kDeviceAddress);
  EXPECT_EQ(session().code, "");
  EXPECT_EQ(setupFile().at("address"), kDeviceAddress);
}

// A "bound" reply names the contract every later signed message is built for: an address those
// messages cannot name would leave the device bound to nothing, so it keeps pairing instead.
const std::string kUnusableAddresses[] = {
    kDeviceAddress + "\nfoo",
    "1000:" + std::string(64, 'd'),
    "\x1b[2Jhello",
};

// The WARN names the reply's address escaped, on one line.
void expectOneEscapedWarning(const std::string& log, const std::string& address) {
  // Prints the whole captured log alongside any failing check below.
  SCOPED_TRACE(log);
  const std::string warning =
      "[WARN ] PairingService: \"bound\" reply's \"a\" is not a contract address, still "
      "pairing: " +
      application::escapeForLog(address) + "\n";
  // Requires exactly one WARN per round, with the escaped text in it, and no raw ESC byte anywhere
  // in stderr, so the node's text can neither forge log lines nor drive the terminal.
  EXPECT_EQ(count(log, "[WARN ]"), 1u);
  EXPECT_NE(log.find(warning), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// Pairing is cleared before each address, so every round makes a fresh offer. A "bound" answer
// with an unusable address leaves the device unbound and the new five-digit code pending, and
// setup.json holds no non-empty address.
TEST_F(Pairing, AnOfferAnsweredBoundWithoutAUsableAddressStaysPending) {
  for (const std::string& address : kUnusableAddresses) {
    SCOPED_TRACE(application::escapeForLog(address));
    infrastructure::storage::fileDeviceState.clearPairing();
    node.answer("node:1", "/device/pairing", nlohmann::json{{"s", "bound"}, {"a", address}}.dump());
    testing::internal::CaptureStderr();
    PairingService::runPairingRound(node);
    expectOneEscapedWarning(testing::internal::GetCapturedStderr(), address);
    EXPECT_EQ(state().address, "");
    EXPECT_EQ(session().status, "pending");
    EXPECT_EQ(session().code.size(), 5u);
    // The key may be present with an empty value, so only an address that is present and non-empty
    // fails the check.
    EXPECT_FALSE(setupFile().contains("address") && setupFile().at("address") != "");
  }
}

// Each unusable address keeps the session's code "01234" and asks no master for endpoints. The
// first usable address then binds the device and ends the session.
TEST_F(PairingSession, APollAnsweredBoundWithoutAUsableAddressKeepsPollingUntilAGoodOne) {
  for (const std::string& address : kUnusableAddresses) {
    SCOPED_TRACE(application::escapeForLog(address));
    node.answer("node:1", "/device/pairing", nlohmann::json{{"s", "bound"}, {"a", address}}.dump());
    testing::internal::CaptureStderr();
    PairingService::runPairingRound(node);
    expectOneEscapedWarning(testing::internal::GetCapturedStderr(), address);
    EXPECT_EQ(state().address, "");
    EXPECT_EQ(session().code, "01234");
  }
  EXPECT_TRUE(node.calls("/endpoints").empty());  // the session went on, no new node or code
  node.answer("node:1", "/device/pairing", R"({"s":"bound","a":")" + kDeviceAddress + "\"}");
  PairingService::runPairingRound(node);
  EXPECT_EQ(state().address, kDeviceAddress);
  EXPECT_EQ(session().code, "");
}

// A pending answer, a lost reply, a node error other than "not found" and an array reply each
// leave code "01234" in place and trigger no new node selection.
TEST_F(PairingSession, PollsThatFailOtherwiseKeepTheSessionAndItsCode) {
  const std::function<std::string(const NodeCall&)> answers[] = {
      [](const NodeCall&) { return std::string(R"({"s":"pending"})"); },
      [](const NodeCall&) -> std::string {
        throw std::runtime_error("NodeClient: no response from node:1");
      },
      [](const NodeCall&) -> std::string { throw ScriptedNode::errorResponse("busy", 163); },
      [](const NodeCall&) { return std::string("[]"); },
  };
  for (const auto& answer : answers) {
    node.on("node:1", "/device/pairing", answer);
    PairingService::runPairingRound(node);
    EXPECT_EQ(session().code, "01234");
  }
  EXPECT_TRUE(node.calls("/endpoints").empty());
}

// A poll refused with "not found", whatever its case, makes the round POST a new code to the same
// node. This gives two pairing calls, a session code taken from the second one, and no master
// asked for endpoints.
TEST_F(PairingSession, NotFoundRotatesTheCodeOnTheSameNode) {
  node.on("node:1", "/device/pairing", [](const NodeCall& c) -> std::string {
    if (c.method == "GET") throw ScriptedNode::errorResponse("Pairing Record NOT FOUND");
    return R"({"s":"pending"})";
  });
  testing::internal::CaptureStderr();
  PairingService::runPairingRound(node);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[INFO ] PairingService: pairing record missing on node:1, rotating code"),
            std::string::npos);
  EXPECT_NE(log.find("[INFO ] PairingService: code rotated on current node node:1"),
            std::string::npos);
  const auto calls = node.calls("/device/pairing");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(session().code, nlohmann::json::parse(calls[1].body).at("code"));
  EXPECT_EQ(session().nodeIpPort, "node:1");
  EXPECT_TRUE(node.calls("/endpoints").empty());
}

// Here the old node also refuses the rotation POST, with 163. The round logs that ERROR and
// selects again through the master, which now lists only node:2 without an address. The new
// session is kept there with an empty node address.
TEST_F(PairingSession, ARotationRefusedByTheOldNodeMovesToANewlySelectedOne) {
  node.answer(kMaster, "/endpoints", R"([{"ip_port":"node:2"}])");
  node.answer("node:2", "/info", "{}");
  node.answer("node:2", "/device/pairing", R"({"s":"pending"})");
  node.on("node:1", "/device/pairing", [](const NodeCall& c) -> std::string {
    if (c.method == "GET") throw ScriptedNode::errorResponse("not found");
    throw ScriptedNode::errorResponse("maintenance", 163);
  });
  testing::internal::CaptureStderr();
  PairingService::runPairingRound(node);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] PairingService: failed to rotate on node:1: NodeClient: error "
                     "response 163: maintenance"),
            std::string::npos)
      << log;
  EXPECT_EQ(session().nodeIpPort, "node:2");
  EXPECT_EQ(session().nodeAddress, "");
}

// With no masters, the reselection after "not found" throws out of the round. The session's code
// is left empty, so the next round starts again from selection.
TEST_F(PairingSession, AFailedRotationLeavesNoSessionSoTheNextRoundStartsAgain) {
  setMasters({});
  node.on("node:1", "/device/pairing",
          [](const NodeCall&) -> std::string { throw ScriptedNode::errorResponse("not found"); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { PairingService::runPairingRound(node); }),
            "selectFastestNode: masterNodes is empty");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(session().code, "");
}

// A stored code whose node endpoint is empty counts as no session: the round selects node:1 and
// POSTs a fresh offer rather than polling an empty host.
TEST_F(Pairing, ACodeWithoutANodeEndpointCountsAsNoSession) {
  infrastructure::storage::fileDeviceState.setPairing("55555", "", "", "pending");
  node.answer("node:1", "/device/pairing", R"({"s":"pending"})");
  PairingService::runPairingRound(node);
  const auto calls = node.calls("/device/pairing");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");  // a new code, not a poll of nowhere
  EXPECT_EQ(session().nodeIpPort, "node:1");
}

// Runs the heartbeat on its own thread and checks its state every 50 ms. Within 5 s a beat must be
// recorded, even though no pairing session exists. Once an address is stored, the loop must return
// within a further 3 s.
TEST_F(Pairing, TheHeartbeatBeatsWhileUnboundAndEndsOnceBound) {
  std::atomic<bool> ended{false};
  std::thread heartbeat([&] {
    PairingService::pairingHeartbeat();
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (session().heartbeatAt == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(session().heartbeatAt, 0);  // also without any pairing session
  // In its own file: the beat never replaces the setup file, which holds the pairing record.
  EXPECT_EQ(parseJson(readFile(file("setup.json.heartbeat"))).at("heartbeatAt"),
            session().heartbeatAt);
  changeState([](DeviceState& s) { s.address = kDeviceAddress; });
  while (!ended && std::chrono::steady_clock::now() < deadline + 3s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended.load());
  heartbeat.join();
}

}  // namespace
