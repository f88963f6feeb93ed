// The device agent's server in-process: the port binding rules, and the device API served over
// loopback by threads 1 and 2 to clients that drive endpoints of their own.
#include "agent/device_agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_env.h"
#include "agent/api/command_workers.h"
#include "agent/coap_mutex.h"
#include "agent/coap_test_client.h"
#include "agent/running_server.h"
#include "coap/endpoint_test_support.h"
#include "platform/udp_socket.h"
#include "support/test_support.h"

namespace {

using namespace agenttest;
using interface_layer::cli::bindUdpSocket;
using interface_layer::cli::DeviceAgent;
using nlohmann::json;
using testsupport::errorOf;
using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new AgentEnvironment);

int familyOf(int fd) {
  sockaddr_storage address{};
  platform::udpLocalAddress(fd, &address);
  return address.ss_family;
}

// --- binding ---

TEST(BindUdpSocket, BindsADualStackSocketNeverSharedNorInherited) {
  const int fd = bindUdpSocket("0");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(familyOf(fd), AF_INET6);
  int v6only = -1, reuse = -1;
  socklen_t length = sizeof v6only;
  getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length);
  length = sizeof reuse;
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
  EXPECT_EQ(v6only, 0) << "IPv4 peers must reach it too";
  EXPECT_EQ(reuse, 0) << "a second agent must not share the port";
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  platform::udpClose(fd);
}

TEST(BindUdpSocket, APortInUseIsRefusedWhoeverHoldsIt) {
  for (const int holderFamily : {AF_INET6, AF_INET}) {
    SCOPED_TRACE(holderFamily == AF_INET ? "IPv4 holder" : "IPv6 holder");
    const int holder = platform::udpOpen(holderFamily);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(platform::udpBindWildcard(holder, holderFamily, 0), 0);
    const std::string port = std::to_string(portOf(holder));
    EXPECT_EQ(errorOf([&] { bindUdpSocket(port); }),
              "bindUdpSocket: cannot bind port " + port + ": Address already in use");
    platform::udpClose(holder);
  }
}

