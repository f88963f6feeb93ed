/*
 * Tests the relay path from both ends: `dispatchRelayRequest` takes an item's path and body to a
 * handler in a route table and turns its reply or exception into a code and body.
 * `relayResultJson` builds the result text, and `RelayLoop` polls a scripted node, runs the item
 * and posts the result back. The plain-function handlers record what they received in the shared
 * `seen`, which the dispatch test resets before each case. The `RelayPollTest` fixture binds the
 * device and gives `relay/result` a default answer, so each test only scripts the poll replies it
 * needs. Later tests run the loop on its own thread to check pacing, waiting and stopping.
 */
#include "agent/loops/relay_loop.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/scripted_node.h"
#include "agent/services_node_fixture.h"
#include "coap/wire/coap_message.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"

namespace {

using application::RelayAnswer;
using application::RelayLoop;
using application::RelayPoll;
using servicestest::kDeviceAddress;

// What the cores of the test saw last.
struct Seen {
  // Stays -1 when no handler ran, because each case starts from `Seen{}`.
  int requestCode = -1;
  std::string path;
  std::string payload;
  bool hadPayload = false;
};
// A global because the handlers are plain function pointers in the route table and cannot capture
// test state.
Seen seen;

void remember(const deviceapi::Request& request) {
  seen.requestCode = request.method;
  seen.path = request.path;
  seen.payload = request.body;
  // A body cut at its first NUL that leaves nothing counts as no payload here.
  seen.hadPayload = !request.body.empty();
}

void echo(const deviceapi::Request& request, deviceapi::Reply* reply) {
  remember(request);
  // The payload goes into the JSON string without escaping, which suits the plain bodies these
  // tests send.
  deviceapi::respond(reply, deviceapi::kContent, R"({"echo":")" + seen.payload + "\"}");
}

void locked(const deviceapi::Request& request, deviceapi::Reply* reply) {
  remember(request);
  // Replies with CoAP 4.03; the relay answer carries it as 403, as the "a refusal keeps its code"
  // case expects.
  deviceapi::respond(reply, COAP_CODE(4, 3), "device is locked");
}

void throwing(const deviceapi::Request&, deviceapi::Reply*) {
  // The exception's message becomes the body of the 500 answer.
  throw std::runtime_error("sync: state store unreadable");
}

// Throws something that is not a std::exception, so the dispatcher answers with its generic
// "relay: handler failed" text.
void throwingOther(const deviceapi::Request&, deviceapi::Reply*) { throw 42; }

void binary(const deviceapi::Request&, deviceapi::Reply* reply) {
  // Ends with the bytes 0xff and 0xc3, which are not valid UTF-8.
  deviceapi::respond(reply, deviceapi::kContent, std::string("ok\xff\xc3"));
}

// Routes carry a leading slash, and the dispatcher prefixes one to the item's path. So "info"
// reaches "/info", while "/cmd" would become "//cmd" and match nothing; matching is also
// case-sensitive.
const deviceapi::Route kRoutes[] = {
    {"/info", COAP_CODE_GET, echo},          {"/sign", COAP_CODE_POST, echo},
    {"/cmd", COAP_CODE_POST, locked},        {"/sync", COAP_CODE_POST, throwing},
    {"/odd", COAP_CODE_POST, throwingOther}, {"/bin", COAP_CODE_POST, binary},
};

TEST(RelayDispatch, EachPathReachesItsHandlerAsTheServerWouldCallIt) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int requestCode;  // -1: no handler runs
    bool hadPayload;
    RelayAnswer answer;
  };
  // The NUL case passes a 5-byte body, "ab\0cd", but the handler sees and echoes only "ab".
  const Case cases[] = {
      {"GET without payload", "info", "", COAP_CODE_GET, false, {205, R"({"echo":""})"}},
      {"POST with the item's body",
       "sign",
       "abc",
       COAP_CODE_POST,
       true,
       {205, R"({"echo":"abc"})"}},
      {"body up to its first NUL",
       "sign",
       std::string("ab\0cd", 5),
       COAP_CODE_POST,
       true,
       {205, R"({"echo":"ab"})"}},
      {"a refusal keeps its code", "cmd", "{}", COAP_CODE_POST, true, {403, "device is locked"}},
      {"exact paths only", "/cmd", "{}", -1, false, {404, "unknown relay path: /cmd"}},
      {"case counts", "INFO", "", -1, false, {404, "unknown relay path: INFO"}},
      {"a handler that throws", "sync", "{}", -1, false, {500, "sync: state store unreadable"}},
      {"anything thrown", "odd", "{}", -1, false, {500, "relay: handler failed"}},
  };
  for (const Case& c : cases) {
    // Reset so a case whose handler never runs still reads -1 and no payload.
    seen = Seen{};
    const RelayAnswer answer = application::dispatchRelayRequest(kRoutes, c.path, c.body);
    EXPECT_EQ(answer.code, c.answer.code) << c.name;
    EXPECT_EQ(answer.body, c.answer.body) << c.name;
    EXPECT_EQ(seen.requestCode, c.requestCode) << c.name;
    EXPECT_EQ(seen.hadPayload, c.hadPayload) << c.name;
    // The path is only recorded when a handler ran.
    if (c.requestCode != -1) {
      EXPECT_EQ(seen.path, "/" + c.path) << c.name;
    }
  }
}

