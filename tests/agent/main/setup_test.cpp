// `corvane setup`, the pairing display, run beside a "service" that this test plays by writing
// the setup and contract files as the service would.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli_fixture.h"

namespace {

using clitest::Background;
using clitest::CliDir;
using std::chrono::milliseconds;

std::string box(const std::string& text) {
  const std::string rule(40, '=');
  return "\n" + rule + "\nSetup Device\n\n+---------------+\n| " + text +
         " |\n+---------------+\n\nEnter this code in the app to bind the device.\n"
         "The code refreshes about once per minute.\n" +
         rule + "\n";
}

const std::string kLoading = box("...loading...");
const std::string kNotRunning =
    "corvane service is not running.\n"
    "Start the service first so it can create a pairing session.\n"
    "You can also run it locally: corvane\n";

// Plays the service's side: keeps the setup file's heartbeat fresh with the current code.
class FakeService {
 public:
  explicit FakeService(const CliDir& dir) : dir_(dir) {
    dir_.writeSetup("", nowSeconds());
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(milliseconds(500));
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_) dir_.writeSetup(code_, nowSeconds());
      }
    });
  }
  ~FakeService() {
    stop_ = true;
    thread_.join();
  }
  void setCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = code;
    dir_.writeSetup(code_, nowSeconds());
  }
  void bind() {
    std::lock_guard<std::mutex> lock(mutex_);
    dir_.writeContract({{"name", "gate"}, {"address", clitest::kAddress}});
  }

 private:
  const CliDir& dir_;
  std::mutex mutex_;
  std::string code_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

CliDir& prepared(CliDir& dir) {
  dir.writeConfig(clitest::configText("debug: true\n"));
  return dir;
}

TEST(Setup, WithoutARunningServiceSaysSo) {
  struct Case {
    const char* name;
    std::string setupFile;  // "" = none
  };
  const Case cases[] = {
      {"no setup file", ""},
      {"no heartbeat yet", R"({"address":"","pairing":{"code":"12345"}})"},
      {"heartbeat 11 s old",
       R"({"address":"","pairing":{"heartbeatAt":)" + std::to_string(nowSeconds() - 11) + "}}"},
      // Read a fraction of a second later, a heartbeat of 10 whole seconds ago is just too old.
      {"heartbeat 10 s old",
       R"({"address":"","pairing":{"heartbeatAt":)" + std::to_string(nowSeconds() - 10) + "}}"},
      {"heartbeat far in the past",
       R"({"address":"","pairing":{"heartbeatAt":-9223372036854775807}})"},
      {"setup file not JSON", "{"},
  };
  for (const auto& c : cases) {
    CliDir dir;
    prepared(dir);
    if (!c.setupFile.empty()) dir.write("setup.json", c.setupFile);
    const auto r = dir.run({"setup"});
    EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
    EXPECT_EQ(r.out, kNotRunning) << c.name;
  }
}

TEST(Setup, AlreadyBoundDeviceShowsItsAddress) {
  CliDir dir;
  prepared(dir);
  dir.writeContract({{"address", clitest::kAddress}});
  const auto r = dir.run({"setup"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Device contract address is already configured:\n") +
                       clitest::kAddress + "\n");
}

TEST(Setup, RedrawsOnlyWhenTheCodeChangesAndEndsWhenBound) {
  CliDir dir;
  prepared(dir);
  FakeService service(dir);
  Background setup(dir, {"setup"});
  ASSERT_TRUE(setup.started());
  // Each change is made once the display has shown the previous state, and then left for two
  // more of its one-second passes, in which nothing may be drawn again.
  const auto settle = [] { std::this_thread::sleep_for(milliseconds(2200)); };
  ASSERT_TRUE(setup.waitForOut(kLoading)) << setup.out();
  settle();
  service.setCode("48213");
  ASSERT_TRUE(setup.waitForOut(box("    48213    "))) << setup.out();
  settle();
  service.setCode("");
  ASSERT_TRUE(setup.waitForOut(kLoading, 2)) << setup.out();
  settle();
  service.bind();
  EXPECT_EQ(setup.wait(), 0) << setup.err();
  EXPECT_EQ(setup.out(), "Waiting for pairing session...\n" + kLoading + box("    48213    ") +
                             kLoading + "Device pairing completed.\nAddress: " + clitest::kAddress +
                             "\n");
  // debug: true in the configuration: the start-up's DEBUG lines (the key store's) appear, but
  // nothing after the switch is turned off for the display.
  const std::string err = setup.err();
  EXPECT_NE(err.find("[DEBUG] SodiumCrypto: saved keys to ./keys.json"), std::string::npos) << err;
  for (const auto& line : clitest::lines(err)) {
    if (line.find("[DEBUG]") != std::string::npos) {
      EXPECT_NE(line.find("[DEBUG] SodiumCrypto: "), std::string::npos) << line;
    }
  }
}

TEST(Setup, EndsWhenTheHeartbeatGoesStale) {
  CliDir dir;
  prepared(dir);
  // Fresh for a few more seconds, then never refreshed.
  dir.writeSetup("77001", nowSeconds() - 6);
  const auto r = dir.run({"setup"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Waiting for pairing session...\n" + box("    77001    ") +
                       "corvane service stopped before pairing completed.\n");
}

TEST(Setup, HeartbeatFromTheFarFutureCountsAsRunning) {
  CliDir dir;
  prepared(dir);
  dir.write("setup.json", R"({"address":"","pairing":{"heartbeatAt":9223372036854775807}})");
  Background setup(dir, {"setup"});
  ASSERT_TRUE(setup.waitForOut(kLoading)) << setup.out() << setup.err();
  dir.writeContract({{"address", clitest::kAddress}});
  EXPECT_EQ(setup.wait(), 0) << setup.err();
  EXPECT_EQ(setup.out(), "Waiting for pairing session...\n" + kLoading +
                             "Device pairing completed.\nAddress: " + clitest::kAddress + "\n");
}

TEST(Setup, BrokenContractFileMidwayIsSkippedUntilItReadsAgain) {
  CliDir dir;
  prepared(dir);
  FakeService service(dir);
  Background setup(dir, {"setup"});
  ASSERT_TRUE(setup.waitForOut(kLoading)) << setup.out() << setup.err();
  dir.write("contract.json", "{\"address\": 5}");  // not a record: logged, kept as it was
  ASSERT_TRUE(setup.waitForErr("[ERROR] FileDeviceState::update device: ")) << setup.err();
  service.bind();
  EXPECT_EQ(setup.wait(), 0) << setup.err();
  EXPECT_EQ(setup.out(), "Waiting for pairing session...\n" + kLoading +
                             "Device pairing completed.\nAddress: " + clitest::kAddress + "\n");
}

}  // namespace
