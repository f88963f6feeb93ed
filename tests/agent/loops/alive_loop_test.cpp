// The alive loop against an in-process node on our own endpoint, over sealed CoAP on loopback:
// the device's endpoint, an agent-like timer thread and the alive receive pump run here.
#include "agent/loops/alive_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/coap_mutex.h"
#include "agent/node/node_client.h"
#include "agent/node/node_text.h"
#include "agent/services_node_fixture.h"
#include "coap/endpoint/coap.h"
#include "coap/wire/coap_codec.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "platform/udp_socket.h"
#include "support/fake_node.h"
#include "support/loopback_address.h"
#include "support/loss_relay.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using servicestest::kDeviceAddress;
using testsupport::NodeReply;
using testsupport::NodeRequest;

uint16_t portOf(int fd) {
  sockaddr_storage local{};
  if (platform::udpLocalAddress(fd, &local) != 0) return 0;
  return SockAddr_GetPort(&local);
}

int familyOf(int fd) {
  sockaddr_storage local{};
  if (platform::udpLocalAddress(fd, &local) != 0) return AF_UNSPEC;
  return local.ss_family;
}

std::string aliveAddressText() {
  return "127.0.0.1:" + std::to_string(portOf(application::currentAliveSocket()));
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The socket a request was received on, by the device resource "/probe".
std::atomic<int> probeSocket{-2};
int probe(struct Coap*, int sock, struct CoAPMessage*, struct CoAPMessage* response, void*) {
  probeSocket = sock;
  CoAPMessage_SetCode(response, COAP_CODE(2, 5));
  CoAPMessage_SetPayloadString(response, "here");
  return 0;
}

class AliveLoopTest : public servicestest::NodeServicesTest {
 protected:
  AliveLoopTest() {
    endpoint_ = Coap(nullptr, 0, 0);
    Coap_AddRes(endpoint_, "/probe", COAP_METHOD_GET, probe, nullptr);
    node.on("/l", [this](const NodeRequest&) {
      std::function<NodeReply()> route;
      {
        std::lock_guard lock(routeMutex_);
        route = route_;
      }
      return route ? route() : NodeReply{COAP_CODE(4, 4), ""};
    });
    application::setObservedIpPort("");
    changeState([&](DeviceState& s) {
      s.address = kDeviceAddress;
      s.nodeIpPort = node.hostport();
    });
    // The agent's timer thread: retransmissions and the endpoint giving up on a request.
    ticker_ = std::thread([this] {
      while (!stopTicks_) {
        {
          std::lock_guard lock(infrastructure::coap::coapMutex());
          Coap_Tick(endpoint_);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    pump_ = std::thread([this] { application::aliveReceivePump(endpoint_, pumpStop_); });
  }
  ~AliveLoopTest() override {
    pumpStop_.stop();
    pump_.join();
    stopTicks_ = true;
    ticker_.join();
    std::lock_guard lock(infrastructure::coap::coapMutex());
    Coap_Free(endpoint_);
  }

  // Runs the loop with no pause between cycles, under a fresh stop; true when it returned
  // within the limit (30 s, or twice a longer reply wait).
  bool runLoop(std::chrono::milliseconds replyWait = 3000ms) {
    {
      std::lock_guard lock(stopMutex_);
      loopStop_ = std::make_shared<application::LoopStop>();
    }
    return testsupport::runWithTimeout(
        [&, stop = loopStop()] { application::runAliveLoop(endpoint_, 0s, replyWait, *stop); },
        std::max<std::chrono::milliseconds>(30s, 2 * replyWait));
  }
  std::shared_ptr<application::LoopStop> loopStop() {
    std::lock_guard lock(stopMutex_);
    return loopStop_;
  }
  // From now on, answers each alive with reply(n) (n counts from 1) and stops the loop at the
  // `last`.
  void answerAlives(int last, std::function<NodeReply(int)> reply) {
    std::lock_guard lock(routeMutex_);
    route_ = [this, last, reply, counter = std::make_shared<std::atomic<int>>(0)] {
      const int n = ++*counter;
      if (n >= last) loopStop()->stop();
      return reply(n);
    };
  }

  testsupport::FakeNode node;
  application::LoopStop pumpStop_;
  struct Coap* endpoint_ = nullptr;

 private:
  std::mutex stopMutex_;
  std::shared_ptr<application::LoopStop> loopStop_ = std::make_shared<application::LoopStop>();
  std::mutex routeMutex_;
  std::function<NodeReply()> route_;  // guarded by routeMutex_
  std::atomic<bool> stopTicks_{false};
  std::thread ticker_;
  std::thread pump_;
};

TEST_F(AliveLoopTest, TheFirstAliveNamesTheDeviceAndTheNextSignsTheObservedAddress) {
  answerAlives(2, [](int) { return NodeReply{COAP_CODE(2, 5), aliveAddressText()}; });
  ASSERT_TRUE(runLoop());

  const auto alives = node.received("/l");
  ASSERT_EQ(alives.size(), 2u);
  EXPECT_TRUE(alives[0].secure);
  EXPECT_EQ(alives[0].method, COAP_CODE_GET);
  EXPECT_EQ(alives[0].query, (std::vector<std::string>{"a=" + kDeviceAddress}));
  ASSERT_EQ(alives[1].query.size(), 2u);
  EXPECT_EQ(alives[1].query[0], "a=" + kDeviceAddress);
  const std::string sigHex = alives[1].query[1].substr(4);
  ASSERT_EQ(alives[1].query[1].substr(0, 4), "sig=");
  ASSERT_EQ(sigHex.size(), 128u);

  const std::string observed = aliveAddressText();
  EXPECT_EQ(application::observedIpPort(), observed);
  const std::string signedText = kDeviceAddress + observed;
  uint8_t digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(signedText.data()),
                     signedText.size());
  const std::vector<uint8_t> sig = hex_decode(sigHex);
  const std::vector<uint8_t> key =
      hex_decode(infrastructure::crypto::deviceCrypto().publicSignHex());
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), digest, sizeof digest, key.data()), 0);
}

TEST_F(AliveLoopTest, ARequestSentToTheObservedAddressIsAnsweredOnTheAliveSocket) {
  answerAlives(1, [](int) { return NodeReply{COAP_CODE(2, 5), aliveAddressText()}; });
  ASSERT_TRUE(runLoop());
  const std::string observed = application::observedIpPort();
  ASSERT_EQ(observed, aliveAddressText());

  // The node, from a socket and endpoint of its own, calls the device where it saw it.
  struct Coap* nodeEndpoint = Coap(nullptr, 0, 0);
  infrastructure::coap::NodeClient nodeSide;
  nodeSide.setCoap(nodeEndpoint);
  probeSocket = -2;
  const std::vector<uint8_t> reply = nodeSide.GET("/probe", {}, observed);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "here");
  EXPECT_EQ(probeSocket.load(), application::currentAliveSocket());
  std::lock_guard lock(infrastructure::coap::coapMutex());
  Coap_Free(nodeEndpoint);
}

