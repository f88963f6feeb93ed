// The built corvane as a service: one agent per port, stopped by SIGTERM with exit code 0, and
// libcoap's command-line client as a second, independent CoAP client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_owner.h"
#include "agent/coap_test_client.h"
#include "coap/coap.h"
#include "platform/udp_socket.h"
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

// The security layer refuses requests in the clear once it is built into the endpoint.
bool clearRequestsRefused() {
  for (size_t i = 0; i < Coap_RecvLayerCount; ++i) {
    const CoapLayer& row = Coap_RecvLayers[i];
    if (row.name != nullptr && std::strcmp(row.name, "sec") == 0 && row.handler != nullptr) return true;
  }
  return false;
}

// corvane started as a service in a folder of its own with the default configuration, its
// standard error going to a file there. Killed when the object goes, if still running.
class Agent {
 public:
  explicit Agent(const std::string& port, const json& contract = json()) {
    std::filesystem::create_directory(dir_.path() / "config");
    std::filesystem::copy_file(std::string(CORVANE_SOURCE_DIR) + "/config/corvane.yml",
                               dir_.file("config/corvane.yml"));
    if (!contract.is_null()) std::ofstream(dir_.file("corvane.contract.json")) << contract.dump();
    std::string binary = CORVANE_BINARY, option = "--port", value = port;
    char* argv[] = {binary.data(), option.data(), value.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.file("err.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv, nullptr) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Agent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::string log() const {
    std::ifstream in(dir_.file("err.log"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // The exit code (128 + signal when killed), -1 when still running after `limit`.
  int waitForExit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
  }
  void signal(int number) const { kill(pid_, number); }
  bool started() const { return pid_ > 0; }
  // The device's Ed25519 key, from the key file the agent created.
  std::string deviceKey() const {
    return json::parse(testsupport::readBytes(dir_.file("corvane.keys.json")))["public_sign"];
  }

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
};

std::string listening(uint16_t port) {
  return "DeviceAgent: server listening on :" + std::to_string(port) + "\n";
}

TEST(AgentProcess, ASecondAgentOnTheSamePortFailsWithTheBindText) {
  const uint16_t port = freePort();
  Agent first(std::to_string(port));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.waitForLog(listening(port))) << first.log();

  Agent second(std::to_string(port));
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.waitForExit(), 1) << second.log();
  const std::string log = second.log();
  EXPECT_NE(log.find("[FATAL] bindUdpSocket: cannot bind port " + std::to_string(port) + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("server listening"), std::string::npos) << log;

  // The first one still serves, and stops with 0.
  agenttest::CoapTestClient client(port);
  EXPECT_EQ(client.request(COAP_CODE_GET, "/info").code, COAP_CODE_CONTENT);
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitForExit(), 0) << first.log();
}

TEST(AgentProcess, SigtermEndsTheServiceWithZeroEvenWhileACommandRuns) {
  const agenttest::TestOwner owner;
  const uint16_t port = freePort();
  Agent agent(std::to_string(port),
              json{{"address", kAddress}, {"ownerPublicKeys", {{owner.publicHex(), "1"}}}});
  ASSERT_TRUE(agent.waitForLog(listening(port))) << agent.log();

  // A command that is still running when the stop comes.
  const std::string command =
      owner.command(agent.deviceKey(), kAddress, "sleep 1", "stop-test", std::time(nullptr)).dump();
  agenttest::CoapTestClient client(port);
  const agenttest::CoapReply reply = client.request(COAP_CODE_POST, "/cmd", command, 300ms);
  EXPECT_FALSE(reply.answered) << reply.payload;

  const auto stopAt = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitForExit(), 0) << agent.log();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
  EXPECT_NE(agent.log().find("corvane: stopping on SIGTERM"), std::string::npos) << agent.log();
}

TEST(AgentProcess, LibcoapClientIsServed) {
  const std::string client = "/usr/bin/coap-client-notls";
  if (!std::filesystem::exists(client)) GTEST_SKIP() << "libcoap's client is not installed";
  const uint16_t port = freePort();
  Agent agent(std::to_string(port));
  ASSERT_TRUE(agent.waitForLog(listening(port))) << agent.log();
  const std::string base = "coap://127.0.0.1:" + std::to_string(port);

  const testsupport::RunResult info =
      testsupport::runProgram({client, "-B", "5", "-m", "get", base + "/info"});
  const testsupport::RunResult malformed =
      testsupport::runProgram({client, "-B", "5", "-m", "post", "-e", "{bad", base + "/cmd"});
  if (clearRequestsRefused()) {
    // Requests in the clear never reach a resource: 4.01 Session-Not-Found.
    EXPECT_EQ(info.err.rfind("4.01", 0), 0u) << info.out << info.err;
    EXPECT_EQ(malformed.err.rfind("4.01", 0), 0u) << malformed.out << malformed.err;
  } else {
    EXPECT_EQ(info.out, R"({"address":"","publicKey":")" + agent.deviceKey() + "\"}\n") << info.err;
    EXPECT_EQ(malformed.err,
              "4.00 [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
              "error while parsing object key - invalid literal; last read: '{b'; expected "
              "string literal\n")
        << malformed.out;
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
