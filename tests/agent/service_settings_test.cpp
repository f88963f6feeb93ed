// The service's settings as start-up reads them: every rule of agent/service_settings.h.
#include "agent/service_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/config/yaml_config.h"
#include "platform/local_socket.h"
#include "support/test_support.h"

namespace {

using application::readServiceSettings;
using application::readStateProofSettings;

// Everything the service needs, as the shipped configuration has it.
YamlConfig complete() {
  YamlConfig config;
  config.scalars = {{"timeout.coap", "30s"}, {"timeout.alive", "30s"}};
  config.lists["masterNodes"] = {};
  return config;
}

// Durations come back as whole seconds: "30s" gives 30. Left unset, the poll interval is 1 s, the
// paths are "./corvane.sock" and "./collectors", and the state-proof values are 1800, 1800 and 60
// s.
TEST(ServiceSettings, ReadsEveryValueAndDefaultsTheOptionalOnes) {
  YamlConfig config = complete();
  application::ServiceSettings s = readServiceSettings(config);
  EXPECT_EQ(s.coapTimeout, 30);
  EXPECT_EQ(s.alivePause, 30);
  EXPECT_EQ(s.pollInterval, 1);
  EXPECT_EQ(s.socketPath, "./corvane.sock");
  EXPECT_EQ(s.collectorsDir, "./collectors");
  EXPECT_EQ(s.stateProof.verifyFloor, 1800);
  EXPECT_EQ(s.stateProof.maxAge, 1800);
  EXPECT_EQ(s.stateProof.maxDrift, 60);

  // All scalars are replaced, but the empty masterNodes list from complete() stays. "24h" is 86400
  // s, "1m" is 60, "365h" is 1314000 and "2m" is 120. "0s" is taken for verify_floor, whose range
  // starts at 0, unlike the timeouts, which start at 1 s.
  config.scalars = {{"timeout.coap", "1s"},         {"timeout.alive", "24h"},
                    {"events.pollInterval", "1m"},  {"events.socketPath", "/run/c.sock"},
                    {"events.collectorsDir", "c"},  {"stateproof.verify_floor", "0s"},
                    {"stateproof.max_age", "365h"}, {"stateproof.max_drift", "2m"}};
  s = readServiceSettings(config);
  EXPECT_EQ(s.coapTimeout, 1);
  // 86400 s is the exact top of the alive range, so 24 hours passes and "25h" is fatal further
  // down.
  EXPECT_EQ(s.alivePause, 86400);
  EXPECT_EQ(s.pollInterval, 60);
  EXPECT_EQ(s.socketPath, "/run/c.sock");
  EXPECT_EQ(s.collectorsDir, "c");
  EXPECT_EQ(s.stateProof.verifyFloor, 0);
  EXPECT_EQ(s.stateProof.maxAge, 365 * 3600);
  EXPECT_EQ(s.stateProof.maxDrift, 120);
}

// The configurations shipped with the agent read whole, without a refusal.
TEST(ServiceSettings, TheShippedConfigurationsReadWithoutARefusal) {
  // The loads below run with the source folder as the working directory for the scope of this
  // object.
  testsupport::ScopedCwd cwd(CORVANE_SOURCE_DIR);
  for (const char* env : {"corvane", "devnode"}) {
    YamlConfig config;
    // stderr is captured across load and read because a refused state-proof duration only writes
    // an ERROR and falls back. Without the capture, a wrong shipped value would pass unseen.
    testing::internal::CaptureStderr();
    config.load(env);
    const application::ServiceSettings s = readServiceSettings(config);
    const std::string log = testing::internal::GetCapturedStderr();
    // The ERROR check alone cannot tell a default from a read value, so the value checks that
    // follow pin what the shipped files must give.
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << env << "\n" << log;
    EXPECT_EQ(s.alivePause, 30) << env;
    EXPECT_EQ(s.stateProof.verifyFloor, 1800) << env;
  }
}

// A setting the service needs and cannot read ends the process with its FATAL line, wherever it is
// read; start-up reads them all before any thread exists.
TEST(ServiceSettings, ASettingTheServiceNeedsThatCannotBeReadIsFatal) {
  // Each case breaks one key of complete(). The line is a regex fragment, so its parentheses are
  // escaped for EXPECT_EXIT.
  const struct {
    const char* key;
    const char* text;  // nullptr: the key is removed
    const char* line;
  } cases[] = {
      {"timeout.coap", nullptr, "key not set: timeout.coap"},
      {"timeout.coap", "2147483647h",
       "duration out of range for key: timeout.coap = 2147483647h \\(from 1 s to 86400 s\\)"},
      {"timeout.alive", nullptr, "key not set: timeout.alive"},
      {"timeout.alive", "30 sec", "invalid duration for key: timeout.alive = 30 sec"},
      {"timeout.alive", "25h",
       "duration out of range for key: timeout.alive = 25h \\(from 1 s to 86400 s\\)"},
      {"events.pollInterval", "abc", "invalid duration for key: events.pollInterval = abc"},
      {"events.pollInterval", "1.5m", "invalid duration for key: events.pollInterval = 1.5m"},
      {"masterNodes", nullptr, "list key not set: masterNodes"},
  };
  // A fresh config per case makes the named key the only fault. Removal erases from both scalars
  // and lists because masterNodes lives in lists.
  for (const auto& c : cases) {
    YamlConfig config = complete();
    if (c.text == nullptr) {
      config.scalars.erase(c.key);
      config.lists.erase(c.key);
    } else {
      config.scalars[c.key] = c.text;
    }
    // readServiceSettings runs in a death-test child that must exit with 1 and write the FATAL
    // line. "2147483647h" is well-formed, so it is reported as out of range, not as invalid: its
    // seconds pass the 86400 s top.
    EXPECT_EXIT(readServiceSettings(config), ::testing::ExitedWithCode(1),
                std::string("\\[FATAL\\] YamlConfig: ") + c.line + "\n")
        << c.key;
  }
}

// What would start the service and fail it later, or quietly do something else: a map or a list
// where one value belongs (the default would be taken), a node endpoint without a port or with
// one the resolver wraps, a socket path no socket address holds. Each ends the start, naming the
// key and what was found.
TEST(ServiceSettings, AValueOfTheWrongShapeOrBeyondItsUseIsFatal) {
  // "./" plus max-1 bytes is max+1 bytes, one past what the platform's socket address holds.
  // Dropping the leading '.' later gives exactly max bytes.
  const std::string tooLong = "./" + std::string(platform::maxLocalSocketPathLength() - 1, 's');
  const struct {
    const char* what;
    std::function<void(YamlConfig&)> set;
    std::string line;
  } cases[] = {
      {"socket path as a map",
       [](YamlConfig& c) {
         // A map is the key in maps plus its members as dotted scalars, "key.a". The message
         // writes it back as {a: b}.
         c.maps.insert("events.socketPath");
         c.scalars["events.socketPath.a"] = "b";
       },
       "YamlConfig: a map where one value is expected for key: events.socketPath = \\{a: b\\}"},
      {"socket path as a list", [](YamlConfig& c) { c.lists["events.socketPath"] = {"a"}; },
       "YamlConfig: a list where one value is expected for key: events.socketPath = \\[a\\]"},
      {"poll interval as a map",
       [](YamlConfig& c) {
         c.maps.insert("events.pollInterval");
         c.scalars["events.pollInterval.a"] = "b";
       },
       "YamlConfig: a map where one value is expected for key: events.pollInterval = \\{a: b\\}"},
      {"collectors as an empty map", [](YamlConfig& c) { c.maps.insert("events.collectorsDir"); },
       "YamlConfig: a map where one value is expected for key: events.collectorsDir = \\{\\}"},
      {"masterNodes as one value",
       [](YamlConfig& c) {
         // The list is erased and a scalar put under the same key, so the shape check sees one
         // value where a list belongs.
         c.lists.erase("masterNodes");
         c.scalars["masterNodes"] = "127.0.0.1:5683";
       },
       "YamlConfig: one value where a list is expected for key: masterNodes = 127.0.0.1:5683"},
      {"a host without a port", [](YamlConfig& c) { c.lists["masterNodes"] = {"foo"}; },
       "corvane: invalid node endpoint for key: masterNodes = foo \\(host:port, the port from 1 "
       "to 65535\\)"},
      {"an address without a port",
       [](YamlConfig& c) {
         // The first endpoint is valid, so this shows every entry is checked, not only the first.
         // The pattern stops at "\\(" and pins only the start of the message.
         c.lists["masterNodes"] = {"127.0.0.1:5683", "127.0.0.1"};
       },
       "corvane: invalid node endpoint for key: masterNodes = 127.0.0.1 \\("},
      {"a port past 65535", [](YamlConfig& c) { c.lists["masterNodes"] = {"127.0.0.1:99999"}; },
       "corvane: invalid node endpoint for key: masterNodes = 127.0.0.1:99999 \\("},
      {"port 0", [](YamlConfig& c) { c.lists["masterNodes"] = {"[::1]:0"}; },
       "corvane: invalid node endpoint for key: masterNodes = \\[::1\\]:0 \\("},
      {"an empty socket path", [](YamlConfig& c) { c.scalars["events.socketPath"] = ""; },
       "corvane: invalid socket path for key: events.socketPath =  \\(empty\\)"},
      // The system would take the path up to the NUL byte: another socket, another folder.
      {"a NUL byte in the socket path",
       [](YamlConfig& c) { c.scalars["events.socketPath"] = std::string("a\0b", 3); },
       "corvane: invalid socket path for key: events.socketPath = a\\\\x00b \\(a NUL byte\\)"},
      {"a NUL byte in the collectors' folder",
       [](YamlConfig& c) { c.scalars["events.collectorsDir"] = std::string("c\0", 2); },
       "corvane: invalid directory for key: events.collectorsDir = c\\\\x00 \\(a NUL byte\\)"},
      {"a socket path one byte too long",
       [&](YamlConfig& c) { c.scalars["events.socketPath"] = tooLong; },
       "corvane: invalid socket path for key: events.socketPath = \\./s+ \\(" +
           std::to_string(tooLong.size()) + " bytes, at most " +
           std::to_string(platform::maxLocalSocketPathLength()) + " here\\)"},
  };
  for (const auto& c : cases) {
    YamlConfig config = complete();
    c.set(config);
    // Shape faults carry the "YamlConfig:" prefix and value faults "corvane:". The pattern need
    // only be found in the child's stderr, so cut-off patterns match.
    EXPECT_EXIT(readServiceSettings(config), ::testing::ExitedWithCode(1), "\\[FATAL\\] " + c.line)
        << c.what;
  }

  // The longest path a socket address holds is taken.
  YamlConfig config = complete();
  // If the limit were 107, tooLong is 108 bytes and this "/sss…" path is 107, which is accepted:
  // the bound is inclusive.
  config.scalars["events.socketPath"] = tooLong.substr(1);
  EXPECT_EQ(readServiceSettings(config).socketPath, tooLong.substr(1));
  // The edge ports 1 and 65535, a bracketed IPv6 address and a host name are all accepted
  // together, and the read still succeeds.
  config.lists["masterNodes"] = {"127.0.0.1:1", "[2001:db8::1]:65535", "node.example:5683"};
  EXPECT_EQ(readServiceSettings(config).socketPath, tooLong.substr(1));
}

// A state-proof duration never ends the process: refused with an ERROR naming it, it keeps its
// default, and the other two are read as usual.
TEST(ServiceSettings, AStateProofDurationThatCannotBeReadKeepsItsDefault) {
  // text selects the shape: nullptr writes the list [1], "{map}" writes a map, and anything else a
  // scalar. error is a plain substring looked for with find, not a regex.
  const struct {
    const char* key;
    const char* text;  // nullptr: written as the list [1]; "{map}": as the map {a: b}
    const char* error;
  } cases[] = {
      {"stateproof.max_age", "abc",
       "[ERROR] corvane: invalid duration for key: stateproof.max_age = abc — using the default "
       "1800 s\n"},
      {"stateproof.verify_floor", "",
       "[ERROR] corvane: invalid duration for key: stateproof.verify_floor =  — using the default "
       "1800 s\n"},
      {"stateproof.verify_floor", nullptr,
       "[ERROR] corvane: invalid duration for key: stateproof.verify_floor = [1] — using the "
       "default 1800 s\n"},
      {"stateproof.max_age", "{map}",
       "[ERROR] corvane: invalid duration for key: stateproof.max_age = {a: b} — using the "
       "default 1800 s\n"},
      {"stateproof.max_drift", "-5m",
       "[ERROR] corvane: invalid duration for key: stateproof.max_drift = -5m — using the default "
       "60 s\n"},
      {"stateproof.max_age", "99999999999s",
       "[ERROR] corvane: duration out of range for key: stateproof.max_age = 99999999999s (from 0 "
       "s to 31536000 s) — using the default 1800 s\n"},
      {"stateproof.verify_floor", "31d",
       "[ERROR] corvane: invalid duration for key: stateproof.verify_floor = 31d — using the "
       "default 1800 s\n"},
      {"stateproof.verify_floor", "744h",
       "[ERROR] corvane: duration out of range for key: stateproof.verify_floor = 744h (from 0 s "
       "to 2592000 s) — using the default 1800 s\n"},
  };
  // The tops differ per key: verify_floor reaches 2592000 s and max_age 31536000 s. "744h" is
  // 2678400 s, past verify_floor's top. "31d" fails earlier as invalid because a day unit is not
  // read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The baseline reads as 600, 1200 and 30 s, so only the broken key should show its default
    // instead.
    YamlConfig config;
    config.scalars = {{"stateproof.verify_floor", "10m"},
                      {"stateproof.max_age", "20m"},
                      {"stateproof.max_drift", "30s"}};
    // The key is erased first so the old scalar does not stay beside the list or map written
    // below.
    config.scalars.erase(c.key);
    if (c.text == nullptr) {
      config.lists[c.key] = {"1"};
    } else if (std::string(c.text) == "{map}") {
      config.maps.insert(c.key);
      config.scalars[std::string(c.key) + ".a"] = "b";
    } else {
      config.scalars[c.key] = c.text;
    }
    testing::internal::CaptureStderr();
    // This calls readStateProofSettings on its own: no FATAL may appear, only the expected ERROR.
    const application::StateProofSettings s = readStateProofSettings(config);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    EXPECT_EQ(log.find("[FATAL]"), std::string::npos) << log;
    const std::string key = c.key;
    // Only the broken key falls back. For max_drift "-5m", maxDrift is 60 while verifyFloor stays
    // 600 and maxAge 1200.
    EXPECT_EQ(s.verifyFloor, key == "stateproof.verify_floor" ? 1800 : 600);
    EXPECT_EQ(s.maxAge, key == "stateproof.max_age" ? 1800 : 1200);
    EXPECT_EQ(s.maxDrift, key == "stateproof.max_drift" ? 60 : 30);
  }
}

}  // namespace