int throwingHandler(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage*, void*) {
  throw std::runtime_error("handler failed");
}

// A handler that throws on the pump's thread: the node gets 5.00 and the pump goes on serving.
TEST_F(AliveLoopTest, AThrowingHandlerLeavesThePumpServing) {
  {
    std::lock_guard lock(infrastructure::coap::coapMutex());
    ASSERT_EQ(Coap_AddRes(endpoint_, "/throws", COAP_METHOD_GET, throwingHandler, nullptr), 0);
  }
  answerAlives(1, [](int) { return NodeReply{COAP_CODE(2, 5), aliveAddressText()}; });
  ASSERT_TRUE(runLoop());
  const std::string observed = application::observedIpPort();
  ASSERT_EQ(observed, aliveAddressText());

  struct Coap* nodeEndpoint = Coap(nullptr, 0, 0);
  infrastructure::coap::NodeClient nodeSide;
  nodeSide.setCoap(nodeEndpoint);
  // Only 2.05 counts for the node client: the 5.00 comes back as its error.
  const std::string error = testsupport::errorOf([&] { nodeSide.GET("/throws", {}, observed); });
  EXPECT_NE(error.find("error response 160"), std::string::npos) << error;  // 5.00
  probeSocket = -2;
  const std::vector<uint8_t> reply = nodeSide.GET("/probe", {}, observed);
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "here");
  EXPECT_EQ(probeSocket.load(), application::currentAliveSocket());
  std::lock_guard lock(infrastructure::coap::coapMutex());
  Coap_Free(nodeEndpoint);
}

