// The service's start-up as a user meets it: started without a command word, it loads the
// configuration, writes the contract file back, logs its start and stays up until SIGINT or
// SIGTERM, which end it with exit code 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_fixture.h"

namespace {

using clitest::Background;
using clitest::CliDir;
using std::chrono::milliseconds;

// The last line of the start-up: the device agent serves its port.
const char* kHandOver = "DeviceAgent: server listening on :";

// The test configuration without its `line`, followed by `extra`.
std::string withoutLine(const std::string& line, const std::string& extra = "") {
  std::string text = clitest::configText();
  text.erase(text.find(line), line.size());
  return text + extra;
}

// The test configuration without its "timeout.coap" line, followed by `extra`.
std::string withoutCoapTimeout(const std::string& extra) {
  return withoutLine("  coap: 30s\n", extra);
}

TEST(Service, StartsOnTheDefaultConfigurationAndStopsWithZero) {
  for (const int sig : {SIGTERM, SIGINT}) {
    CliDir dir;
    dir.writeConfig(clitest::configText());
    dir.writeContract({{"name", "gate"}, {"nodeIpPort", "203.0.113.9:5683"}, {"vendor", "0:old"}});
    // Any free port, so that the test does not depend on 5684 being free.
    const std::string port = clitest::freePort();
    Background service(dir, {"--port", port});
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.waitForErr(kHandOver)) << service.err();
    service.signal(sig);
    EXPECT_EQ(service.wait(), 0) << service.err();

    const std::string log = service.err();
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
    const std::string threadLines =
        "(" + stamp +
        R"( \[ERROR\] DeviceAgent: error in main loop: selectFastestNode: masterNodes is empty\n)" +
        "|" + stamp +
        R"( \[INFO \] StateProofGate: no (trust anchor|persisted checkpoint) at [^\n]*\n)" + "|" +
        stamp + R"( \[INFO \] ScriptCollectorLoop: starting \(dir=\./collectors interval=1s\)\n)" +
        "|" + stamp + R"( \[INFO \] RelayLoop: starting\n)" + "|" + stamp +
        R"( \[INFO \] ChargeLoop: starting \(interval=60s\)\n)" + ")";
    const std::regex expected(
        stamp + R"( \[INFO \] YamlConfig: loading \./config/corvane\.yml\n)" +  //
        stamp + R"( \[INFO \] SodiumCrypto: generated new key pair, pub=[0-9a-f]{64}\n)" + stamp +
        R"( \[INFO \] corvane: corvane version 2\.0\.320-[0-9a-f]{7} \(commit [0-9a-f]{7}, built [^)]+\)\n)" +
        stamp + R"( \[INFO \] deviceapi: registered /info /cmd /sync /sign /charge-nudge\n)" +
        stamp + R"( \[INFO \] DeviceAgent: server listening on :)" + port + R"(\n)" +
        // Then, in the order the threads get there: the main loop's first pairing round (unbound
        // and no master node configured), the trust files the state-proof thread found, and the
        // relay, collector and charge loops' starts. A loop's thread may get there after the stop
        // is announced (on a loaded machine the signal can come first); it then ends at once.
        threadLines + "*" + stamp + R"( \[INFO \] corvane: stopping on )" + name + "\n" +
        threadLines + "*");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    EXPECT_EQ(service.out(), "");

    // The service writes the contract file back: the node endpoint of the last run is cleared and
    // the configured texts are copied in.
    const auto contract = parseJson(dir.read("contract.json"));
    EXPECT_FALSE(contract.contains("nodeIpPort")) << contract;
    EXPECT_EQ(contract.at("vendor"), "0:aa");
    EXPECT_EQ(contract.at("name"), "gate");
  }
}

TEST(Service, PortAndEnvArePassedOn) {
  CliDir dir;
  dir.writeConfig(clitest::configText("timeout:\n  coap: 1m15s\n"), "lab");
  Background service(dir, {"--port", "6001", "--env", "lab"});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitForErr(kHandOver)) << service.err();
  const std::string log = service.err();
  EXPECT_NE(log.find("YamlConfig: loading ./config/lab.yml"), std::string::npos) << log;
  EXPECT_NE(log.find("DeviceAgent: server listening on :6001"), std::string::npos) << log;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}

TEST(Service, WithoutPortOptionServesTheDefaultPort) {
  CliDir dir;
  dir.writeConfig(clitest::configText());
  Background service(dir, {});
  ASSERT_TRUE(service.started());
  // Either line names the port the service took; the second when another program holds it.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
  std::string log;
  while (std::chrono::steady_clock::now() < deadline) {
    log = service.err();
    if (log.find("DeviceAgent: server listening on :") != std::string::npos ||
        log.find("cannot bind port") != std::string::npos)
      break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  const bool listening = log.find("DeviceAgent: server listening on :5684\n") != std::string::npos;
  EXPECT_TRUE(listening || log.find("cannot bind port 5684: ") != std::string::npos) << log;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), listening ? 0 : 1) << service.err();
}

