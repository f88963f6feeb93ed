// `corvane emit` against a listening socket opened by the test, and the line it writes.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "agent/loops/local_event_client.h"
#include "cli_fixture.h"
#include "platform/local_socket.h"

namespace {

using clitest::CliDir;
using clitest::usageText;
using std::chrono::milliseconds;

// Serves one connection on a thread while the binary runs; the line it read, or nullopt.
std::future<std::optional<std::string>> serveOne(platform::LocalStreamServer& server) {
  // std::async with launch::async starts the receive on its own thread at once, so the server is
  // already accepting when dir.run starts the binary. The lambda holds the server by reference, so
  // the server must outlive the future's get().
  return std::async(std::launch::async, [&server] {
    return server.receiveLine(milliseconds(15000), 65537, milliseconds(5000));
  });
}

TEST(Emit, SendsOneLineToTheConfiguredSocket) {
  CliDir dir;
  // The socket path is relative, so it resolves against the working directory that dir.run sets.
  // That is why the test makes run/ inside the folder and listens on dir.file("run/events.sock").
  dir.writeConfig(clitest::configText("events:\n  socketPath: ./run/events.sock\n"));
  std::filesystem::create_directory(dir.path() / "run");
  platform::LocalStreamServer server(dir.file("run/events.sock"));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Expected lines are compact, with keys sorted: {"open": true, "by": "ann"} comes out as
  // {"by":"ann","open":true}. Options may come before the command word, as in the third case,
  // where emit is last.
  const Case cases[] = {
      {{"emit", "--name", "door", "--data", R"({"open": true, "by": "ann"})"},
       R"({"data":{"by":"ann","open":true},"name":"door"})"},
      {{"emit", "--name", "boot"}, R"({"data":{},"name":"boot"})"},  // no --data: {}
      {{"--data", R"({"a":[1,2]})", "--name", "x y", "emit"},
       R"({"data":{"a":[1,2]},"name":"x y"})"},
      {{"emit", "--name", "t\u00e9l\u00e9", "--data", R"({"s":"line\nbreak"})"},
       "{\"data\":{\"s\":\"line\\nbreak\"},\"name\":\"t\u00e9l\u00e9\"}"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh serveOne, started before the run, because each emit makes one
    // connection.
    auto received = serveOne(server);
    const auto r = dir.run(c.args);
    EXPECT_EQ(r.exitCode, 0) << c.line << "\n" << r.err;
    // The shown name is the argument after "--name"; in the third case it is "x y", giving "Event
    // 'x y' sent.". Every case must carry --name with a value after it.
    const auto name =
        c.args[std::find(c.args.begin(), c.args.end(), "--name") - c.args.begin() + 1];
    EXPECT_EQ(r.out, "Event '" + name + "' sent.\n");
    EXPECT_EQ(received.get(), std::optional<std::string>(c.line));
  }
}

TEST(Emit, WithoutConfigurationUsesTheDefaultSocketPath) {
  // These are three setups: no configuration file, one that does not parse as YAML, and one with
  // an events section but no socketPath. Each must fall back to corvane.sock in the working
  // directory.
  for (const char* config : {"", "ton: [unclosed\n", "events:\n  pollInterval: 1s\n"}) {
    CliDir dir;  // no events.socketPath, or no usable configuration at all
    if (*config != '\0') dir.writeConfig(config);
    platform::LocalStreamServer server(dir.file("corvane.sock"));
    auto received = serveOne(server);
    const auto r = dir.run({"emit", "--name", "ping"});
    EXPECT_EQ(r.exitCode, 0) << config << r.err;
    EXPECT_EQ(r.out, "Event 'ping' sent.\n");
    EXPECT_EQ(received.get(), std::optional<std::string>(R"({"data":{},"name":"ping"})"));
    // emit never builds the device's identity.
    EXPECT_FALSE(dir.exists("keys.json"));
    EXPECT_FALSE(dir.exists("corvane.keys.json"));
  }
}

TEST(Emit, EnvSelectsTheSocket) {
  CliDir dir;
  dir.writeConfig(clitest::configText("events:\n  socketPath: default.sock\n"));
  // Both config/corvane.yml and config/lab.yml exist, but only lab.sock has a listener. A send to
  // default.sock would find nobody, and received.get() would return nullopt.
  dir.writeConfig(clitest::configText("events:\n  socketPath: lab.sock\n"), "lab");
  platform::LocalStreamServer server(dir.file("lab.sock"));
  auto received = serveOne(server);
  const auto r = dir.run({"emit", "--env", "lab", "--name", "n"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(received.get(), std::optional<std::string>(R"({"data":{},"name":"n"})"));
}

TEST(Emit, BadArgumentsEndWithOneBeforeAnythingIsSent) {
  CliDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact, or the beginning when it ends with "..."
  };
  // An empty --name counts as missing and is followed by the usage; --data errors are not.
  // Scalars, arrays and null parse but are not objects. Parse failures are matched only up to the
  // parser's message prefix.
  const Case cases[] = {
      {{"emit"}, "emit: --name is required\n" + usageText()},
      {{"emit", "--name", ""}, "emit: --name is required\n" + usageText()},
      {{"emit", "--name", "n", "--data", "5"}, "emit: --data must be a JSON object\n"},
      {{"emit", "--name", "n", "--data", "[]"}, "emit: --data must be a JSON object\n"},
      {{"emit", "--name", "n", "--data", "null"}, "emit: --data must be a JSON object\n"},
      {{"emit", "--name", "n", "--data", "{nope"},
       "emit: --data is not valid JSON: [json.exception.parse_error.101] ..."},
      {{"emit", "--name", "n", "--data", "{} // comment"},
       "emit: --data is not valid JSON: [json.exception.parse_error.101] ..."},
      {{"emit", "--name", "n", "--data", ""},
       "emit: --data is not valid JSON: [json.exception.parse_error.101] ..."},
  };
  for (const auto& c : cases) {
    const auto r = dir.run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.out, "");
    // For a case ending in "...", only the text before the dots must begin the error, but the
    // output must still end with a line feed.
    if (c.err.ends_with("...")) {
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(Emit, NoServiceListeningFailsAfterWaiting) {
  CliDir dir;
  const auto start = std::chrono::steady_clock::now();
  const auto r = dir.run({"emit", "--name", "n"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "emit: sendEvent: pipe not available\n");
  // This is a lower bound only: with no listener, emit keeps trying for at least 4.9 s before it
  // gives up with "pipe not available".
  EXPECT_GE(waited, milliseconds(4900));  // it waited for a service to come
}

TEST(Emit, SocketPathErrorsAreClear) {
  CliDir dir;
  // The leading "./" makes the path two characters longer than the platform's limit.
  const std::string tooLong = "./" + std::string(platform::maxLocalSocketPathLength(), 'p');
  dir.writeConfig(clitest::configText("events:\n  socketPath: " + tooLong + "\n"));
  auto r = dir.run({"emit", "--name", "n"});
  EXPECT_EQ(r.exitCode, 1);
  // The message starts on a fresh line, after the configuration's loading line.
  EXPECT_NE(r.err.find("\nemit: sendEvent: socket path too long ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(tooLong), std::string::npos) << r.err;

  // A path that runs through a plain file cannot be connected to: no point waiting.
  dir.write("plain", "x");
  // "plain" is a regular file, so plain/events.sock can never be connected to. Emit reports
  // "cannot open pipe" at once, unlike the no-listener case; the 3 s bound at the end checks this.
  dir.writeConfig(clitest::configText("events:\n  socketPath: plain/events.sock\n"));
  const auto start = std::chrono::steady_clock::now();
  r = dir.run({"emit", "--name", "n"});
  EXPECT_EQ(r.exitCode, 1);
  // The configuration's loading line comes first.
  EXPECT_TRUE(
      r.err.ends_with("[INFO ] YamlConfig: loading ./config/corvane.yml\n"
                      "emit: sendEvent: cannot open pipe\n"))
      << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
}

TEST(LocalEventClient, LineIsCompactSortedJsonWithDataAsParsed) {
  struct Case {
    std::string name, data, line;
  };
  // Called directly, localEventLine carries any data that parses, whatever its type, and turns
  // text that does not parse into {}, including JSON followed by a comment. Names are
  // JSON-escaped. The emit command refuses such data earlier.
  const Case cases[] = {
      {"door", R"({"z":1,"a":{"y":2,"b":3}})",
       R"({"data":{"a":{"b":3,"y":2},"z":1},"name":"door"})"},
      {"n", "5", R"({"data":5,"name":"n"})"},  // any JSON value is carried as it is
      {"n", R"("text")", R"({"data":"text","name":"n"})"},
      {"n", "not json", R"({"data":{},"name":"n"})"},  // text that is not JSON becomes {}
      {"n", "{} /* c */", R"({"data":{},"name":"n"})"},
      {"", "{}", R"({"data":{},"name":""})"},
      {"q\"uote", "{}", R"({"data":{},"name":"q\"uote"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(localEventLine(c.name, c.data), c.line + "\n") << c.data;
}

TEST(LocalEventClient, NameThatIsNotUtf8IsRefusedBeforeConnecting) {
  testsupport::TempDir dir;
  platform::LocalStreamServer server(dir.file("s.sock"));
  // sendEvent must throw a runtime_error whose message starts "sendEvent: "; reaching FAIL means
  // it returned normally.
  try {
    // The byte 0xff never appears in valid UTF-8.
    sendEvent(server.path(), std::string("bad\xff"), "{}");
    FAIL() << "sent";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("sendEvent: ", 0), 0u) << e.what();
  }
  // Nobody connected.
  EXPECT_EQ(server.receiveLine(milliseconds(100), 100, milliseconds(100)), std::nullopt);
}

}  // namespace
