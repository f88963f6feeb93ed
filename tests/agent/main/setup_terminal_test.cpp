// The pairing display as a person sees it: the built binary runs in a terminal (a tmux pane),
// typed in with send-keys and read back with capture-pane.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli_fixture.h"

namespace {

using clitest::CliDir;
using std::chrono::milliseconds;

class Terminal {
 public:
  explicit Terminal(const CliDir& dir) : socket_(dir.file("tmux.sock")) {
    const auto r =
        tmux({"new-session", "-d", "-x", "100", "-y", "40", "-c", dir.path().string(), "/bin/sh"});
    started_ = r.exitCode == 0;
    if (!started_) ADD_FAILURE() << "tmux did not start: " << r.err;
  }
  ~Terminal() {
    if (started_) tmux({"kill-server"});
  }
  bool started() const { return started_; }

  void type(const std::string& text) { tmux({"send-keys", "-t", "0", text, "Enter"}); }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "0"}).out; }

  // Waits until the screen holds `text`; returns the screen then (or the last one seen).
  std::string waitFor(const std::string& text, milliseconds limit = milliseconds(15000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = screen();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(milliseconds(100));
    }
    ADD_FAILURE() << "the screen never showed \"" << text << "\":\n" << s;
    return s;
  }

 private:
  testsupport::RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    testsupport::RunOptions options;
    options.env = {"TERM=xterm"};
    return testsupport::runProgram(args, options);
  }

  std::string socket_;
  bool started_ = false;
};

TEST(SetupInATerminal, ShowsTheCodeInItsBoxAndThenTheCompletion) {
  if (testsupport::runProgram({"/bin/sh", "-c", "command -v tmux"}).exitCode != 0)
    GTEST_SKIP() << "tmux is not installed (tools/install-deps.sh installs it)";
  CliDir dir;
  dir.writeConfig(clitest::configText());
  dir.writeSetup("48213", nowSeconds());
  // The service's heartbeat, every second, until the test ends.
  std::atomic<bool> stop{false};
  std::thread heartbeat([&] {
    while (!stop) {
      dir.writeSetup("48213", nowSeconds());
      std::this_thread::sleep_for(milliseconds(1000));
    }
  });

  Terminal term(dir);
  if (term.started()) {
    term.type(std::string(CORVANE_BINARY) + " setup 2>/dev/null; echo \"setup ended: $?\"");
    std::string screen = term.waitFor("|     48213     |");
    // The console was cleared before the box: what came before it is gone from the screen.
    EXPECT_EQ(screen.find("Waiting for pairing session..."), std::string::npos) << screen;
    EXPECT_EQ(screen.find("setup 2>/dev/null"), std::string::npos) << screen;
    const std::string rule(40, '=');
    const std::string expectedBox = rule + "\nSetup Device\n\n+---------------+\n" +
                                    "|     48213     |\n+---------------+\n\n" +
                                    "Enter this code in the app to bind the device.\n" +
                                    "The code refreshes about once per minute.\n" + rule + "\n";
    EXPECT_NE(screen.find(expectedBox), std::string::npos) << screen;
    EXPECT_EQ(screen.find(expectedBox), screen.rfind(expectedBox)) << "drawn twice:\n" << screen;

    // An owner binds the device: the service stores the contract address.
    dir.writeContract({{"name", "gate"}, {"address", clitest::kAddress}});
    screen = term.waitFor("setup ended: 0");
    EXPECT_NE(
        screen.find(std::string("Device pairing completed.\nAddress: ") + clitest::kAddress + "\n"),
        std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("Setup Device"), std::string::npos) << "box not cleared:\n" << screen;
  }
  stop = true;
  heartbeat.join();
}

}  // namespace