TEST_F(AliveLoopTest, TheReplyDecidesWhatHappensToTheObservedAddress) {
  struct Case {
    const char* name;
    uint8_t code;
    std::string payload;
    std::string observedAfter;
    const char* log;  // expected in the log, nullptr: nothing logged
  };
  const std::string before = "10.0.0.1:1000";
  const std::vector<Case> cases = {
      {"2.05 with an address", COAP_CODE(2, 5), "10.9.9.9:7", "10.9.9.9:7", nullptr},
      {"2.03 without payload", COAP_CODE(2, 3), "", before, nullptr},
      {"2.04 with terminal escapes", COAP_CODE(2, 4), "\x1b[31m:1", before,
       "[WARN ] AliveLoop: ignoring unusable observed address \"\\x1b[31m:1\""},
      {"2.05 with a host name", COAP_CODE(2, 5), "victim.example.com:443", before,
       "[WARN ] AliveLoop: ignoring unusable observed address \"victim.example.com:443\""},
      {"2.05 longer than 255 bytes", COAP_CODE(2, 5), std::string(300, 'h') + ":1", before,
       "AliveLoop: ignoring unusable observed address"},
      {"4.01", COAP_CODE(4, 1), "who?", "",
       "[ERROR] AliveLoop: alive rejected (code 129) — re-bootstrapping ip:port"},
      {"2.01 is no alive answer", COAP_CODE(2, 1), "1.2.3.4:5", "",
       "[ERROR] AliveLoop: alive rejected (code 65) — re-bootstrapping ip:port"},
  };
  static const char kIgnoring[] = "AliveLoop: ignoring unusable observed address \"%s\"";
  for (const Case& c : cases) {
    application::setObservedIpPort(before);
    answerAlives(1, [reply = NodeReply{c.code, c.payload}](int) { return reply; });
    const uint64_t leftOutBefore = logLimitedLeftOut(kIgnoring);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(runLoop()) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(application::observedIpPort(), c.observedAfter) << c.name;
    EXPECT_EQ(log.find("not confirmed"), std::string::npos) << c.name;
    if (c.log == nullptr) {
      EXPECT_EQ(log.find("AliveLoop: ignoring"), std::string::npos) << c.name << ": " << log;
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << c.name << ": " << log;
      EXPECT_EQ(logLimitedLeftOut(kIgnoring), leftOutBefore) << c.name;
    } else if (std::string_view(c.log).find("AliveLoop: ignoring") != std::string_view::npos) {
      // The node decides how often it says so: one line a second, the others counted.
      const bool leftOut = logLimitedLeftOut(kIgnoring) == leftOutBefore + 1;
      EXPECT_TRUE(log.find(c.log) != std::string::npos ||
                  (log.find("AliveLoop: ignoring") == std::string::npos && leftOut))
          << c.name << ": " << log;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
    }
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << c.name;
  }
}

