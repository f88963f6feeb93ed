#include "agent/api/command_execution.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "agent/agent_test_owner.h"
#include "agent/services_test_env.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/exec/shell_command_executor.h"
#include "support/test_support.h"

namespace {

using agenttest::TestOwner;
using application::Command;
using application::CommandExecution;
using testsupport::errorOf;

const std::string& deviceKey() { return infrastructure::crypto::deviceCrypto().publicSignHex(); }

// Records what it was asked to run and answers with a fixed text, or throws.
class FakeExecutor : public application::ports::CommandExecutor {
 public:
  explicit FakeExecutor(std::string output, bool fail = false)
      : output_(std::move(output)), fail_(fail) {}
  std::string execute(const std::string& command) const override {
    ran = command;
    if (fail_) throw std::runtime_error(output_);
    return output_;
  }
  mutable std::string ran;

 private:
  std::string output_;
  bool fail_;
};

Command sampleCommand(const TestOwner& owner, const std::string& text = "uptime") {
  return CommandExecution::parseCommand(
      owner.command(deviceKey(), "0:" + std::string(64, 'a'), text, "u-1", 1700000000).dump());
}

TEST(CommandParse, ReadsEveryMember) {
  const Command command = CommandExecution::parseCommand(
      R"({"uuid":"u","ts":-12,"sender":"s","receiver":"r","hash":"h","sign":"g","body":"b",)"
      R"("extra":[1,2]})");
  EXPECT_EQ(command.uuid, "u");
  EXPECT_EQ(command.ts, -12);
  EXPECT_EQ(command.sender, "s");
  EXPECT_EQ(command.receiver, "r");
  EXPECT_EQ(command.hash, "h");
  EXPECT_EQ(command.sign, "g");
  EXPECT_EQ(command.body, "b");
}

TEST(CommandParse, RefusesWithATextNamingTheProblem) {
  const std::string rest = R"("sender":"s","receiver":"r","hash":"h","sign":"g","body":"b")";
  struct Case {
    const char* name;
    std::string body;
    const char* fragment;
  } const cases[] = {
      {"empty body", "", "unexpected end of input"},
      {"not JSON", "{uuid", "parse error"},
      {"comment", "/* c */ {}", "parse error"},
      {"array", "[]", "cannot use at() with array"},
      {"missing uuid", R"({"ts":1,)" + rest + "}", "key 'uuid' not found"},
      {"missing ts", R"({"uuid":"u",)" + rest + "}", "key 'ts' not found"},
      {"uuid a number", R"({"uuid":5,"ts":1,)" + rest + "}", "type must be string, but is number"},
      {"ts a string", R"({"uuid":"u","ts":"1",)" + rest + "}",
       "type must be number, but is string"},
      {"ts a fraction", R"({"uuid":"u","ts":1.5,)" + rest + "}",
       "CommandExecution::parseCommand: ts is not a whole number in range"},
      {"ts overflowing", R"({"uuid":"u","ts":1e400,)" + rest + "}", "number overflow"},
      {"ts beyond int64", R"({"uuid":"u","ts":9223372036854775808,)" + rest + "}",
       "CommandExecution::parseCommand: ts is not a whole number in range"},
      {"body null",
       R"({"uuid":"u","ts":1,"sender":"s","receiver":"r","hash":"h","sign":"g",)"
       R"("body":null})",
       "type must be string, but is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = errorOf([&] { CommandExecution::parseCommand(c.body); });
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
  }
}

TEST(CommandValidate, NamesTheFirstEmptyField) {
  const Command full{"u", 1, "s", "r", "h", "g", "b"};
  EXPECT_TRUE(CommandExecution::validate(full));
  struct Case {
    const char* name;
    void (*spoil)(Command&);
  } const cases[] = {
      {"uuid", [](Command& c) { c.uuid.clear(); }},
      {"uuid too long", [](Command& c) { c.uuid.assign(129, 'x'); }},
      {"ts", [](Command& c) { c.ts = 0; }},
      {"sender", [](Command& c) { c.sender.clear(); }},
      {"receiver", [](Command& c) { c.receiver.clear(); }},
      {"hash", [](Command& c) { c.hash.clear(); }},
      {"sign", [](Command& c) { c.sign.clear(); }},
      {"body", [](Command& c) { c.body.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = full;
    c.spoil(command);
    EXPECT_FALSE(CommandExecution::validate(command));
  }
  Command longest = full;
  longest.uuid.assign(128, 'x');
  EXPECT_TRUE(CommandExecution::validate(longest));
  Command negative = full;
  negative.ts = -1;
  EXPECT_TRUE(CommandExecution::validate(negative));
}

TEST(CommandHash, DigestsThePlainConcatenation) {
  const Command command{"id", -42, "snd", "rcv", "ignored", "sig", "bdy"};
  EXPECT_EQ(CommandExecution::computeHash(command), agenttest::sha256("id-42sndrcvbdy"));
}

TEST(CommandSignature, OnlyTheSignatureOverTheComputedDigestCounts) {
  const TestOwner owner;
  Command command = sampleCommand(owner);
  EXPECT_TRUE(CommandExecution::verifySignature(command));

  Command wrongHash = command;  // "hash" is never compared
  wrongHash.hash = "00";
  EXPECT_TRUE(CommandExecution::verifySignature(wrongHash));

  struct Case {
    const char* name;
    void (*spoil)(Command&);
  } const cases[] = {
      {"body changed", [](Command& c) { c.body[0] = c.body[0] == 'A' ? 'B' : 'A'; }},
      {"ts changed", [](Command& c) { c.ts += 1; }},
      {"receiver changed", [](Command& c) { c.receiver += "x"; }},
      {"sender not hex", [](Command& c) { c.sender = "zz"; }},
      {"sender short", [](Command& c) { c.sender = "abcd"; }},
      {"sign not base64", [](Command& c) { c.sign = "!!!!"; }},
      {"sign short", [](Command& c) { c.sign = "AAAA"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command spoiled = command;
    c.spoil(spoiled);
    EXPECT_FALSE(CommandExecution::verifySignature(spoiled));
  }
}

TEST(CommandExecute, RunsTheDecryptedTextAndEncryptsTheOutputForTheSender) {
  const TestOwner owner;
  const Command command = sampleCommand(owner, "echo 'hi there'");
  const FakeExecutor executor("hi there\n");
  const std::string body = CommandExecution::execute(command, executor);
  EXPECT_EQ(executor.ran, "echo 'hi there'");
  EXPECT_EQ(owner.decryptFrom(deviceKey(), body), "hi there\n");
}

TEST(CommandExecute, ACommandThatCannotStartYieldsItsReasonAsOutput) {
  const TestOwner owner;
  const FakeExecutor executor("CreateProcess failed", /*fail=*/true);
  const std::string body = CommandExecution::execute(sampleCommand(owner), executor);
  EXPECT_EQ(owner.decryptFrom(deviceKey(), body), "error: CreateProcess failed");
}

TEST(CommandExecute, RunsThroughTheShell) {
  const TestOwner owner;
  const infrastructure::exec::ShellCommandExecutor shell;
  const std::string body =
      CommandExecution::execute(sampleCommand(owner, "printf 'a'; printf 'b' >&2"), shell);
  EXPECT_EQ(owner.decryptFrom(deviceKey(), body), "ab");
}

TEST(CommandExecute, ABodyThatDoesNotOpenThrowsWithoutRunningAnything) {
  const TestOwner owner;
  const TestOwner stranger;
  struct Case {
    const char* name;
    std::string body;
    std::string sender;
    const char* text;
  } const cases[] = {
      {"for another key", stranger.encryptFor(deviceKey(), "ls"), owner.publicHex(),
       "decryptChaCha20Poly1305: decryption failed"},
      {"too short", "AAAA", owner.publicHex(), "decryptChaCha20Poly1305: ciphertext too short"},
      {"not base64", "***", owner.publicHex(), "base64_decode: invalid char"},
      {"sender too short", owner.encryptFor(deviceKey(), "ls"), "abcd",
       "computeSharedSecret: bad remote pub size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = sampleCommand(owner);
    command.body = c.body;
    command.sender = c.sender;
    const FakeExecutor executor("never");
    EXPECT_EQ(errorOf([&] { CommandExecution::execute(command, executor); }), c.text);
    EXPECT_EQ(executor.ran, "");
  }
}

TEST(CommandReply, IsSignedByTheDeviceOverItsOwnFields) {
  const TestOwner owner;
  const Command command = sampleCommand(owner);
  const application::CommandReply reply =
      CommandExecution::buildReply(command, "Ym9keQ==", 1700000123);
  EXPECT_EQ(reply.ts, 1700000123);
  EXPECT_EQ(reply.sender, deviceKey());
  EXPECT_EQ(reply.receiver, command.receiver);
  EXPECT_EQ(reply.body, "Ym9keQ==");
  const nlohmann::json json = reply.toJson();
  EXPECT_TRUE(agenttest::replyIsSigned(json, deviceKey()));
  // Compact, members in sorted order, ts a JSON integer.
  EXPECT_EQ(json.dump().rfind(R"({"body":"Ym9keQ==","hash":")", 0), 0u) << json.dump();
  EXPECT_NE(json.dump().find(R"(","ts":1700000123,"uuid":")"), std::string::npos) << json.dump();
}

TEST(CommandReply, UuidsAreFreshVersion4) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = CommandExecution::newUuid();
  for (int i = 0; i < 64; ++i) {
    const std::string uuid = CommandExecution::newUuid();
    ASSERT_TRUE(std::regex_match(uuid, v4)) << uuid;
    EXPECT_NE(uuid, first);
  }
}

}  // namespace