TEST(RelayResultJson, SortedMembersAndHandlerBytesThatAreNotUtf8Replaced) {
  // The members come out in sorted key order. The invalid byte 0xff is replaced by U+FFFD, which
  // is encoded as EF BF BD, and the valid "ok" stays as it is.
  const std::string text =
      application::relayResultJson("0:ab", "7", RelayAnswer{205, "ok\xff"}, "1700000000", "5e");
  EXPECT_EQ(text,
            "{\"address\":\"0:ab\",\"body\":\"ok\xef\xbf\xbd\",\"code\":205,\"id\":\"7\","
            "\"sig\":\"5e\",\"ts\":\"1700000000\"}");
}

// A bound device whose node hands out the items a test queues.
class RelayPollTest : public servicestest::NodeServicesTest {
 protected:
  RelayPollTest() {
    changeState([](DeviceState& s) {
      s.address = kDeviceAddress;
      s.nodeIpPort = "node-a:5683";
    });
    // A default answer for result posts, so tests that only script a poll still succeed when
    // delivering.
    node.answer("", "relay/result", "{}");
  }
  void pollAnswers(const std::string& reply) { node.answer("", "relay/poll", reply); }
  std::vector<servicestest::NodeCall> results() const { return node.calls("relay/result"); }

  // Verifies a detached Ed25519 signature over the SHA-256 digest of the text, using the device's
  // public signing key. A signature that is not 64 bytes is rejected before verification.
  static bool signedBy(const std::string& text, const std::string& signatureHex) {
    const std::string keyHex = infrastructure::crypto::deviceCrypto().publicSignHex();
    const std::vector<uint8_t> key = hex_decode(keyHex);
    const std::vector<uint8_t> signature = hex_decode(signatureHex);
    uint8_t digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return signature.size() == 64 &&
           crypto_sign_verify_detached(signature.data(), digest, sizeof digest, key.data()) == 0;
  }

  // Built before the constructor body sets the address, so the loop must read the device state at
  // poll time. Later tests rely on this when they change the state.
  RelayLoop loop{kRoutes, node};
};

TEST_F(RelayPollTest, APollIsSignedAndAnItemsAnswerGoesBackSigned) {
  pollAnswers(R"({"id":"7","path":"info","body":""})");
  EXPECT_EQ(loop.pollOnce(), RelayPoll::Handled);

  const auto polls = node.calls("relay/poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_EQ(polls[0].hostport, "");  // the stored node endpoint
  EXPECT_EQ(polls[0].query.at("a"), kDeviceAddress);
  // The poll signature covers the address followed by the timestamp, with no separator.
  EXPECT_TRUE(signedBy(kDeviceAddress + polls[0].query.at("ts"), polls[0].query.at("sig")));

  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].method, "POST");
  const nlohmann::json result = nlohmann::json::parse(results()[0].body);
  EXPECT_EQ(result.at("address"), kDeviceAddress);
  EXPECT_EQ(result.at("id"), "7");
  EXPECT_EQ(result.at("code"), 205);
  EXPECT_EQ(result.at("body"), R"({"echo":""})");
  // The result signature covers the address, the item id and the result's own timestamp, in that
  // order.
  EXPECT_TRUE(
      signedBy(kDeviceAddress + "7" + result.at("ts").get<std::string>(), result.at("sig")));
}

