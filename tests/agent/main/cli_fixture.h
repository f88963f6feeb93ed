// A working folder for running the built corvane as a user would: a config/<env>.yml, the device
// files beside it, and the binary run with that folder as its working directory.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/helpers.h"
#include "support/test_support.h"

namespace clitest {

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
    nlohmann::json c = {{"deviceAPI", "0:bb"}, {"devicePublicKey", ""}, {"elector", kElector},
                        {"events", false},      {"hash", ""},            {"lock", false},
                        {"ownerPublicKeys", nlohmann::json::object()},   {"regEpoch", 0},
                        {"stat", false},        {"stateVerified", false}, {"vendor", "0:aa"},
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
