// The node client in the service's setting: the agent's own receive and timer threads drive the
// endpoint, so retransmissions and the endpoint giving up on a request happen on the timer
// thread, not on the waiting caller's. A caller must still return as soon as its exchange is
// over, whichever thread ended it, not when its own reply wait (timeout.coap) runs out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_test_env.h"
#include "agent/coap_mutex.h"
#include "agent/node/node_client.h"
#include "agent/running_server.h"
#include "coap/endpoint/coap.h"
#include "platform/udp_socket.h"
#include "support/fake_node.h"
#include "support/loopback_address.h"
#include "support/loss_relay.h"
#include "support/test_support.h"

namespace {

using namespace agenttest;
using infrastructure::coap::nodeClient;
using testsupport::errorOf;
using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new AgentEnvironment);

// A reply wait far longer than any exchange below may take (the service's default is 30 s; a longer
// one leaves room for a loaded machine between the limit below and the wait).
constexpr int64_t kServiceTimeoutSeconds = 120;
// Well under the reply wait, and generous against what the exchanges cost: the endpoint gives
// up on an unanswered hello after its sixth transmission, one second apart (about 6 s); a reply
// over loopback takes milliseconds.
constexpr auto kWellUnderTheReplyWait = 60s;

// The service's node client for one test: the agent's endpoint, timeout.coap of 120 s.
class ServiceNodeClient : public ::testing::Test {
 protected:
  ServiceNodeClient() : savedTimeout_(nodeClient.timeoutSeconds()) {
    setState(DeviceState{});
    nodeClient.setTimeoutSeconds(kServiceTimeoutSeconds);
  }
  ~ServiceNodeClient() override { nodeClient.setTimeoutSeconds(savedTimeout_); }

  RunningServer server_;  // sets the node client's endpoint

 private:
  int64_t savedTimeout_;
};

TEST_F(ServiceNodeClient, ASilentNodeCostsTheRetransmissionScheduleNotTheReplyWait) {
  const int silent = platform::udpOpen(AF_INET);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(platform::udpBind(silent, testsupport::loopback(AF_INET, 0)), 0);
  sockaddr_storage local{};
  ASSERT_EQ(platform::udpLocalAddress(silent, &local), 0);
  const std::string hostport = "127.0.0.1:" + std::to_string(SockAddr_GetPort(&local));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { nodeClient.GET("/endpoints", {}, hostport); }),
            "NodeClient: no response from " + hostport);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The hello went out six times, a second apart, before the timer thread gave up on it.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, kWellUnderTheReplyWait);
  EXPECT_EQ(nodeClient.socketUsers(AF_INET), 0);
  platform::udpClose(silent);
}

TEST_F(ServiceNodeClient, AReplyAnotherThreadReadEndsTheWaitAtOnce) {
  // The node's replies reach the device's endpoint on the relay's thread (as a datagram read from
  // another socket would, by another thread), never on the socket the caller waits on.
  testsupport::FakeNode node;
  node.answer("/info", "up");
  testsupport::LossRelay relay(testsupport::loopback(AF_INET, node.port()), {});
  const std::string hostport = "127.0.0.1:" + std::to_string(relay.port());
  ASSERT_EQ(nodeClient.GET("/info", {}, hostport), std::vector<uint8_t>({'u', 'p'}));  // handshake

  std::atomic<int> diverted{0};
  relay.setTamper([&](testsupport::RelayDirection direction, std::vector<uint8_t>& bytes) {
    if (direction != testsupport::RelayDirection::kToClient) return true;
    const SockAddr from = relay.address();
    std::lock_guard lock(infrastructure::coap::coapMutex());
    (void)Coap_RecvDatagram(nodeClient.coap(), nodeClient.currentSocket(AF_INET), bytes.data(),
                            bytes.size(), &from);
    ++diverted;
    return false;
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> reply;
  EXPECT_EQ(errorOf([&] { reply = nodeClient.GET("/info", {}, hostport); }), "(no exception)");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, std::vector<uint8_t>({'u', 'p'}));
  EXPECT_GE(diverted.load(), 1);
  EXPECT_LT(waited, kWellUnderTheReplyWait);
  relay.setTamper({});
}

}  // namespace