TEST_F(RelayPollTest, AHandlerThatThrowsIsA500ResultAndTheNextPollRuns) {
  // After the handler throws, the loop still posts a 500 result, and the next poll is handled
  // normally.
  pollAnswers(R"({"id":"9","path":"sync","body":"{}"})");
  EXPECT_EQ(loop.pollOnce(), RelayPoll::Handled);
  pollAnswers(R"({"id":"10","path":"cmd","body":"{}"})");
  EXPECT_EQ(loop.pollOnce(), RelayPoll::Handled);
  ASSERT_EQ(results().size(), 2u);
  const nlohmann::json failed = nlohmann::json::parse(results()[0].body);
  EXPECT_EQ(failed.at("code"), 500);
  EXPECT_EQ(failed.at("body"), "sync: state store unreadable");
  EXPECT_EQ(nlohmann::json::parse(results()[1].body).at("code"), 403);
}

// Key of the rate-limited log line; `logLimitedLeftOut` counts the lines it suppressed.
constexpr char kBadPollResponse[] = "RelayLoop: bad poll response: %s";

TEST_F(RelayPollTest, RepliesWithoutAUsableItemPostNothing) {
  struct Case {
    const char* name;
    std::string reply;
    RelayPoll outcome;
    const char* log;  // nullptr: no log line
  };
  // An empty or "{}" reply means nothing waits, and a reply without an id is dropped quietly.
  // Malformed replies are dropped with an error line.
  const Case cases[] = {
      {"nothing waits", "{}", RelayPoll::Empty, nullptr},
      {"no payload", "", RelayPoll::Empty, nullptr},
      {"no id", R"({"path":"info"})", RelayPoll::Ignored, nullptr},
      {"body an object", R"({"id":"1","path":"sign","body":{"b":1}})", RelayPoll::Ignored,
       "[ERROR] RelayLoop: bad poll response: "},
      {"not JSON", "<html>", RelayPoll::Ignored, "[ERROR] RelayLoop: bad poll response: "},
      {"an array", R"(["id"])", RelayPoll::Ignored, "[ERROR] RelayLoop: bad poll response: "},
  };
  for (const Case& c : cases) {
    pollAnswers(c.reply);
    // Read before the poll, so a line suppressed by the one-per-second limit shows up as an
    // increase of exactly one.
    const uint64_t leftOutBefore = logLimitedLeftOut(kBadPollResponse);
    testing::internal::CaptureStderr();
    EXPECT_EQ(loop.pollOnce(), c.outcome) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.log == nullptr) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      // The node decides how often this happens: one line a second, the others counted.
      const bool leftOut = logLimitedLeftOut(kBadPollResponse) == leftOutBefore + 1;
      EXPECT_TRUE(log.find(c.log) != std::string::npos || (log.empty() && leftOut))
          << c.name << ": " << log << " left out " << leftOutBefore << " -> "
          << logLimitedLeftOut(kBadPollResponse);
    }
  }
  // No case in the table posts a result.
  EXPECT_TRUE(results().empty());
}

