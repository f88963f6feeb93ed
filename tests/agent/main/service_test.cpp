// The service's start-up as a user meets it: started without a command word, it loads the
// configuration, writes the contract file back, logs its start and stays up until SIGINT or
// SIGTERM, which end it with exit code 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <regex>
#include <thread>

#include "cli_fixture.h"

namespace {

using clitest::CliDir;
using std::chrono::milliseconds;

// The built corvane running in the background in `dir`, its standard error going to a file.
class Background {
 public:
  Background(const CliDir& dir, const std::vector<std::string>& args) : log_(dir.file("err.log")) {
    std::vector<std::string> argv{CORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir.file("out.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child starts with default handling of the stop signals, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, raw[0], &actions, &attr, raw.data(), nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const {
    std::error_code ec;
    return std::filesystem::exists(log_, ec) ? testsupport::readBytes(log_) : std::string();
  }

  // Waits until the log holds `text`.
  bool waitForLog(const std::string& text, milliseconds limit = milliseconds(20000)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  void signal(int sig) const { kill(pid_, sig); }

  // The exit code (128 + signal when killed), or -1 when it did not end within `limit`.
  int wait(milliseconds limit = milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

const char* kHandOver = "waiting for SIGINT or SIGTERM";

// The test configuration without its "timeout.coap" line, followed by `extra`.
std::string withoutCoapTimeout(const std::string& extra) {
  std::string text = clitest::configText();
  const std::string line = "  coap: 30s\n";
  text.erase(text.find(line), line.size());
  return text + extra;
}

TEST(Service, StartsOnTheDefaultConfigurationAndStopsWithZero) {
  for (const int sig : {SIGTERM, SIGINT}) {
    CliDir dir;
    dir.writeConfig(clitest::configText());
    dir.writeContract({{"name", "gate"}, {"nodeIpPort", "203.0.113.9:5683"}, {"vendor", "0:old"}});
    Background service(dir, {});
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(service.waitForLog(kHandOver)) << service.log();
    service.signal(sig);
    EXPECT_EQ(service.wait(), 0) << service.log();

    const std::string log = service.log();
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
    const std::regex expected(
        stamp + R"( \[INFO \] YamlConfig: loading \./config/corvane\.yml\n)" +  //
        stamp + R"( \[INFO \] SodiumCrypto: generated new key pair, pub=[0-9a-f]{64}\n)" +
        stamp + R"( \[INFO \] corvane: corvane version 2\.0\.320-[0-9a-f]{7} \(commit [0-9a-f]{7}, built [^)]+\)\n)" +
        stamp + R"( \[INFO \] corvane: device agent not in this build yet \(port 5684, node reply wait 30 s\); waiting for SIGINT or SIGTERM\n)" +
        stamp + R"( \[INFO \] corvane: stopping on )" + name + "\n");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    EXPECT_EQ(dir.read("out.log"), "");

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
  ASSERT_TRUE(service.waitForLog(kHandOver)) << service.log();
  const std::string log = service.log();
  EXPECT_NE(log.find("YamlConfig: loading ./config/lab.yml"), std::string::npos) << log;
  EXPECT_NE(log.find("(port 6001, node reply wait 75 s)"), std::string::npos) << log;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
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
       "[FATAL] stol\n"},
      {"debug not a bool", clitest::configText("debug: True\n"),
       "[FATAL] YamlConfig: value is not bool for key: debug = True\n"},
  };
  for (const auto& c : cases) {
    CliDir dir;
    if (!c.config.empty()) dir.writeConfig(c.config);
    const auto r = dir.run({});
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find(kHandOver), std::string::npos) << c.name;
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
    char* argv[] = {bin.data(), nullptr};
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