int noIpv6(int family) {
  if (family == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return platform::udpOpen(family);
}

int outOfDescriptors(int family) {
  if (family == AF_INET6) {
    errno = EMFILE;
    return -1;
  }
  return platform::udpOpen(family);
}

TEST(BindUdpSocket, AHostWithoutIpv6GoesOnWithIpv4) {
  const int fd = bindUdpSocket("0", noIpv6);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(familyOf(fd), AF_INET);
  platform::udpClose(fd);
}

TEST(BindUdpSocket, OtherSocketFailuresDoNotFallBack) {
  EXPECT_EQ(errorOf([] { bindUdpSocket("0", outOfDescriptors); }),
            std::string("bindUdpSocket: cannot bind port 0: ") + std::strerror(EMFILE));
}

TEST(BindUdpSocket, AnUnknownServiceNameFailsTheLookup) {
  const std::string text = errorOf([] { bindUdpSocket("no-such-corvane-service"); });
  EXPECT_EQ(text.rfind("getaddrinfo: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("getaddrinfo: ").size());
}

// --- the server ---

TEST(DeviceAgentServer, StartAndStopLeaveNothingBehind) {
  DeviceAgent agent;
  EXPECT_EQ(agent.endpoint(), nullptr);
  EXPECT_EQ(agent.socket(), -1);
  agent.startServer("0");
  EXPECT_NE(agent.endpoint(), nullptr);
  const int fd = agent.socket();
  EXPECT_GE(fd, 0);
  agent.stopServer();
  EXPECT_EQ(agent.endpoint(), nullptr);
  EXPECT_EQ(agent.socket(), -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
}

// Threads 1 and 2 of an agent made on the heap: if a stop ever failed to end them, the test
// fails without joining (and leaks the agent the threads still use) instead of hanging.
class ServerThreads {
 public:
  ServerThreads() : agent_(new DeviceAgent) {
    agent_->startServer("0");
    receiver_ = std::thread([this] {
      agent_->serverReceiveLoop();
      receiverDone_ = true;
    });
    timer_ = std::thread([this] {
      agent_->timerLoop();
      timerDone_ = true;
    });
  }
  ~ServerThreads() {
    if (agent_ != nullptr && agent_->endpoint() != nullptr) stop(std::chrono::seconds(10));
  }
  DeviceAgent& agent() { return *agent_; }

  // Stops the server and answers whether both threads ended within `limit`.
  bool stop(std::chrono::milliseconds limit) {
    agent_->stopServer();
    const auto until = std::chrono::steady_clock::now() + limit;
    while ((!receiverDone_ || !timerDone_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (!receiverDone_ || !timerDone_) {
      receiver_.detach();
      timer_.detach();
      return false;
    }
    receiver_.join();
    timer_.join();
    delete agent_;
    agent_ = nullptr;
    return true;
  }

 private:
  DeviceAgent* agent_;
  std::atomic<bool> receiverDone_{false};
  std::atomic<bool> timerDone_{false};
  std::thread receiver_;
  std::thread timer_;
};

TEST(DeviceAgentServer, AStopWakesTheSleepingServerThreadsAtOnce) {
  setState(DeviceState{});
  auto* threads = new ServerThreads;
  // Idle: both threads sleep without a time-out, the receive loop on the socket and the timer
  // on nothing scheduled; neither would notice the stop by itself.
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  const bool ended = threads->stop(2000ms);
  ASSERT_TRUE(ended) << "a server thread slept through the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  delete threads;
}

TEST(DeviceAgentServer, TheSleepingTimerWakesForARetransmissionScheduledElsewhere) {
  setState(DeviceState{});
  ServerThreads threads;
  std::this_thread::sleep_for(100ms);  // the timer is asleep with nothing scheduled
  coaptest::RawPeer silent;
  coaptest::MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/nobody");
  const SockAddr to = silent.address();
  CoAPMessage_SetSockAddr(req.get(), &to);
  const auto sent = std::chrono::steady_clock::now();
  {
    // As a node request would go out from another thread.
    std::lock_guard lock(infrastructure::coap::coapMutex());
    ASSERT_EQ(Coap_Send(threads.agent().endpoint(), threads.agent().socket(), req.get()), 0);
  }
  ASSERT_FALSE(silent.receiveBytes(1000).empty());
  ASSERT_FALSE(silent.receiveBytes(2000).empty()) << "no retransmission";
  const auto elapsed = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(elapsed, 1000ms);
  EXPECT_LT(elapsed, 1300ms);
}

TEST(DeviceAgentServer, AFailedStartKeepsNoEndpointOrSocket) {
  const int holder = platform::udpOpenServer(0);
  ASSERT_GE(holder, 0);
  const std::string port = std::to_string(portOf(holder));
  DeviceAgent agent;
  EXPECT_EQ(errorOf([&] { agent.startServer(port); }),
            "bindUdpSocket: cannot bind port " + port + ": Address already in use");
  EXPECT_EQ(agent.endpoint(), nullptr);
  EXPECT_EQ(agent.socket(), -1);
  platform::udpClose(holder);
}

TEST(DeviceAgentServer, ServesIpv4AndIpv6ClientsOnOnePort) {
  const TestOwner owner;
  setState(boundState(owner));
  RunningServer server;
  const std::string expected =
      R"({"address":")" + kAddress + R"(","publicKey":")" + deviceKey() + "\"}";
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    CoapTestClient client(server.port(), family);
    const CoapReply info = client.request(COAP_CODE_GET, "/info");
    ASSERT_TRUE(info.answered);
    EXPECT_EQ(codeText(info.code), "2.05");
    EXPECT_EQ(info.payload, expected);
    // Another method or path: 4.04 from the CoAP layer.
    EXPECT_EQ(codeText(client.request(COAP_CODE_GET, "/cmd").code), "4.04");
    EXPECT_EQ(codeText(client.request(COAP_CODE_POST, "/info", "{}").code), "4.04");
    EXPECT_EQ(codeText(client.request(COAP_CODE_GET, "/nothing").code), "4.04");
  }
}

int throwingHandler(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage*, void*) {
  throw std::runtime_error("handler failed");
}

// A handler that throws on the receive thread: the request is answered 5.00 and the thread goes
// on serving (the same request again, and the device API).
TEST(DeviceAgentServer, AThrowingHandlerLeavesTheServerServing) {
  const TestOwner owner;
  setState(boundState(owner));
  RunningServer server;
  {
    std::lock_guard lock(infrastructure::coap::coapMutex());
    ASSERT_EQ(Coap_AddRes(server.endpoint(), "/throws", COAP_METHOD_GET, throwingHandler, nullptr),
              0);
  }
  CoapTestClient client(server.port());
  for (int i = 0; i < 2; ++i) {
    const CoapReply reply = client.request(COAP_CODE_GET, "/throws", "", 60s);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(codeText(reply.code), "5.00");
  }
  const CoapReply info = client.request(COAP_CODE_GET, "/info", "", 60s);
  ASSERT_TRUE(info.answered);
  EXPECT_EQ(codeText(info.code), "2.05");
}

TEST(DeviceAgentServer, ARefusedCommandIsAnsweredAtOnce) {
  const TestOwner owner;
  DeviceState state = boundState(owner);
  state.lock = true;
  setState(state);
  RunningServer server;
  CoapTestClient client(server.port());
  const CoapReply reply = client.request(COAP_CODE_POST, "/cmd", "{}");
  EXPECT_EQ(codeText(reply.code), "4.03");
  EXPECT_EQ(reply.payload, "device is locked");
}

TEST(DeviceAgentServer, ARunningCommandHoldsUpNothingAndAnswersOnce) {
  const TestOwner owner;
  setState(boundState(owner));
  RunningServer server;

  // The command runs about 3 s: the client retransmits it meanwhile, and each copy must be
  // dropped rather than checked again (the replay guard would refuse it).
  const std::string uuid = "slow-" + std::to_string(unixNow());
  const std::string command =
      owner.command(deviceKey(), kAddress, "sleep 3; echo done", uuid, unixNow()).dump();
  std::atomic<bool> commandAnswered{false};
  CoapReply commandReply;
  std::thread slow([&] {
    CoapTestClient client(server.port());
    commandReply = client.request(COAP_CODE_POST, "/cmd", command, 15s);
    commandAnswered = true;
  });

  // While it runs, the endpoint serves other requests. (The handshake and the checks come
  // first; a loaded machine may take a while to get there.)
  const auto startLimit = std::chrono::steady_clock::now() + 10s;
  while (deviceapi::CommandWorkers::instance().running() == 0 && !commandAnswered &&
         std::chrono::steady_clock::now() < startLimit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(deviceapi::CommandWorkers::instance().running(),
            1u);  // not ASSERT: `slow` must be joined
  CoapTestClient other(server.port());
  for (int i = 0; i < 3; ++i) {
    const CoapReply info = other.request(COAP_CODE_GET, "/info");
    EXPECT_EQ(codeText(info.code), "2.05");
    EXPECT_FALSE(commandAnswered) << "/info waited for the command";
  }
  slow.join();

  ASSERT_TRUE(commandReply.answered);
  ASSERT_EQ(codeText(commandReply.code), "2.05") << commandReply.payload;
  const json reply = json::parse(commandReply.payload);
  EXPECT_TRUE(replyIsSigned(reply, deviceKey()));
  EXPECT_EQ(owner.decryptFrom(deviceKey(), reply["body"]), "done\n");
  // The worker gives its place back just after the reply has left.
  const auto endLimit = std::chrono::steady_clock::now() + 10s;
  while (deviceapi::CommandWorkers::instance().running() != 0 &&
         std::chrono::steady_clock::now() < endLimit) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(deviceapi::CommandWorkers::instance().running(), 0u);

  // Sent again afterwards, the same command gets the same reply (the first may have been lost)
  // without running again; another command under its uuid is a replay.
  CoapTestClient late(server.port());
  const CoapReply repeat = late.request(COAP_CODE_POST, "/cmd", command);
  EXPECT_EQ(codeText(repeat.code), "2.05");
  EXPECT_EQ(repeat.payload, commandReply.payload);
  EXPECT_EQ(deviceapi::CommandWorkers::instance().running(), 0u) << "ran again";
  const CoapReply replay =
      late.request(COAP_CODE_POST, "/cmd",
                   owner.command(deviceKey(), kAddress, "echo other", uuid, unixNow()).dump());
  EXPECT_EQ(codeText(replay.code), "4.01");
  EXPECT_EQ(replay.payload, "replayed or stale command");
}

// Copies of a running command sent anew (other clients, as an owner's app that tries again)
// wait for its reply instead of running it again; how many may wait is bounded, and one more is
// refused like any replay.
TEST(DeviceAgentServer, CopiesOfARunningCommandShareItsReplyUpToABound) {
  const TestOwner owner;
  setState(boundState(owner));
  RunningServer server;
  const std::string command = owner
                                  .command(deviceKey(), kAddress, "sleep 4; echo once",
                                           "copies-" + std::to_string(unixNow()), unixNow())
                                  .dump();
  CoapReply first;
  std::thread runner([&] {
    CoapTestClient client(server.port());
    first = client.request(COAP_CODE_POST, "/cmd", command, 15s);
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (deviceapi::CommandWorkers::instance().running() == 0 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  // One at a time, so that the last one is surely the one beyond the bound.
  std::vector<CoapReply> copies(deviceapi::CommandWorkers::kMaxJoined + 1);
  std::vector<std::thread> senders;
  std::vector<std::unique_ptr<CoapTestClient>> clients;
  clients.reserve(copies.size());  // the senders read their element while later ones are added
  for (std::size_t i = 0; i < copies.size(); ++i) {
    clients.push_back(std::make_unique<CoapTestClient>(server.port()));
    if (i + 1 < copies.size()) {
      senders.emplace_back(
          [&, i] { copies[i] = clients[i]->request(COAP_CODE_POST, "/cmd", command, 15s); });
      std::this_thread::sleep_for(200ms);
    }
  }
  copies.back() = clients.back()->request(COAP_CODE_POST, "/cmd", command, 15s);
  EXPECT_EQ(codeText(copies.back().code), "4.01");
  EXPECT_EQ(copies.back().payload, "replayed or stale command");
  for (auto& sender : senders) sender.join();
  runner.join();
  ASSERT_EQ(codeText(first.code), "2.05") << first.payload;
  EXPECT_EQ(owner.decryptFrom(deviceKey(), json::parse(first.payload)["body"]), "once\n");
  for (std::size_t i = 0; i + 1 < copies.size(); ++i) {
    EXPECT_EQ(codeText(copies[i].code), "2.05") << i;
    EXPECT_EQ(copies[i].payload, first.payload) << i;
  }
}

TEST(DeviceAgentServer, TooManyRunningCommandsAreRefusedWithoutRecording) {
  const TestOwner owner;
  setState(boundState(owner));
  RunningServer server;
  auto& workers = deviceapi::CommandWorkers::instance();
  // Take every place, as running commands would.
  size_t taken = 0;
  while (workers.reserve()) ++taken;
  EXPECT_EQ(taken, deviceapi::CommandWorkers::kMaxRunning);

  const std::string command =
      owner
          .command(deviceKey(), kAddress, "echo hi", "busy-" + std::to_string(unixNow()), unixNow())
          .dump();
  CoapTestClient client(server.port());
  const CoapReply busy = client.request(COAP_CODE_POST, "/cmd", command);
  EXPECT_EQ(codeText(busy.code), "5.03");
  EXPECT_EQ(busy.payload, "too many commands running");

  for (size_t i = 0; i < taken; ++i) workers.release();
  // The refused command was not recorded: the owner may send it again.
  const CoapReply again = client.request(COAP_CODE_POST, "/cmd", command);
  ASSERT_EQ(codeText(again.code), "2.05") << again.payload;
  EXPECT_EQ(owner.decryptFrom(deviceKey(), json::parse(again.payload)["body"]), "hi\n");
}

}  // namespace