TEST_F(RelayPollTest, NodeTextIsEscapedInTheLog) {
  // Each of these lines is written at most once a second: let the second of earlier tests pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The id holds ESC and a newline, and the path holds BEL. The log must show them as \xNN
  // escapes, so node text cannot begin a line of its own in the log.
  pollAnswers("{\"id\":\"7\\u001b[2J\\n[INFO ] forged\",\"path\":\"in\\u0007fo\"}");
  // The result post fails with an error response. The loop logs the delivery failure but still
  // reports the poll as Handled.
  node.on("", "relay/result", [](const servicestest::NodeCall&) -> std::string {
    throw servicestest::ScriptedNode::errorResponse("full\r\nqueue");
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(loop.pollOnce(), RelayPoll::Handled);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("RelayLoop: handling request id=7\\x1b[2J\\x0a[INFO ] forged "
                     "path=/in\\x07fo"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("RelayLoop: result delivery failed for id=7\\x1b[2J\\x0a[INFO ] forged: "
                     "NodeClient: error response 132: full\\x0d\\x0aqueue"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  // The unknown path was answered all the same, as 404.
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(results()[0].body).at("code"), 404);
}

TEST_F(RelayPollTest, FailedPollsAreLoggedOnceInTenAndAFailedResultIsNoPollError) {
  testing::internal::CaptureStderr();
  // Nothing scripts `relay/poll` here, so every poll gets no response. Only failures 1, 11 and 21
  // write a line.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(loop.pollOnce(), RelayPoll::Failed);
  std::string log = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  // The first search matches the whole message, and later searches match its prefix, moving past
  // each match.
  for (size_t at = log.find("RelayLoop: poll error: NodeClient: no response");
       at != std::string::npos; at = log.find("RelayLoop: poll error", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);  // failures 1, 11 and 21
  // Every failure is counted, including the ones not logged.
  EXPECT_EQ(loop.consecutivePollErrors(), 25);

  pollAnswers(R"({"id":"1","path":"info"})");
  // The poll itself succeeds here, so a failed result delivery resets the error count instead of
  // adding to it.
  node.on("", "relay/result", [](const servicestest::NodeCall&) -> std::string {
    throw std::runtime_error("NodeClient: no response from node-a:5683");
  });
  testing::internal::CaptureStderr();
  EXPECT_EQ(loop.pollOnce(), RelayPoll::Handled);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(loop.consecutivePollErrors(), 0);
}

TEST_F(RelayPollTest, AnUnboundOrUnregisteredDeviceDoesNotPoll) {
  changeState([](DeviceState& s) { s.address.clear(); });
  // With no address the loop makes no node call at all.
  EXPECT_EQ(loop.pollOnce(), RelayPoll::NoAddress);
  EXPECT_TRUE(node.calls().empty());
  // Bound, but no node yet: the client has nowhere to send, and that is no poll error.
  changeState([](DeviceState& s) { s.address = kDeviceAddress; });
  node.on("", "relay/poll", [](const servicestest::NodeCall&) -> std::string {
    // The client's EndpointNotReadyError is reported as NoNode and is not counted as a poll error.
    throw infrastructure::coap::EndpointNotReadyError();
  });
  EXPECT_EQ(loop.pollOnce(), RelayPoll::NoNode);
  EXPECT_EQ(loop.consecutivePollErrors(), 0);
}

TEST_F(RelayPollTest, ALoopWaitingForItsAddressPollsAsSoonAsItIsBoundAndStopsAtOnce) {
  pollAnswers("{}");
  changeState([](DeviceState& s) { s.address.clear(); });
  application::LoopStop stop;
  // Runs until `stop` is signalled; the test checks the polls it makes in the meantime.
  std::thread runner([&] { loop.run(stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(node.calls("relay/poll").empty());
  // Bound while the loop sleeps: the first poll follows the change, not the end of a pause.
  const auto bound = std::chrono::steady_clock::now();
  changeState([](DeviceState& s) { s.address = kDeviceAddress; });
  while (node.calls("relay/poll").empty() &&
         std::chrono::steady_clock::now() - bound < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The first poll must come within a second of binding, not after a full pause.
  EXPECT_LT(std::chrono::steady_clock::now() - bound, std::chrono::milliseconds(1000));
  // Unbound again, then stopped while it waits for the next change: it ends at once.
  changeState([](DeviceState& s) { s.address.clear(); });
  // Gives the loop time to reach its wait for the next change before stop is called; the stop must
  // then end it within a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const auto stopping = std::chrono::steady_clock::now();
  stop.stop();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(1000));
}

TEST_F(RelayPollTest, ANodeThatAnswersAtOnceIsPolledAboutOnceASecond) {
  pollAnswers("{}");
  application::LoopStop stop;
  std::thread runner([&] { loop.run(stop); });
  // Empty polls come about a second apart, so 2.5 s allows between 2 and 4 polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  stop.stop();
  runner.join();
  const size_t polls = node.calls("relay/poll").size();
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 4u);
}

TEST_F(RelayPollTest, HandledItemsArePolledForAgainAtOnce) {
  // Atomic because the poll handler runs on the loop's thread.
  std::atomic<int> served{0};
  node.on("", "relay/poll", [&](const servicestest::NodeCall&) -> std::string {
    if (served < 20) return R"({"id":")" + std::to_string(++served) + R"(","path":"info"})";
    return "{}";
  });
  application::LoopStop stop;
  std::thread runner([&] { loop.run(stop); });
  // Twenty items would take twenty seconds if a handled one were paced like an empty poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (results().size() < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop.stop();
  runner.join();
  // All twenty items must be handled within the 5-second deadline, which is only possible if each
  // handled item is followed by an immediate poll.
  EXPECT_EQ(results().size(), 20u);
}

}  // namespace
