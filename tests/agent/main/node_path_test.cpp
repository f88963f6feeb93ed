// The service's way to its node, as a user watches it: an unbound device pairs through the node
// its master offers, keeps its heartbeat beside the setup file meanwhile, and once bound registers.
// The node runs in this process on our own CoAP endpoint, sealed like a real one.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "support/fake_node.h"

namespace {

using clitest::Background;
using clitest::CliDir;
using testsupport::FakeNode;
using testsupport::NodeReply;
using testsupport::NodeRequest;

// The contract address of the node the device registers with, as its "/register" reply names it.
const std::string kNodeAddress = "0:" + std::string(64, '2');

TEST(NodePath, AnUnboundServicePairsThenRegistersOnItsNode) {
  FakeNode node;  // master and node in one: it lists no other node
  node.answer("/endpoints", "[]");
  std::atomic<int> polls{0};
  node.on("/device/pairing", [&](const NodeRequest& r) {
    if (r.method == COAP_CODE_POST) return NodeReply{COAP_CODE(2, 5), R"({"s":"pending"})"};
    if (++polls < 2) return NodeReply{COAP_CODE(2, 5), R"({"s":"pending"})"};
    return NodeReply{COAP_CODE(2, 5),
                     std::string(R"({"s":"bound","a":")") + clitest::kAddress + "\"}"};
  });
  node.answer("/register", R"({"n":")" + kNodeAddress + "\"}");
  // Once registered the device keeps company with its node: alives, relay polls, the state.
  node.answer("/l", "127.0.0.1:1");
  node.answer("/relay/poll", "{}");
  node.answer("/state-proof", "");

  CliDir dir;
  dir.writeConfig(clitest::configText("masterNodes:\n  - \"" + node.hostport() +
                                      "\"\ntimeout:\n  coap: 10s\n  alive: 30s\n"));
  Background service(dir, {"--port", clitest::freePort()});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitForErr("RegistrationService: registered, node=" + node.hostport() +
                                 " address=" + clitest::kAddress))
      << service.err();

  // The code the device offered was kept in the setup file with its node until the binding.
  const auto offers = node.received("/device/pairing");
  ASSERT_GE(offers.size(), 3u);
  const std::string code = nlohmann::json::parse(offers[0].payload).at("code");
  EXPECT_EQ(code.size(), 5u);
  const auto setup = parseJson(dir.read("setup.json"));
  EXPECT_EQ(setup.at("address"), clitest::kAddress);
  EXPECT_TRUE(setup.at("pairing").is_null() || !setup.at("pairing").contains("code")) << setup;

  const auto contract = parseJson(dir.read("contract.json"));
  EXPECT_EQ(contract.at("address"), clitest::kAddress);
  EXPECT_EQ(contract.at("nodeIpPort"), node.hostport());
  EXPECT_EQ(contract.at("node"), kNodeAddress);
  EXPECT_EQ(contract.at("regEpoch"), 1);
  const auto registered = node.received("/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].query, (std::vector<std::string>{std::string("a=") + clitest::kAddress}));

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  EXPECT_EQ(service.err().find("[ERROR]"), std::string::npos) << service.err();
}

TEST(NodePath, TheSetupDisplayShowsTheLiveCodeWhileTheServiceBeats) {
  FakeNode node;
  node.answer("/endpoints", "[]");
  node.answer("/device/pairing", R"({"s":"pending"})");
  CliDir dir;
  dir.writeConfig(clitest::configText("masterNodes:\n  - \"" + node.hostport() + "\"\n"));
  Background service(dir, {"--port", clitest::freePort()});
  ASSERT_TRUE(service.started());
  // The heartbeat comes 2 s after the start; the code with the first pairing round.
  ASSERT_TRUE(service.waitForErr("DeviceAgent: server listening on"));
  std::string code;
  for (int i = 0; i < 100 && code.empty(); ++i) {
    const auto offers = node.received("/device/pairing");
    if (!offers.empty()) code = nlohmann::json::parse(offers[0].payload).at("code");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(code.size(), 5u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  testsupport::RunOptions options;
  options.timeout = std::chrono::milliseconds(3000);
  const auto r = dir.run({"setup"}, options);  // keeps waiting for the binding: cut by the time-out
  EXPECT_NE(r.out.find("|     " + code + "     |"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("service is not running"), std::string::npos) << r.out;
}

}  // namespace