// Saves cut short by a kill leave their temporary files; the next start removes those beside
// every file the service writes, before it writes anything, and leaves alone whatever only looks
// like them.
TEST(Service, StartUpRemovesTheTemporaryFilesOfCutShortSaves) {
  namespace fs = std::filesystem;
  CliDir dir;
  std::string config = clitest::configText();
  for (const auto& [from, to] : {std::pair{"keys: keys.json", "keys: secrets/keys.json"},
                                 std::pair{"contract: contract.json", "contract: state/c.json"},
                                 std::pair{"setup: setup.json", "setup: pairing/setup.json"}}) {
    config.replace(config.find(from), std::string(from).size(), to);
  }
  dir.writeConfig(config);
  for (const char* sub : {"secrets", "state", "pairing", "collectors", "outside"})
    fs::create_directory(dir.file(sub));
  dir.write("state/c.json", R"({"name":"gate"})");

  const std::vector<std::string> stale = {
      "secrets/.corvane-Kf93Ab",                // a key file being saved
      "secrets/.corvane-key-0123456789abcdef",  // a new key file staged, not yet in place
      "state/.corvane-Ct12Ab",  // the contract file, its checkpoint, anchor or another record
      "state/.corvane-000000",
      "pairing/.corvane-St12Ab",  // the setup file or its heartbeat
  };
  const std::vector<std::string> kept = {
      "state/.corvane-Ct12A",    // five characters where mkstemp makes six
      "state/x.corvane-Ct12Ab",  // another prefix
      "state/.corvane-key-0123456789ABCDEF",
      "collectors/.corvane-Cl12Ab",  // a directory the service never writes to
      "outside/.corvane-Tg12Ab",     // the target of the link below
  };
  for (const std::string& name : stale) dir.write(name, "{\"secret\":\"copy\"}");
  for (const std::string& name : kept) dir.write(name, "keep");
  fs::create_symlink(dir.file("outside/.corvane-Tg12Ab"), dir.file("state/.corvane-Ln12Ab"));
  fs::create_directory(dir.file("state/.corvane-Dr12Ab"));

  Background service(dir, {"--port", clitest::freePort()});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitForErr(kHandOver)) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << service.err();

  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(dir.file(name))) << name;
  for (const std::string& name : kept) EXPECT_EQ(dir.read(name), "keep") << name;
  EXPECT_TRUE(fs::is_symlink(dir.file("state/.corvane-Ln12Ab")));
  EXPECT_TRUE(fs::is_directory(dir.file("state/.corvane-Dr12Ab")));
  const std::string log = service.err();
  for (const char* line : {"[INFO ] corvane: removed 2 stale temporary files in ./secrets\n",
                           "[INFO ] corvane: removed 2 stale temporary files in ./state\n",
                           "[INFO ] corvane: removed 1 stale temporary file in ./pairing\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  // Before anything was written: the key file was made after the sweep.
  EXPECT_LT(log.find("stale temporary files in ./secrets"), log.find("generated new key pair"));
}

TEST(Service, FatalStartUpErrorsEndWithOne) {
  struct Case {
    const char* name;
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {"no configuration", "", "[FATAL] YamlConfig: no config file found for 'corvane'\n"},
      {"timeout.coap missing", withoutCoapTimeout(""),
       "[FATAL] YamlConfig: key not set: timeout.coap\n"},
      {"timeout.coap empty", withoutCoapTimeout("timeout:\n  coap:\n"),
       "[FATAL] YamlConfig: key not set: timeout.coap\n"},
      {"timeout.coap malformed", clitest::configText("timeout:\n  coap: soon\n"),
       "[FATAL] YamlConfig: invalid duration for key: timeout.coap = soon\n"},
      {"timeout.coap too large", clitest::configText("timeout:\n  coap: 3000000000s\n"),
       "[FATAL] YamlConfig: duration out of range for key: timeout.coap = 3000000000s (from 1 s "
       "to 86400 s)\n"},
      {"timeout.coap in another unit", clitest::configText("timeout:\n  coap: 30ms\n"),
       "[FATAL] YamlConfig: invalid duration for key: timeout.coap = 30ms\n"},
      // A duration is one value: a list or a map is named as what it is, as for any other key.
      {"timeout.coap a list", clitest::configText("timeout:\n  coap: [1s]\n"),
       "[FATAL] YamlConfig: a list where one value is expected for key: timeout.coap = [1s]\n"},
      {"events.pollInterval a map", clitest::configText("events:\n  pollInterval: {a: 1s}\n"),
       "[FATAL] YamlConfig: a map where one value is expected for key: events.pollInterval = "
       "{a: 1s}\n"},
      // Read at start like every setting the service uses, bound device or not.
      {"timeout.alive missing", withoutLine("  alive: 30s\n"),
       "[FATAL] YamlConfig: key not set: timeout.alive\n"},
      {"timeout.alive a typo", clitest::configText("timeout:\n  alive: 30 sec\n"),
       "[FATAL] YamlConfig: invalid duration for key: timeout.alive = 30 sec\n"},
      {"events.pollInterval malformed", clitest::configText("events:\n  pollInterval: abc\n"),
       "[FATAL] YamlConfig: invalid duration for key: events.pollInterval = abc\n"},
      {"events.pollInterval zero", clitest::configText("events:\n  pollInterval: 0s\n"),
       "[FATAL] YamlConfig: duration out of range for key: events.pollInterval = 0s (from 1 s to "
       "86400 s)\n"},
      {"masterNodes missing", withoutLine("masterNodes: []\n"),
       "[FATAL] YamlConfig: list key not set: masterNodes\n"},
      {"debug not a bool", clitest::configText("debug: True\n"),
       "[FATAL] YamlConfig: value is not bool for key: debug = True\n"},
      // A map or a list where one value belongs is not taken as absent (the default).
      {"debug a map", clitest::configText("debug: {a: b}\n"),
       "[FATAL] YamlConfig: a map where one value is expected for key: debug = {a: b}\n"},
      {"events.socketPath a map", clitest::configText("events:\n  socketPath: {a: b}\n"),
       "[FATAL] YamlConfig: a map where one value is expected for key: events.socketPath = {a: "
       "b}\n"},
      {"events.socketPath a list", clitest::configText("events:\n  socketPath: [a]\n"),
       "[FATAL] YamlConfig: a list where one value is expected for key: events.socketPath = "
       "[a]\n"},
      {"localFiles.contract a list", clitest::configText("localFiles:\n  contract: [a, b]\n"),
       "[FATAL] YamlConfig: a list where one value is expected for key: localFiles.contract = "
       "[a, b]\n"},
      {"masterNodes a host without a port", clitest::configText("masterNodes: [\"foo\"]\n"),
       "[FATAL] corvane: invalid node endpoint for key: masterNodes = foo (host:port, the port "
       "from 1 to 65535)\n"},
      {"events.socketPath empty", clitest::configText("events:\n  socketPath: ''\n"),
       "[FATAL] corvane: invalid socket path for key: events.socketPath =  (empty)\n"},
      // Loading it would open and close the lock file, which drops the process's lock.
      {"localFiles.keys the lock's name",
       clitest::configText("localFiles:\n  keys: .corvane.lock\n"),
       "[FATAL] corvane: cannot use ./.corvane.lock for localFiles.keys: the name of the service's "
       "lock file\n"},
      {"localFiles.setup the start-up lock's name",
       clitest::configText("localFiles:\n  setup: s/.corvane.start.lock\n"),
       "[FATAL] corvane: cannot use ./s/.corvane.start.lock for localFiles.setup: the name of the "
       "start-up lock file\n"},
  };
  for (const auto& c : cases) {
    CliDir dir;
    if (!c.config.empty()) dir.writeConfig(c.config);
    const auto r = dir.run({});
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find(kHandOver), std::string::npos) << c.name;
    // Every setting is read before any file is: none was made.
    EXPECT_FALSE(dir.exists("keys.json")) << c.name;
    EXPECT_FALSE(dir.exists("contract.json")) << c.name;
  }

  // A port the system's resolver would take modulo 65536 (99999 is 34463, 65536 is 0) or as any
  // free port, or as a service name: refused, naming it, before any file is touched.
  for (const char* port : {"0", "65536", "99999", "-1", "http", ""}) {
    CliDir dir;
    dir.writeConfig(clitest::configText());
    const auto r = dir.run({"--port", port});
    EXPECT_EQ(r.exitCode, 1) << port << "\n" << r.err;
    EXPECT_NE(r.err.find(std::string("[FATAL] corvane: --port ") + port +
                         ": not a port number (from 1 to 65535)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(kHandOver), std::string::npos) << port;
    EXPECT_FALSE(dir.exists("keys.json")) << port;
  }
}

TEST(Service, StopSignalWhileLogWritesAreStuckStillEndsItWithZero) {
  // Standard error is a pipe that fills up and is then no longer read: the stop's own log line
  // cannot be written. The stop must end the service all the same.
  CliDir dir;
  dir.writeConfig(clitest::configText());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = 0;
  {
    std::string bin = CORVANE_BINARY;
    std::string portOption = "--port";
    std::string anyPort = clitest::freePort();
    char* argv[] = {bin.data(), portOption.data(), anyPort.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, nullptr), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Read the start-up lines up to the hand-over.
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
  char buf[4096];
  while (log.find(kHandOver) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(log.find(kHandOver), std::string::npos) << log;
  // Fill the pipe to the brim from this side, through a write end of its own: O_NONBLOCK on
  // the shared one would make the service's writes fail instead of block.
  const int filler =
      open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (write(filler, block.data(), block.size()) > 0) {
  }
  while (write(filler, "x", 1) > 0) {
  }
  close(filler);

  const auto stopAt = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - stopAt < milliseconds(10000))
    std::this_thread::sleep_for(milliseconds(20));
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the service did not stop";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(std::chrono::steady_clock::now() - stopAt, milliseconds(1500))
        << "ended before its stop line could have been written";
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
