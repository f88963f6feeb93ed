// The built corvane as a service: one agent per port, stopped by SIGTERM with exit code 0, and
// libcoap's command-line client as a second, independent CoAP client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent_test_owner.h"
#include "agent/coap_test_client.h"
#include "agent/main/cli_fixture.h"
#include "coap/endpoint/coap.h"
#include "platform/udp_socket.h"
#include "support/loopback_address.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kAddress = "0:" + std::string(64, 'c');

// A UDP port that was free a moment ago.
uint16_t freePort() {
  const int fd = platform::udpOpenServer(0);
  sockaddr_storage address{};
  platform::udpLocalAddress(fd, &address);
  platform::udpClose(fd);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// Whether the endpoint's receive table has the security layer's row, which refuses requests in
// the clear.
bool clearRequestsRefused() {
  for (size_t i = 0; i < Coap_RecvLayerCount; ++i) {
    const CoapLayer& row = Coap_RecvLayers[i];
    if (row.name != nullptr && std::strcmp(row.name, "sec") == 0 && row.handler != nullptr)
      return true;
  }
  return false;
}

// corvane started as a service in a folder of its own with the command-line tests' configuration.
struct Agent {
  explicit Agent(const std::string& port, const json& contract = json()) {
    dir.writeConfig(clitest::configText());
    if (!contract.is_null()) dir.writeContract(contract);
    process = std::make_unique<clitest::Background>(dir, std::vector<std::string>{"--port", port});
  }
  // The device's Ed25519 key, from the key file the agent created.
  std::string deviceKey() const { return json::parse(dir.read("keys.json"))["public_sign"]; }

  clitest::CliDir dir;
  std::unique_ptr<clitest::Background> process;
};

std::string listening(uint16_t port) {
  return "DeviceAgent: server listening on :" + std::to_string(port) + "\n";
}

// The regular files of the agent's directory with their bytes, but its two log files.
std::map<std::string, std::string> agentFiles(const clitest::CliDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != "out.log" && name != "err.log")
      files[name] = testsupport::readBytes(e.path());
  }
  return files;
}

