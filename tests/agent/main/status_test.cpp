// `corvane status` as a user meets it: what it prints for an unbound and a bound device, which
// configuration it reads, and that it leaves the service's files alone.
#include <gtest/gtest.h>

#include <atomic>

#include "cli_fixture.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "support/fake_node.h"

namespace {

using clitest::CliDir;
using clitest::lines;

std::string publicSign(const CliDir& dir, const std::string& keys = "keys.json") {
  return parseJson(dir.read(keys)).at("public_sign").get<std::string>();
}

TEST(Status, UnboundDeviceWithoutCodePrintsExactlyThreeLines) {
  CliDir dir;
  dir.writeConfig(clitest::configText());
  const auto r = dir.run({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // No contract file: a fresh record named after the host; the key file is made on the way.
  std::string host;
  ASSERT_TRUE(platform::hostName(&host));
  EXPECT_EQ(r.out, "Status:  Pairing\nName:         " + host +
                       "\nPubKey:       " + publicSign(dir) + "\n");
  EXPECT_EQ(lines(r.out).size(), 3u);
}

TEST(Status, PairingCodeAddsTheCodeAndItsNode) {
  CliDir dir;
  dir.writeConfig(clitest::configText());
  dir.writeContract({{"name", "kitchen-router"}});
  dir.writeSetup("48213", nowSeconds(), "198.51.100.4:5683");
  const auto r = dir.run({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Status:  Pairing\nName:         kitchen-router\nPubKey:       " + publicSign(dir) +
                "\nPairing Code: 48213\nNode:         198.51.100.4:5683\n");
}

TEST(Status, SetupFileAddressBindsADeviceWithoutContractFile) {
  CliDir dir;
  dir.writeConfig(clitest::configText());
  writeFile(dir.file("setup.json"), std::string("{\"address\":\"") + clitest::kAddress + "\"}",
            0600);
  const auto r = dir.run({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("Address: ") + clitest::kAddress + "\n"), std::string::npos)
      << r.out;
}

TEST(Status, BoundDeviceWithoutStoredNodeIsOfflineWithBalanceZero) {
  CliDir dir;
  dir.writeConfig(clitest::configText());
  dir.writeContract(
      {{"name", "gate"}, {"address", clitest::kAddress}, {"node", "0:2222"}, {"group", "g7"}});
  const auto r = dir.run({"status"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 7u) << r.out;
  // No node endpoint stored: nobody can answer, so the node is not claimed to be there.
  EXPECT_EQ(got[0], "Status:  Offline");
  EXPECT_EQ(got[1], "Name:    gate");
  EXPECT_EQ(got[2], std::string("Address: ") + clitest::kAddress);
  EXPECT_EQ(got[3], "Node:    0:2222");
  EXPECT_EQ(got[4], "Group:   g7");
  EXPECT_EQ(got[5], std::string("Elector: ") + clitest::kElector);
  EXPECT_EQ(got[6], "Balance: 0 TON");
  EXPECT_NE(
      r.err.find("[ERROR] NodeClient::getBalance: NodeClient: node endpoint not yet resolved"),
      std::string::npos)
      << r.err;
}

TEST(Status, BoundDeviceAsksTheStoredNodeAndIsOnlineOnlyOnContent) {
  testsupport::FakeNode node;
  node.answer("/balance", "12.5");
  // Set here, read on the node's thread.
  std::atomic<uint8_t> infoCode{COAP_CODE(2, 5)};
  node.on("/device/info", [&](const testsupport::NodeRequest&) {
    return testsupport::NodeReply{infoCode.load(), "{}"};
  });
  CliDir dir;
  dir.writeConfig(clitest::configText());
  // What the running service stored after registering on the node.
  dir.writeContract(
      {{"name", "gate"}, {"address", clitest::kAddress}, {"nodeIpPort", node.hostport()}});

  struct Case {
    uint8_t code;
    const char* status;
  };
  for (const Case& c :
       {Case{COAP_CODE(2, 5), "Status:  Online"}, Case{COAP_CODE(2, 4), "Status:  Offline"},
        Case{COAP_CODE(4, 4), "Status:  Offline"}}) {
    infoCode = c.code;
    const auto r = dir.run({"status"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto got = lines(r.out);
    ASSERT_EQ(got.size(), 7u) << r.out;
    EXPECT_EQ(got[0], c.status);
    EXPECT_EQ(got[6], "Balance: 12.5 TON");
  }
  const auto asked = node.received("/device/info");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].query,
            (std::vector<std::string>{std::string("address=") + clitest::kAddress}));
  EXPECT_EQ(node.received("/balance").at(0).query,
            (std::vector<std::string>{std::string("address=") + clitest::kAddress}));
}

TEST(Status, LeavesTheContractAndSetupFilesAsTheServiceWroteThem) {
  CliDir dir;
  dir.writeConfig(clitest::configText());
  // What a running service may have saved: a node endpoint that status's own start-up would
  // clear, and other configured texts than status reads.
  dir.writeContract({{"name", "gate"}, {"nodeIpPort", "203.0.113.9:5683"}, {"vendor", "0:old"}});
  dir.writeSetup("11111", nowSeconds());
  const std::string contract = dir.read("contract.json");
  const std::string setup = dir.read("setup.json");
  for (const char* cmd : {"status", "setup"}) {
    testsupport::RunOptions options;
    options.timeout = std::chrono::milliseconds(3000);
    const auto r = dir.run({cmd}, options);
    (void)r;  // setup keeps waiting for the pairing; it is stopped by the time-out
    EXPECT_EQ(dir.read("contract.json"), contract) << cmd;
    EXPECT_EQ(dir.read("setup.json"), setup) << cmd;
  }
  // And without a contract file, none is made.
  std::filesystem::remove(dir.file("contract.json"));
  EXPECT_EQ(dir.run({"status"}).exitCode, 0);
  EXPECT_FALSE(dir.exists("contract.json"));
}

TEST(Status, EnvSelectsTheConfiguration) {
  CliDir dir;
  dir.writeConfig(clitest::configText());
  dir.writeConfig(
      clitest::configText("localFiles:\n  keys: lab.keys.json\n  contract: lab.contract.json\n"
                          "  setup: lab.setup.json\n"),
      "lab");
  dir.writeContract({{"name", "default-device"}});
  writeFile(dir.file("lab.contract.json"), "{\"name\":\"lab-device\"}", 0600);
  const auto r = dir.run({"status", "--env", "lab"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Name:         lab-device\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PubKey:       " + publicSign(dir, "lab.keys.json")), std::string::npos);
  EXPECT_NE(r.err.find("YamlConfig: loading ./config/lab.yml"), std::string::npos) << r.err;
  EXPECT_FALSE(dir.exists("keys.json"));
}

// The test configuration with timeout.coap set to `value`.
std::string coapTimeout(const std::string& value) {
  std::string text = clitest::configText();
  const std::string line = "  coap: 30s\n";
  return text.replace(text.find(line), line.size(), "  coap: " + value + "\n");
}

TEST(Status, StartUpFailuresEndWithOne) {
  struct Case {
    const char* name;
    std::string config;    // "" = no configuration file
    std::string contract;  // "" = no contract file
    std::string error;     // expected in standard error
  };
  const Case cases[] = {
      {"no configuration", "", "", "[FATAL] YamlConfig: no config file found for 'corvane'"},
      {"configuration does not parse", "ton: [unclosed\n", "",
       "[FATAL] YamlConfig: YAML parse error in ./config/corvane.yml"},
      {"required key missing",
       "localFiles:\n  keys: k.json\n  contract: c.json\nton:\n  elector: e\n  vendor: v\n"
       "  deviceAPI: d\n",
       "", "[FATAL] YamlConfig: key not set: localFiles.setup"},
      {"first missing key in reading order", "localFiles:\n  keys: k.json\nton:\n  elector: e\n",
       "", "[FATAL] YamlConfig: key not set: ton.deviceAPI"},
      {"contract file of the wrong shape", clitest::configText(), "{\"lock\": 1}",
       "[FATAL] FileDeviceState: failed to read contract file: "},
      // A bound device asks its node, and so reads the wait for it: before any line is printed.
      {"timeout.coap out of range on a bound device", coapTimeout("0s"),
       std::string("{\"address\":\"") + clitest::kAddress + "\"}",
       "[FATAL] YamlConfig: duration out of range for key: timeout.coap = 0s"},
  };
  for (const auto& c : cases) {
    CliDir dir;
    if (!c.config.empty()) dir.writeConfig(c.config);
    if (!c.contract.empty()) dir.write("contract.json", c.contract);
    const auto r = dir.run({"status"});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r.err;
  }
}

}  // namespace