TEST_F(AliveLoopTest, ThreeUndeliveredAlivesInARowSendTheDeviceBackToRegistration) {
  struct Case {
    const char* name;
    std::string nodeIpPort;
    const char* perCycle;
  };
  // A node that swallows everything: the loop hears nothing back.
  testsupport::LossRelay blackHole(testsupport::loopback(AF_INET, node.port()), {});
  blackHole.setTamper([](testsupport::RelayDirection, std::vector<uint8_t>&) { return false; });
  const std::string silent = "127.0.0.1:" + std::to_string(blackHole.port());
  const Case cases[] = {
      {"no node endpoint", "", "[ERROR] AliveLoop: send error: resolve \n"},
      {"no port", "node-a", "[ERROR] AliveLoop: send error: resolve node-a\n"},
      {"a silent node", silent, "[ERROR] AliveLoop: no response and no expire within wait window"},
  };
  for (const Case& c : cases) {
    changeState([&](DeviceState& s) { s.nodeIpPort = c.nodeIpPort; });
    testing::internal::CaptureStderr();
    EXPECT_TRUE(runLoop(200ms)) << c.name;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, c.perCycle), 3u) << c.name << ": " << log;
    EXPECT_NE(log.find("AliveLoop: alive not confirmed (1/3 consecutive)"), std::string::npos);
    EXPECT_NE(log.find("AliveLoop: alive not confirmed (3/3 consecutive)"), std::string::npos);
    EXPECT_NE(log.find("AliveLoop: 3 consecutive undelivered alives to " + c.nodeIpPort +
                       " — returning for re-registration"),
              std::string::npos)
        << c.name << ": " << log;
    EXPECT_FALSE(loopStop()->stopped());
  }
}