// One service on one set of files: a second one started in the first one's directory (another
// port) ends at start naming the lock and the first one's pid, and changes no file; the first
// serves on.
TEST(AgentProcess, ASecondAgentInTheSameDirectoryEndsAtStartAndChangesNoFile) {
  const uint16_t port = freePort();
  Agent first(std::to_string(port), json{{"address", kAddress}});
  ASSERT_TRUE(first.process->started());
  ASSERT_TRUE(first.process->waitForErr(listening(port))) << first.process->err();
  const auto before = agentFiles(first.dir);
  ASSERT_EQ(before.count("contract.json"), 1u);

  const auto second = first.dir.run({"--port", std::to_string(freePort())});
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_NE(second.err.find("[FATAL] corvane: another agent (pid " +
                            std::to_string(first.process->pid()) +
                            ") holds the lock ./.corvane.lock on the files in .\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("server listening"), std::string::npos) << second.err;
  EXPECT_EQ(agentFiles(first.dir), before);

  agenttest::CoapTestClient client(port);
  EXPECT_EQ(client.request(COAP_CODE_GET, "/info").code, COAP_CODE_CONTENT);
  first.process->signal(SIGTERM);
  EXPECT_EQ(first.process->wait(), 0) << first.process->err();
}

TEST(AgentProcess, ASecondAgentOnTheSamePortFailsWithTheBindText) {
  const uint16_t port = freePort();
  Agent first(std::to_string(port));
  ASSERT_TRUE(first.process->started());
  ASSERT_TRUE(first.process->waitForErr(listening(port))) << first.process->err();

  Agent second(std::to_string(port));
  ASSERT_TRUE(second.process->started());
  EXPECT_EQ(second.process->wait(), 1) << second.process->err();
  const std::string log = second.process->err();
  EXPECT_NE(log.find("[FATAL] bindUdpSocket: cannot bind port " + std::to_string(port) +
                     ": Address already in use\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("server listening"), std::string::npos) << log;

  // The first one still serves, and stops with 0.
  agenttest::CoapTestClient client(port);
  EXPECT_EQ(client.request(COAP_CODE_GET, "/info").code, COAP_CODE_CONTENT);
  first.process->signal(SIGTERM);
  EXPECT_EQ(first.process->wait(), 0) << first.process->err();
}

TEST(AgentProcess, SigtermEndsTheServiceWithZeroEvenWhileACommandRuns) {
  const agenttest::TestOwner owner;
  const uint16_t port = freePort();
  Agent agent(std::to_string(port),
              json{{"address", kAddress}, {"ownerPublicKeys", {{owner.publicHex(), "1"}}}});
  ASSERT_TRUE(agent.process->waitForErr(listening(port))) << agent.process->err();

  // A command that is still running when the stop comes, and would run far longer than the stop
  // may take: the stop ends it (SIGTERM, SIGKILL after 2 s) instead of waiting for it. The bound
  // below leaves a loaded machine and a sanitizer's build room, and stays far below the command.
  const std::string command =
      owner.command(agent.deviceKey(), kAddress, "sleep 60", "stop-test", std::time(nullptr))
          .dump();
  agenttest::CoapTestClient client(port);
  const agenttest::CoapReply reply = client.request(COAP_CODE_POST, "/cmd", command, 300ms);
  EXPECT_FALSE(reply.answered) << reply.payload;

  const auto stopAt = std::chrono::steady_clock::now();
  agent.process->signal(SIGTERM);
  EXPECT_EQ(agent.process->wait(), 0) << agent.process->err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 20s);
  EXPECT_NE(agent.process->err().find("corvane: stopping on SIGTERM"), std::string::npos)
      << agent.process->err();
}

// One datagram to the agent on loopback and the datagram it answers ("" when none within 3 s).
std::string exchange(uint16_t port, const std::string& datagram) {
  const int fd = platform::udpOpenClient(AF_INET);
  const sockaddr_storage to = testsupport::loopback(AF_INET, port);
  std::string reply;
  if (platform::udpSendTo(fd, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
                          to) == 0 &&
      platform::udpWaitReadable(fd, 3000) > 0) {
    uint8_t buffer[1500];
    sockaddr_storage from{};
    platform::UdpReceived received{};
    if (platform::udpReceive(fd, buffer, sizeof buffer, &from, platform::UdpWait::kNoWait,
                             &received) == 0) {
      reply.assign(reinterpret_cast<const char*>(buffer), received.length);
    }
  }
  platform::udpClose(fd);
  return reply;
}

// A confirmable GET "/info" in the clear, written byte by byte.
const std::string kClearGetInfo = std::string(
    "\x41"      // version 1, CON, token length 1
    "\x01"      // 0.01 GET
    "\x12\x34"  // message id 0x1234
    "\x2a"      // token
    "\xb4"
    "info",  // Uri-Path (11), 4 bytes
    10);

TEST(AgentProcess, ServesAClientThatIsNotItsOwnCode) {
  const uint16_t port = freePort();
  Agent agent(std::to_string(port));
  ASSERT_TRUE(agent.process->waitForErr(listening(port))) << agent.process->err();
  const std::string info = R"({"address":"","publicKey":")" + agent.deviceKey() + "\"}";
  const std::string reply = exchange(port, kClearGetInfo);
  if (clearRequestsRefused()) {
    // Nothing reaches a resource in the clear: 4.01 with Session-Not-Found = 1.
    EXPECT_EQ(reply, std::string("\x61"          // version 1, ACK, token length 1
                                 "\x81"          // 4.01
                                 "\x12\x34"      // the request's message id
                                 "\x2a"          // its token
                                 "\xe1\x0e\x94"  // option 4001 (14 + 3732 + 269), 1 byte
                                 "\x01",
                                 9));
  } else {
    EXPECT_EQ(reply, std::string("\x61"      // version 1, ACK, token length 1
                                 "\x45"      // 2.05
                                 "\x12\x34"  // the request's message id
                                 "\x2a"      // its token
                                 "\xff",     // payload marker
                                 6) +
                         info);
  }

  const std::string client = "/usr/bin/coap-client-notls";
  if (!std::filesystem::exists(client)) GTEST_SKIP() << "libcoap's client is not installed";
  const std::string base = "coap://127.0.0.1:" + std::to_string(port);
  const testsupport::RunResult get =
      testsupport::runProgram({client, "-B", "3", "-m", "get", base + "/info"});
  const testsupport::RunResult malformed =
      testsupport::runProgram({client, "-B", "3", "-m", "post", "-e", "{bad", base + "/cmd"});
  if (clearRequestsRefused()) {
    // libcoap cannot make the handshake, and it drops a reply whose critical option 4001 it does
    // not know: it never sees the device API.
    EXPECT_EQ(get.out, "") << get.err;
    EXPECT_EQ(malformed.out, "") << malformed.err;
  } else {
    EXPECT_EQ(get.out, info + "\n") << get.err;
    EXPECT_EQ(malformed.err,
              "4.00 [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
              "error while parsing object key - invalid literal; last read: '{b'; expected "
              "string literal\n")
        << malformed.out;
  }
  agent.process->signal(SIGTERM);
  EXPECT_EQ(agent.process->wait(), 0);
}

}  // namespace
