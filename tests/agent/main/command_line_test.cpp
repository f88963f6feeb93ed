// The argument loop as a user meets it: exit codes, the usage text, "unknown argument", which
// command word counts.
#include <gtest/gtest.h>

#include <regex>

#include "cli_fixture.h"

namespace {

using clitest::CliDir;
using clitest::usageText;

const std::regex kVersionLine(
    R"(corvane version 2\.0\.320-[0-9a-f]{7} \(commit [0-9a-f]{7}, built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)");

TEST(CommandLine, VersionIsPrintedWithoutReadingAnyConfiguration) {
  CliDir dir;  // no configuration file at all: reading one would fail
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"-v"},
      {"--version"},
      {"-v", "setup"},
      {"setup", "-v"},
      {"status", "version"},
      {"--env", "nowhere", "version"},
      {"emit", "version"},  // the last command word counts
      {"version", "--port", "1"},
  };
  for (const auto& args : cases) {
    const auto r = dir.run(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.exitCode, 0) << shown << r.err;
    EXPECT_TRUE(std::regex_match(r.out, kVersionLine)) << shown << r.out;
    EXPECT_EQ(r.err, "") << shown;
  }
  EXPECT_FALSE(dir.exists("keys.json"));
  EXPECT_FALSE(dir.exists("corvane.keys.json"));
}

TEST(CommandLine, HelpPrintsTheHelpTextToStandardOutputAndStopsTheWalk) {
  CliDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"-h"}, {"status", "--help"}, {"--help", "--bogus"}, {"-h", "--env"},
  };
  for (const auto& args : cases) {
    const auto r = dir.run(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.out.rfind(usageText(), 0), 0u) << args[0] << "\n" << r.out;
  }
  // What a user looks for in it: each command, the defaults the command line and the service
  // take, where the configuration is looked for (in YamlConfig::load's order) and the exit codes.
  const std::string out = dir.run({"--help"}).out;
  const std::vector<std::string> said = {
      "  setup    ",
      "  status   ",
      "  version  ",
      "  emit     ",
      "--env <env>    the configuration's name (default corvane)",
      "--port <port>  the service's UDP port, 1 to 65535 (default 5684)",
      "--data <json>  the event's data, a JSON object (emit; default {})",
      "Configuration: the first of ./config/<env>.yml, /opt/homebrew/etc/corvane/<env>.yml and\n"
      "/etc/corvane/<env>.yml that exists",
      "Exit codes: 0 done",
  };
  for (const auto& text : said) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  for (const auto& line : clitest::lines(out)) EXPECT_LE(line.size(), 100u) << line;
}

TEST(CommandLine, HelpTellsTheDefaultsTheProgramTakes) {
  CliDir dir;
  // "default {}": emit without --data sends an empty object, and the service's socket is looked
  // for where the configuration says; with none there, emit fails to connect, exit code 1.
  auto r = dir.run({"emit", "--name", "n"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("emit: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("--data"), std::string::npos) << r.err;
  // "default corvane": setup and status read ./config/corvane.yml without --env.
  dir.writeConfig(clitest::configText());
  r = dir.run({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("YamlConfig: loading ./config/corvane.yml"), std::string::npos) << r.err;
}

TEST(CommandLine, UnknownArgumentOrMissingValueEndsWithTheUsageAndOne) {
  CliDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string unknown;  // as the message shows it
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      // Control bytes are shown escaped, never written raw: no forged line, no terminal escape.
      {{"x\n2026-01-01T00:00:00Z [FATAL] forged"}, "x\\x0a2026-01-01T00:00:00Z [FATAL] forged"},
      {{"\x1b[2J\r\x7f"}, "\\x1b[2J\\x0d\\x7f"},
      {{"caf\xc3\xa9 \xff"}, "caf\xc3\xa9 \\xff"},
      {{"Status"}, "Status"},  // command words are case-sensitive
      {{"--ENV", "x"}, "--ENV"},
      {{"--env"}, "--env"},  // an option as the last argument has no value
      {{"--port"}, "--port"},
      {{"emit", "--name"}, "--name"},
      {{"emit", "--name", "n", "--data"}, "--data"},
      {{"--bogus", "--help"}, "--bogus"},  // --help after it is never reached
      {{"version", "extra"}, "extra"},     // unknown even where nothing would be read
      {{"-v", "-x"}, "-x"},
      {{""}, ""},
  };
  for (const auto& c : cases) {
    const auto r = dir.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.unknown;
    EXPECT_EQ(r.out, "") << c.unknown;
    EXPECT_EQ(r.err, "unknown argument: " + c.unknown + "\n" + usageText()) << c.unknown;
  }
}

TEST(CommandLine, LastCommandWordCountsWhenItReadsTheConfiguration) {
  CliDir dir;
  dir.writeConfig(clitest::configText());
  struct Case {
    std::vector<std::string> args;
    std::string outBegins;
  };
  const Case cases[] = {
      {{"version", "status"}, "Status:  Pairing\n"},
      {{"setup", "status"}, "Status:  Pairing\n"},
      {{"status", "setup"}, "corvane service is not running.\n"},
      {{"emit", "status"}, "Status:  Pairing\n"},  // no --name needed once emit is replaced
  };
  for (const auto& c : cases) {
    const auto r = dir.run(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << " " << c.args[1] << "\n" << r.err;
    EXPECT_EQ(r.out.rfind(c.outBegins, 0), 0u) << c.args[0] << " " << c.args[1] << "\n" << r.out;
  }
}

TEST(CommandLine, OptionTakesTheNextArgumentWhateverItLooksLike) {
  CliDir dir;
  // "--env --help" names the configuration "--help"; "version" then prints the version text.
  auto r = dir.run({"--env", "--help", "version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(std::regex_match(r.out, kVersionLine)) << r.out;
  // "--name version" is an event name, not a command word.
  r = dir.run({"emit", "--name", "version", "--data", "[1]"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "emit: --data must be a JSON object\n");
}

TEST(CommandLine, UsageNamesTheProgramAsItWasCalled) {
  CliDir dir;
  const std::filesystem::path link = dir.path() / "my-agent";
  std::filesystem::create_symlink(CORVANE_BINARY, link);
  testsupport::RunOptions options;
  options.cwd = dir.path().string();
  auto r = testsupport::runProgram({"./my-agent", "-h"}, options);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind(usageText("./my-agent"), 0), 0u) << r.out;
  r = testsupport::runProgram({"./my-agent", "--bogus"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "unknown argument: --bogus\n" + usageText("./my-agent"));
}

}  // namespace