// The main loop may want the device registered again while its node answers (the signed messages
// a registration left out may go now): asked before each cycle, the loop returns once it says so.
TEST_F(AliveLoopTest, ItReturnsForRegistrationOnceAskedTo) {
  std::atomic<int> answered{0};
  answerAlives(100, [&](int n) {
    answered = n;
    return NodeReply{COAP_CODE(2, 5), aliveAddressText()};
  });
  // The alives on their way to the node, by message id: a retransmitted copy is the same alive.
  std::mutex aliveIdsMutex;
  std::set<int> aliveIds;
  testsupport::LossRelay relay(testsupport::loopback(AF_INET, node.port()), {});
  relay.setTamper([&](testsupport::RelayDirection direction, std::vector<uint8_t>& bytes) {
    if (direction != testsupport::RelayDirection::kToTarget) return true;
    struct CoAPMessage* m = CoAPMessage_Parse(bytes.data(), bytes.size());
    if (m == nullptr) return true;
    if (CoAPMessage_GetType(m) == COAP_TYPE_CON && CoAPMessage_GetCode(m) == COAP_CODE_GET &&
        CoAPMessage_GetOption(m, COAP_OPTION_HANDSHAKE_TYPE, nullptr) == nullptr) {
      std::lock_guard lock(aliveIdsMutex);
      aliveIds.insert(CoAPMessage_GetMessageId(m));
    }
    CoAPMessage_Free(m);
    return true;
  });
  changeState([&](DeviceState& s) { s.nodeIpPort = "127.0.0.1:" + std::to_string(relay.port()); });
  application::LoopStop stop;
  testing::internal::CaptureStderr();
  // The loop's own reply wait, which outlasts an alive's retransmissions: a slow machine must not
  // make it return for missed alives instead.
  const bool returned = testsupport::runWithTimeout(
      [&] {
        application::runAliveLoop(
            endpoint_, 0s, application::kAliveReplyWait, stop,
            [&]() -> const char* { return answered >= 2 ? "the reason" : nullptr; });
      },
      std::max<std::chrono::milliseconds>(30s, 4 * application::kAliveReplyWait));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(returned);
  {
    std::lock_guard lock(aliveIdsMutex);
    EXPECT_EQ(aliveIds.size(), 2u);
  }
  EXPECT_NE(log.find("[INFO ] AliveLoop: returning for re-registration: the reason\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(stop.stopped());
}

TEST_F(AliveLoopTest, AnAliveTheEndpointGivesUpOnEndsItsCycleThenNotAtTheReplyWait) {
  // The timer thread, not the cycle, sees the hello's transmissions run out: the cycle must
  // still hear of it at once. Once the first hello is out (the cycle has read the node endpoint),
  // the endpoint goes, so that the two cycles after it fail without waiting.
  testsupport::LossRelay blackHole(testsupport::loopback(AF_INET, node.port()), {});
  blackHole.setTamper([](testsupport::RelayDirection, std::vector<uint8_t>&) { return false; });
  changeState(
      [&](DeviceState& s) { s.nodeIpPort = "127.0.0.1:" + std::to_string(blackHole.port()); });
  std::thread forget([&] {
    blackHole.waitUntilRelayed(1, 30000);
    changeState([&](DeviceState& s) { s.nodeIpPort = ""; });
  });
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // A reply wait far beyond the hello's schedule (about 6 s), so that a loaded machine still
  // tells the two apart.
  const bool returned = runLoop(120s);
  const auto took = std::chrono::steady_clock::now() - start;
  forget.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(returned);
  EXPECT_LT(took, 60s) << log;
  EXPECT_EQ(count(log, "AliveLoop: alive not delivered (no node response)"), 1u) << log;
  EXPECT_EQ(count(log, "no response and no expire within wait window"), 0u) << log;
}

TEST_F(AliveLoopTest, ADeliveredAliveStartsTheCountOfMissesAgain) {
  // Replies to alives 1, 2, 4 and 5 are lost on the way back; 3 and 6 arrive.
  std::atomic<bool> lose{false};
  testsupport::LossRelay relay(testsupport::loopback(AF_INET, node.port()), {});
  relay.setTamper([&](testsupport::RelayDirection d, std::vector<uint8_t>&) {
    return d == testsupport::RelayDirection::kToTarget || !lose;
  });
  changeState([&](DeviceState& s) { s.nodeIpPort = "127.0.0.1:" + std::to_string(relay.port()); });
  answerAlives(6, [&](int n) {
    lose = n % 3 != 0;
    return NodeReply{COAP_CODE(2, 4), ""};
  });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(runLoop(300ms));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(node.received("/l").size(), 6u);
  EXPECT_EQ(count(log, "AliveLoop: alive not confirmed (2/3 consecutive)"), 2u) << log;
  EXPECT_EQ(log.find("(3/3 consecutive)"), std::string::npos) << log;
}

TEST_F(AliveLoopTest, TheSocketIsCloseOnExecIpv6OnlyAndFollowsTheNodesFamily) {
  testsupport::FakeNode node6(AF_INET6);
  node6.on("/l", [&](const NodeRequest&) {
    loopStop()->stop();
    return NodeReply{COAP_CODE(2, 5), ""};
  });
  changeState([&](DeviceState& s) { s.nodeIpPort = node6.hostport(); });
  ASSERT_TRUE(runLoop());
  ASSERT_EQ(node6.received("/l").size(), 1u);
  const int six = application::currentAliveSocket();
  ASSERT_GE(six, 0);
  EXPECT_EQ(familyOf(six), AF_INET6);
  int v6only = 0;
  socklen_t length = sizeof v6only;
  ASSERT_EQ(getsockopt(six, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
  EXPECT_EQ(v6only, 1);
  EXPECT_NE(fcntl(six, F_GETFD) & FD_CLOEXEC, 0);

  // Back to an IPv4 node: the pump lets go of the IPv6 socket and a new one takes its place.
  answerAlives(1, [](int) { return NodeReply{COAP_CODE(2, 5), ""}; });
  changeState([&](DeviceState& s) { s.nodeIpPort = node.hostport(); });
  ASSERT_TRUE(runLoop());
  EXPECT_EQ(node.received("/l").size(), 1u);
  EXPECT_EQ(familyOf(application::currentAliveSocket()), AF_INET);
  EXPECT_NE(fcntl(application::currentAliveSocket(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(AlivePump, AStopWakesThePumpWithOrWithoutASocket) {
  struct Coap* endpoint = Coap(nullptr, 0, 0);
  for (int round = 0; round < 2; ++round) {
    application::LoopStop stop;
    std::thread pump([&] { application::aliveReceivePump(endpoint, stop); });
    std::this_thread::sleep_for(100ms);  // let it settle into its wait
    const auto asked = std::chrono::steady_clock::now();
    stop.stop();
    EXPECT_TRUE(testsupport::runWithTimeout([&] { pump.join(); }, 5s)) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  }
  std::lock_guard lock(infrastructure::coap::coapMutex());
  Coap_Free(endpoint);
}

}  // namespace
