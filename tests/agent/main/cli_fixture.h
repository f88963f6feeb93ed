// A working folder for running the built corvane as a user would: a config/<env>.yml, the device
// files beside it, and the binary run with that folder as its working directory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/helpers.h"
#include "platform/udp_socket.h"
#include "support/test_support.h"

namespace clitest {

// A UDP port that was free a moment ago, as "--port" takes it (the service refuses 0, which the
// system would read as any port).
inline std::string freePort() {
  const int fd = platform::udpOpenServer(0);
  sockaddr_storage address{};
  platform::udpLocalAddress(fd, &address);
  platform::udpClose(fd);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  return std::to_string(ntohs(address.ss_family == AF_INET6 ? in6->sin6_port : in->sin_port));
}

inline constexpr const char* kElector =
    "-1:3333333333333333333333333333333333333333333333333333333333333333";
inline constexpr const char* kAddress =
    "0:1111111111111111111111111111111111111111111111111111111111111111";

// The configuration's text with every key the start-up reads; `extra` is appended (a later
// key replaces an earlier one of the same dotted name).
inline std::string configText(const std::string& extra = "") {
  std::ostringstream s;
  s << "localFiles:\n"
       "  keys: keys.json\n"
       "  contract: contract.json\n"
       "  setup: setup.json\n"
       "ton:\n"
       "  elector: \""
    << kElector
    << "\"\n"
       "  vendor: \"0:aa\"\n"
       "  deviceAPI: \"0:bb\"\n"
       "masterNodes: []\n"
       "timeout:\n"
       "  coap: 30s\n"
       "  alive: 30s\n"
    << extra;
  return s.str();
}

class CliDir {
 public:
  CliDir() { std::filesystem::create_directory(dir_.path() / "config"); }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Writes config/<env>.yml.
  void writeConfig(const std::string& text, const std::string& env = "corvane") const {
    write("config/" + env + ".yml", text);
  }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << name;
  }

  std::string read(const std::string& name) const { return testsupport::readBytes(file(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

  // A setup file as the service writes it: {"address":"","pairing":{...}}.
  void writeSetup(const std::string& code, int64_t heartbeatAt,
                  const std::string& nodeIpPort = "203.0.113.7:5683") const {
    nlohmann::json pairing = nlohmann::json::object();
    if (!code.empty()) {
      pairing["code"] = code;
      pairing["nodeIpPort"] = nodeIpPort;
      pairing["status"] = "pending";
    }
    if (heartbeatAt != 0) pairing["heartbeatAt"] = heartbeatAt;
    nlohmann::json setup = {{"address", ""}};
    setup["pairing"] = pairing.empty() ? nlohmann::json() : pairing;
    writeFile(file("setup.json"), setup.dump(), 0600);
  }

  // A contract file holding the given members on top of the always-written ones.
  void writeContract(const nlohmann::json& members) const {
    nlohmann::json c = {{"deviceAPI", "0:bb"},
                        {"devicePublicKey", ""},
                        {"elector", kElector},
                        {"events", false},
                        {"hash", ""},
                        {"lock", false},
                        {"ownerPublicKeys", nlohmann::json::object()},
                        {"regEpoch", 0},
                        {"stat", false},
                        {"stateVerified", false},
                        {"vendor", "0:aa"},
                        {"walletPublicKey", ""}};
    c.update(members);
    writeFile(file("contract.json"), c.dump(), 0600);
  }

  testsupport::RunResult run(const std::vector<std::string>& args,
                             testsupport::RunOptions options = {}) const {
    std::vector<std::string> argv{CORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    options.cwd = dir_.path().string();
    return testsupport::runProgram(argv, options);
  }

 private:
  testsupport::TempDir dir_;
};

// The built corvane running in the background in a CliDir, its standard output and standard
// error going to the files "out.log" and "err.log" there, so that a test can follow what it
// prints while it runs. Killed (SIGKILL) when the object goes, if still running. Its environment
// holds `env` ("NAME=value" entries) and nothing else.
class Background {
 public:
  Background(const CliDir& dir, const std::vector<std::string>& args,
             std::vector<std::string> env = {})
      : outFile_(dir.file("out.log")), errFile_(dir.file("err.log")) {
    std::vector<std::string> argv{CORVANE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::vector<char*> rawEnv;
    for (auto& e : env) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child starts with default handling of the stop signals, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawn(&pid_, raw[0], &actions, &attr, raw.data(), rawEnv.data());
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
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return readIfThere(outFile_); }
  std::string err() const { return readIfThere(errFile_); }

  // Wait until standard output / standard error holds `text` at least `times` times. False after
  // `limit` (the test then fails on what it expected next).
  bool waitForOut(const std::string& text, int times = 1,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const {
    return waitFor(outFile_, text, times, limit);
  }
  bool waitForErr(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const {
    return waitFor(errFile_, text, 1, limit);
  }

  void signal(int sig) const { kill(pid_, sig); }

  // The exit code (128 + the signal when killed by one), or -1 when it did not end in `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  static std::string readIfThere(const std::string& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec) ? testsupport::readBytes(file) : std::string();
  }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  static bool waitFor(const std::string& file, const std::string& text, int times,
                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(readIfThere(file), text) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string outFile_;
  std::string errFile_;
  pid_t pid_ = -1;
};

// The usage text for the program name `program`.
inline std::string usageText(const std::string& program = CORVANE_BINARY) {
  const std::string& p = program;
  return "Usage: " + p + " [--env <env>] [--port <port>] [-v]\n       " + p + " setup\n       " +
         p + " status\n       " + p + " version\n       " + p +
         " emit --name <name> [--data <json>]\n";
}

// The lines of a text (without their line feeds); a last line without a line feed counts too.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace clitest
