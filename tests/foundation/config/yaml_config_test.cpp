/*
 * Tests load YAML files into YamlConfig, which flattens nested maps into dotted keys held in
 * separate scalars, lists and maps tables, and then read them back through typed getters. Loaded
 * and ScopedCwd make a temporary directory the working directory for one load. ScopedEnv sets or
 * unsets variables and puts them back for the device-info and getenv helpers. Getters end the
 * process on bad or missing values, so those cases run as death tests that match the FATAL log
 * line. The free readers readDuration, readPort and isHostPort are checked text by text against
 * tables.
 */
#include "foundation/config/yaml_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "foundation/version.h"
#include "platform/system_info.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using infrastructure::config::DurationRange;
using infrastructure::config::DurationStatus;
using infrastructure::config::getenvFirst;
using infrastructure::config::getenvString;
using infrastructure::config::readDuration;
using infrastructure::config::resolveDeviceInfo;
using infrastructure::config::resolveKeyFilePath;
using testsupport::errorOf;

// Missing parent directories are created first, so config/<name>.yml can be written into a fresh
// TempDir. The stream is a temporary, so it is flushed and closed before load reads the file.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A working directory with ./config/<name>.yml holding `yaml`, loaded into `config`.
struct Loaded {
  // dir is declared before config, so the directory exists before the constructor body writes into
  // it.
  testsupport::TempDir dir;
  YamlConfig config;
  explicit Loaded(const std::string& yaml, const std::string& name = "test") {
    writeText(dir.path() / "config" / (name + ".yml"), yaml);
    // cwd puts the old working directory back when the constructor ends, so only the load sees the
    // temporary directory; config.path stays the relative "./config/<name>.yml".
    testsupport::ScopedCwd cwd(dir.path());
    config.load(name);
  }
};

// Restores an environment variable when the test ends.
struct ScopedEnv {
  std::string name;
  std::string old;
  // had tells an unset variable from an empty one, so the destructor restores whichever state was
  // found.
  bool had;
  ScopedEnv(const std::string& n, const char* value) : name(n) {
    const char* o = std::getenv(n.c_str());
    had = o != nullptr;
    if (had) old = o;
    // A null value unsets the variable instead of setting it empty.
    if (value != nullptr) {
      setenv(n.c_str(), value, 1);
    } else {
      unsetenv(n.c_str());
    }
  }
  ~ScopedEnv() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// Every duration the reader can give.
constexpr DurationRange kAny{0, infrastructure::config::kLongestDuration};

// gtest matches death-test output with POSIX extended expressions: no \d.
const char* kFatal = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[FATAL\\] ";

// Covers flattening rules: a later dotted key replaces the nested one, quotes keep their spaces,
// doubled single quotes make one quote, numbers stay text, and '~' inside a list reads as "null".
TEST(YamlConfigLoad, FlattensMapsScalarsAndLists) {
  Loaded l(R"(
debug: yes
a:
  b:
    c: 1
a.b.c: 2
quoted: "  spaced text "
single: 'it''s'
number: 0x1F
masterNodes: [192.0.2.1:5683, ~, "x y"]
empty:
timeout: {coap: }
nested:
  list:
    - one
    - 2
)");
  // path is the candidate that was found, recorded exactly as searched.
  EXPECT_EQ(l.config.path, "./config/test.yml");
  EXPECT_EQ(l.config.getString("a.b.c"), "2");  // the later line wins
  EXPECT_EQ(l.config.getString("quoted"), "  spaced text ");
  EXPECT_EQ(l.config.getString("single"), "it's");
  EXPECT_EQ(l.config.getString("number"), "0x1F");  // texts as written
  EXPECT_EQ(l.config.getList("masterNodes"),
            (std::vector<std::string>{"192.0.2.1:5683", "null", "x y"}));
  EXPECT_EQ(l.config.getList("nested.list"), (std::vector<std::string>{"one", "2"}));
  EXPECT_TRUE(l.config.getBool("debug"));
  // A key with an empty value is not recorded at all, whether it stands at top level or inside a
  // map.
  EXPECT_FALSE(l.config.has("empty"));
  EXPECT_FALSE(l.config.has("timeout.coap"));
  // A map is present too, as a map: a reader that expects one value there must not take the
  // default.
  EXPECT_TRUE(l.config.has("a"));
  EXPECT_TRUE(l.config.has("a.b"));
  // maps holds every map key, including "timeout", whose only entry was empty.
  EXPECT_EQ(l.config.maps, (std::set<std::string>{"a", "a.b", "nested", "timeout"}));
  EXPECT_TRUE(l.config.has("masterNodes"));
  EXPECT_TRUE(l.config.has("a.b.c"));
  // Lists live in their own table: has() is true for masterNodes even though scalars has no entry
  // for it.
  EXPECT_EQ(l.config.scalars.count("masterNodes"), 0u);
}

// A later value of a key replaces an earlier one whatever their shapes, so a key has one shape.
TEST(YamlConfigLoad, ALaterValueReplacesAnEarlierOneOfAnotherShape) {
  // Traced per key: "r.s" is first a value, then a map holding t. "u.v" is first inside a map,
  // then a list. "w.x" is a list, then the value 4, and the later "w.x.y" line does not turn "w.x"
  // into a map.
  Loaded l("r.s: 1\nr: {s: {t: 2}}\nu: {v: 1}\nu.v: [3]\nw.x: [1]\nw: {x: 4}\nw.x.y: 5\n");
  EXPECT_EQ(l.config.scalars.count("r.s"), 0u);
  EXPECT_EQ(l.config.maps.count("r.s"), 1u);
  EXPECT_EQ(l.config.getString("r.s.t"), "2");
  EXPECT_EQ(l.config.getList("u.v"), std::vector<std::string>{"3"});
  EXPECT_EQ(l.config.scalars.count("u.v"), 0u);
  EXPECT_EQ(l.config.getString("w.x"), "4");
  EXPECT_EQ(l.config.lists.count("w.x"), 0u);
  EXPECT_EQ(l.config.maps.count("w.x"), 0u);
}

TEST(YamlConfigLoad, EmptyListIsPresent) {
  Loaded l("masterNodes: []\n");
  EXPECT_TRUE(l.config.has("masterNodes"));
  EXPECT_TRUE(l.config.getList("masterNodes").empty());
}

// The file has 200 levels of block mapping, indented two spaces per level, with the leaf one level
// deeper. The dotted key joins all 200 names, and this depth stays under the 256 limit met in the
// loop case.
TEST(YamlConfigLoad, DeeplyNestedDocumentFlattens) {
  std::string yaml, key;
  const int depth = 200;
  for (int i = 0; i < depth; ++i) {
    yaml += std::string(static_cast<size_t>(i) * 2, ' ') + "k" + std::to_string(i) + ":\n";
    key += (i == 0 ? "" : ".") + std::string("k") + std::to_string(i);
  }
  yaml += std::string(depth * 2, ' ') + "leaf: v\n";
  Loaded l(yaml);
  EXPECT_EQ(l.config.getString(key + ".leaf"), "v");
}

TEST(YamlConfigLoad, ParseErrorsNameTheFile) {
  testsupport::TempDir dir;
  writeText(dir.path() / "config" / "bad.yml", "a: [1, 2\n");
  writeText(dir.path() / "config" / "maplist.yml", "keep: 1\nzz: [a, {b: 1}]\n");
  testsupport::ScopedCwd cwd(dir.path());
  YamlConfig config;
  // Set directly in scalars before any load, so the test can tell which failed loads keep the old
  // tables.
  config.scalars["old"] = "kept";
  const auto text = errorOf([&] { config.load("bad"); });
  // The message must start with the fixed prefix and the path of the file that was found.
  EXPECT_EQ(text.rfind("YamlConfig: YAML parse error in ./config/bad.yml: ", 0), 0u) << text;
  EXPECT_EQ(config.getString("old"), "kept");  // tables untouched on a syntax error
  // A syntax error leaves path unset, so the failed file is not recorded.
  EXPECT_EQ(config.path, "");

  // A list element that is a map cannot be a text: the load fails, keeping what came before.
  // Nesting deep enough to exhaust a recursive parser is refused, not a crash.
  writeText(dir.path() / "config" / "deep.yml", "a: " + std::string(100000, '['));
  // A hundred thousand open brackets must give the same parse error instead of exhausting the
  // stack.
  const auto deep = errorOf([&] { config.load("deep"); });
  EXPECT_EQ(deep.rfind("YamlConfig: YAML parse error in ./config/deep.yml: ", 0), 0u) << deep;

  const auto text2 = errorOf([&] { config.load("maplist"); });
  EXPECT_EQ(text2.rfind("YamlConfig: YAML parse error in ./config/maplist.yml: ", 0), 0u) << text2;
  // This failure comes after the syntax was read, so the old tables are already replaced: "old" is
  // gone, "keep" from before the bad entry stays, and "zz" is absent.
  EXPECT_FALSE(config.has("old"));
  EXPECT_EQ(config.getString("keep"), "1");
  EXPECT_FALSE(config.has("zz"));
}

TEST(YamlConfigLoad, AliasesAreFlattenedButLoopsAndBombsFail) {
  // The alias copies the anchored map under "other", list included.
  Loaded shared("base: &b {x: 1, y: [a]}\nother: *b\n");
  EXPECT_EQ(shared.config.getString("other.x"), "1");
  EXPECT_EQ(shared.config.getList("other.y"), std::vector<std::string>{"a"});

  testsupport::TempDir dir;
  // The anchor refers to itself, so expanding it never ends; the depth limit refuses it.
  writeText(dir.path() / "config" / "loop.yml", "a: &x {b: *x}\n");
  // Each level l1..l11 maps four keys to the level before, so full expansion would make 4^11 =
  // 4194304 copies of l0; the node cap refuses it first.
  std::string bomb = "l0: &l0 {v: 1}\n";
  for (int i = 1; i < 12; ++i) {
    const auto n = std::to_string(i), p = "*l" + std::to_string(i - 1);
    bomb += "l" + n + ": &l" + n + " {a: " + p + ", b: " + p + ", c: " + p + ", d: " + p + "}\n";
  }
  writeText(dir.path() / "config" / "bomb.yml", bomb);
  testsupport::ScopedCwd cwd(dir.path());
  const std::pair<const char*, const char*> cases[] = {
      {"loop", "nested more than 256 deep"},
      {"bomb", "more than 20000 nodes"},
  };
  for (const auto& c : cases) {
    // Plain names: clang 14 cannot capture structured bindings in a lambda.
    const char* const name = c.first;
    const char* const why = c.second;
    YamlConfig config;
    const auto text = errorOf([&] { config.load(name); });
    const std::string head =
        std::string("YamlConfig: YAML parse error in ./config/") + name + ".yml: ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    // Each case must name its own limit in the message.
    EXPECT_NE(text.find(why), std::string::npos) << text;
  }
}

TEST(YamlConfigLoad, NoFileFound) {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  YamlConfig config;
  // Without a file the message names only the requested name, not a path.
  EXPECT_EQ(errorOf([&] { config.load("corvane-no-such-env"); }),
            "YamlConfig: no config file found for 'corvane-no-such-env'");
}

TEST(YamlConfigLoad, LogsThePathItLoads) {
  testsupport::TempDir dir;
  writeText(dir.path() / "config" / "logged.yml", "x: 1\n");
  testsupport::ScopedCwd cwd(dir.path());
  YamlConfig config;
  ::testing::internal::CaptureStderr();
  config.load("logged");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INFO ] YamlConfig: loading ./config/logged.yml\n"), std::string::npos)
      << err;
}

TEST(YamlConfigLoad, SkipsADirectoryOnTheSearchPath) {
  // The later candidates are system folders; use them only where this test may write there.
  const std::string name = "corvane-test-" + std::to_string(getpid());
  const fs::path etcFile = fs::path("/etc/corvane") / (name + ".yml");
  std::error_code ec;
  const bool created = fs::create_directories(etcFile.parent_path(), ec);
  // Skips unless the test may write into /etc/corvane.
  if (access(etcFile.parent_path().c_str(), W_OK) != 0) GTEST_SKIP() << "/etc/corvane not writable";
  writeText(etcFile, "from: etc\n");
  testsupport::TempDir dir;
  // A directory stands where the first candidate file would be, so load must pass over it and take
  // the /etc file.
  fs::create_directories(dir.path() / "config" / (name + ".yml"));  // a directory, not a file
  {
    testsupport::ScopedCwd cwd(dir.path());
    YamlConfig config;
    config.load(name);
    EXPECT_EQ(config.path, etcFile.string());
    EXPECT_EQ(config.getString("from"), "etc");
  }
  // Errors go to ec, and the directory is removed only if this test created it.
  fs::remove(etcFile, ec);
  if (created) fs::remove(etcFile.parent_path(), ec);
}

TEST(YamlConfigLoad, TheShippedDefaultConfigurationLoadsEveryKey) {
  // Loads the configuration shipped in the source tree, read from the working directory like any
  // other.
  testsupport::ScopedCwd cwd(CORVANE_SOURCE_DIR);
  YamlConfig config;
  config.load("corvane");
  EXPECT_EQ(config.path, "./config/corvane.yml");
  EXPECT_FALSE(config.getBool("debug"));
  for (const char* key : {"localFiles.keys", "localFiles.contract", "localFiles.setup"}) {
    const auto value = config.getString(key);
    EXPECT_FALSE(value.empty()) << key;
    // File paths must be relative, so they resolve against the working directory.
    EXPECT_NE(value[0], '/') << key << " should be relative";
  }
  for (const char* key :
       {"ton.elector", "ton.vendor", "ton.deviceAPI", "events.socketPath", "events.collectorsDir"})
    EXPECT_TRUE(config.has(key)) << key;
  EXPECT_EQ(config.getString("events.socketPath"), "./corvane.sock");
  EXPECT_EQ(config.getString("events.collectorsDir"), "./collectors");
  // Called only so that a missing or misshapen masterNodes ends the process and fails the test.
  config.getList("masterNodes");
  // The widest range is used, so only the parsed number is checked.
  EXPECT_EQ(config.getDuration("timeout.coap", kAny), 30);
  EXPECT_EQ(config.getDuration("timeout.alive", kAny), 30);
  EXPECT_EQ(config.getDuration("events.pollInterval", kAny), 1);
  EXPECT_EQ(config.getDuration("stateproof.verify_floor", kAny), 1800);
  EXPECT_EQ(config.getDuration("stateproof.max_age", kAny), 1800);
  EXPECT_EQ(config.getDuration("stateproof.max_drift", kAny), 60);
}

TEST(YamlConfigGetters, Bool) {
  // Only these lower-case spellings pass; "True" and "on" end the process, as the fatal test
  // shows.
  Loaded l("t1: true\nt2: yes\nt3: 1\nf1: false\nf2: no\nf3: 0\n");
  for (const char* k : {"t1", "t2", "t3"}) EXPECT_TRUE(l.config.getBool(k)) << k;
  for (const char* k : {"f1", "f2", "f3"}) EXPECT_FALSE(l.config.getBool(k)) << k;
}

TEST(YamlConfigGetters, Int) {
  // getInt skips leading spaces, takes a sign and stops at the first non-digit, so "12abc" reads
  // as 12.
  Loaded l("a: 42\nb: '  -7'\nc: 12abc\nd: +3\n");
  EXPECT_EQ(l.config.getInt("a"), 42);
  EXPECT_EQ(l.config.getInt("b"), -7);
  EXPECT_EQ(l.config.getInt("c"), 12);
  EXPECT_EQ(l.config.getInt("d"), 3);
}

// The duration reader, text by text: digit groups with their units and nothing else, within the
// range the reader is given. No text makes it throw or overflow.
TEST(DurationReader, ReadsOnlyDigitGroupsWithUnitsWithinTheRange) {
  // One second to one day inclusive.
  constexpr DurationRange kDay{1, 86400};
  using S = DurationStatus;
  // Leading zeros must not count toward overflow: a hundred thousand zeros and then 5 still reads
  // as 5.
  const std::string manyDigits = std::string(200000, '9') + "s";
  const std::string zerosThenFive = std::string(100000, '0') + "5s";
  std::string manyGroups;
  // Each group is 2147483647 × 3600 = 7730941129200 seconds, and 1300000 groups total about
  // 1.0e19, past the largest int64. The sum must be refused before it wraps.
  for (int i = 0; i < 1300000; ++i) manyGroups += "2147483647h";
  const struct {
    std::string text;
    DurationRange range;
    S status;
    int64_t seconds;
  } cases[] = {
      // well formed
      {"30s", kDay, S::Ok, 30},
      {"5m", kDay, S::Ok, 300},
      {"2h", kDay, S::Ok, 7200},
      {"1h30m", kDay, S::Ok, 5400},
      {"2h 30m", kDay, S::Ok, 9000},
      {"2h\t 30m 5s", kDay, S::Ok, 9005},
      {"1h1m1s", kDay, S::Ok, 3661},
      {"007s", kDay, S::Ok, 7},
      {"90m", kDay, S::Ok, 5400},
      {"1s1s", kDay, S::Ok, 2},
      {zerosThenFive, kDay, S::Ok, 5},
      {"0s", kAny, S::Ok, 0},
      // the range's ends, and one past each
      {"1s", kDay, S::Ok, 1},
      {"24h", kDay, S::Ok, 86400},
      {"23h59m60s", kDay, S::Ok, 86400},
      {"0s", kDay, S::OutOfRange, 0},
      {"0h0m", kDay, S::OutOfRange, 0},
      {"86401s", kDay, S::OutOfRange, 0},
      {"24h1s", kDay, S::OutOfRange, 0},
      {"1441m", kDay, S::OutOfRange, 0},
      {"100000000s", kAny, S::Ok, 100000000},
      {"876600h", kAny, S::Ok, infrastructure::config::kLongestDuration},
      {"876600h1s", kAny, S::OutOfRange, 0},
      // numbers and sums far beyond any range: refused, never wrapped
      {"2147483647h", kDay, S::OutOfRange, 0},
      {"99999999999s", kDay, S::OutOfRange, 0},
      {"4000000000s", kAny, S::OutOfRange, 0},
      {"99999999999999999999999m", kAny, S::OutOfRange, 0},
      {manyDigits, kAny, S::OutOfRange, 0},
      {manyGroups, kAny, S::OutOfRange, 0},
      // malformed: units the reader does not know, signs, decimals, text around or between
      {"30ms", kDay, S::Malformed, 0},
      {"30 sec", kDay, S::Malformed, 0},
      {"30sec", kDay, S::Malformed, 0},
      {"1d", kDay, S::Malformed, 0},
      {"10S", kDay, S::Malformed, 0},
      {"-5m", kDay, S::Malformed, 0},
      {"+5m", kDay, S::Malformed, 0},
      {"1.5m", kDay, S::Malformed, 0},
      {"1,5m", kDay, S::Malformed, 0},
      {"5x2s", kDay, S::Malformed, 0},
      {"1h,1m", kDay, S::Malformed, 0},
      {"90", kDay, S::Malformed, 0},
      {"1h30", kDay, S::Malformed, 0},
      {"5 s", kDay, S::Malformed, 0},
      {" 30s", kDay, S::Malformed, 0},
      {"30s ", kDay, S::Malformed, 0},
      {"30s!", kDay, S::Malformed, 0},
      {"0x1Fs", kDay, S::Malformed, 0},
      {"s", kDay, S::Malformed, 0},
      {"h5", kDay, S::Malformed, 0},
      {"abc", kDay, S::Malformed, 0},
      {"", kDay, S::Malformed, 0},
      {" ", kDay, S::Malformed, 0},
      {"\xd9\xa1s", kDay, S::Malformed, 0},  // ARABIC-INDIC DIGIT ONE
      {std::string(200000, '1'), kAny, S::Malformed, 0},
      {std::string("5\0s", 3), kDay, S::Malformed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
    // Starts at a status and seconds no Ok row expects, so a throw cannot pass as a match.
    infrastructure::config::DurationReading reading{S::Malformed, -1};
    EXPECT_NO_THROW(reading = readDuration(c.text, c.range));
    EXPECT_EQ(reading.status, c.status);
    EXPECT_EQ(reading.seconds, c.seconds);
  }
}

// Durations are read from the stored scalar text, so a spaced form and a quoted form both work.
TEST(YamlConfigGetters, DurationsAsWrittenInTheFile) {
  Loaded l(R"(
plain: 1h30m
spaced: 2h 30m
quoted: "45s"
zero: 0s
)");
  EXPECT_EQ(l.config.getDuration("plain", kAny), 5400);
  EXPECT_EQ(l.config.getDuration("spaced", kAny), 9000);
  EXPECT_EQ(l.config.getDuration("quoted", kAny), 45);
  EXPECT_EQ(l.config.getDuration("zero", kAny), 0);
}

TEST(YamlConfigGetters, ValueTextQuotesScalarsAndLists) {
  Loaded l("a: 30 sec\nb: [1, x]\nc: ''\n");
  // Scalars come back as written, lists in brackets, and an empty or missing key as "".
  EXPECT_EQ(l.config.valueText("a"), "30 sec");
  EXPECT_EQ(l.config.valueText("b"), "[1, x]");
  EXPECT_EQ(l.config.valueText("c"), "");
  EXPECT_EQ(l.config.valueText("missing"), "");

  // A map: its flattened entries, the single values first, then the lists.
  Loaded m("m: {x: 1, y: [2, 3], z: {w: 4}}\ne: {}\nlong: {k: " + std::string(300, 'v') + "}\n");
  // Single values come first, so the nested z.w comes before the list y.
  EXPECT_EQ(m.config.valueText("m"), "{x: 1, z.w: 4, y: [2, 3]}");
  EXPECT_EQ(m.config.valueText("m.z"), "{w: 4}");
  EXPECT_EQ(m.config.valueText("e"), "{}");
  // Held to a length a log line carries.
  EXPECT_EQ(m.config.valueText("long"), "{k: " + std::string(196, 'v') + "...}");
}

TEST(PortReader, TakesOnlyDecimalPortsFrom1To65535) {
  using infrastructure::config::isHostPort;
  using infrastructure::config::readPort;
  // Leading zeros are allowed, so "05683" reads as 5683.
  EXPECT_EQ(readPort("1"), 1);
  EXPECT_EQ(readPort("5684"), 5684);
  EXPECT_EQ(readPort("65535"), 65535);
  EXPECT_EQ(readPort("05683"), 5683);
  // The resolver would wrap the first three (99999 is 34463, 65536 is 0: a random port).
  for (const char* bad : {"65536", "99999", "4294972980", "0", "00000", "", "-1", "+80", " 80",
                          "80 ", "0x50", "coap", "5683a", "123456"}) {
    EXPECT_FALSE(readPort(bad).has_value()) << bad;
  }
  // The port follows the last colon, so "a:b:5683" passes; bracketed IPv6 needs a port after the
  // bracket.
  for (const char* good :
       {"127.0.0.1:5683", "[::1]:5683", "[2001:db8::1]:65535", "node.example:1", "a:b:5683"}) {
    EXPECT_TRUE(isHostPort(good)) << good;
  }
  for (const char* bad : {"foo", "127.0.0.1", "127.0.0.1:", ":5683", "[]:5683", "127.0.0.1:99999",
                          "127.0.0.1:65536", "127.0.0.1:0", "host:http", "", "[::1]"}) {
    EXPECT_FALSE(isHostPort(bad)) << bad;
  }
}

// Every way a getter ends the process: FATAL line with the exact text, exit code 1.
TEST(YamlConfigFatal, MissingAndMalformedValuesExit1) {
  Loaded l(R"(
debug: True
on: on
notint: abc
bigint: 99999999999
dur1: 90
dur2: 10S
dur3: 1d
dur4: 30ms
dur5: ''
dur6: [1]
dur7: 2147483647h
dur8: 99999999999s
dur9: 0s
masterNodes: [a]
timeout: {coap: }
shape: {a: b}
emptymap: {}
)");
  using Getter = void (*)(const YamlConfig&);
  // Messages are POSIX extended expressions, so brackets, braces and parentheses are escaped.
  const std::pair<Getter, const char*> cases[] = {
      {[](const YamlConfig& c) { c.getString("nope"); }, "YamlConfig: key not set: nope"},
      // A value of the wrong shape is named as such, never taken as missing.
      {[](const YamlConfig& c) { c.getString("masterNodes"); },
       "YamlConfig: a list where one value is expected for key: masterNodes = \\[a\\]"},
      {[](const YamlConfig& c) { c.getString("shape"); },
       "YamlConfig: a map where one value is expected for key: shape = \\{a: b\\}"},
      {[](const YamlConfig& c) { c.getBool("emptymap"); },
       "YamlConfig: a map where one value is expected for key: emptymap = \\{\\}"},
      {[](const YamlConfig& c) { c.getDuration("shape", kAny); },
       "YamlConfig: a map where one value is expected for key: shape = \\{a: b\\}"},
      {[](const YamlConfig& c) { c.getInt("masterNodes"); },
       "YamlConfig: a list where one value is expected for key: masterNodes = \\[a\\]"},
      {[](const YamlConfig& c) { c.getList("shape"); },
       "YamlConfig: a map where a list is expected for key: shape = \\{a: b\\}"},
      {[](const YamlConfig& c) { c.getList("debug"); },
       "YamlConfig: one value where a list is expected for key: debug = True"},
      {[](const YamlConfig& c) { c.getList("nolist"); }, "YamlConfig: list key not set: nolist"},
      {[](const YamlConfig& c) { c.getDuration("timeout.coap", kAny); },
       "YamlConfig: key not set: timeout.coap"},
      {[](const YamlConfig& c) { c.getBool("debug"); },
       "YamlConfig: value is not bool for key: debug = True"},
      {[](const YamlConfig& c) { c.getBool("on"); },
       "YamlConfig: value is not bool for key: on = on"},
      {[](const YamlConfig& c) { c.getBool("missing"); }, "YamlConfig: key not set: missing"},
      {[](const YamlConfig& c) { c.getInt("notint"); },
       "YamlConfig: value is not int for key: notint = abc"},
      {[](const YamlConfig& c) { c.getInt("bigint"); },
       "YamlConfig: value is not int for key: bigint = 99999999999"},
      {[](const YamlConfig& c) { c.getDuration("dur1", kAny); },
       "YamlConfig: invalid duration for key: dur1 = 90"},
      {[](const YamlConfig& c) { c.getDuration("dur2", kAny); },
       "YamlConfig: invalid duration for key: dur2 = 10S"},
      {[](const YamlConfig& c) { c.getDuration("dur3", kAny); },
       "YamlConfig: invalid duration for key: dur3 = 1d"},
      {[](const YamlConfig& c) { c.getDuration("dur4", kAny); },
       "YamlConfig: invalid duration for key: dur4 = 30ms"},
      {[](const YamlConfig& c) { c.getDuration("dur5", kAny); },
       "YamlConfig: invalid duration for key: dur5 = "},
      {[](const YamlConfig& c) { c.getDuration("dur6", kAny); },
       "YamlConfig: a list where one value is expected for key: dur6 = \\[1\\]"},
      {[](const YamlConfig& c) {
         // The range given is printed in the message as "from 1 s to 86400 s".
         c.getDuration("dur7", {1, 86400});
       },
       "YamlConfig: duration out of range for key: dur7 = 2147483647h \\(from 1 s to 86400 s\\)"},
      {[](const YamlConfig& c) { c.getDuration("dur8", kAny); },
       "YamlConfig: duration out of range for key: dur8 = 99999999999s \\(from 0 s to 3155760000 "
       "s\\)"},
      {[](const YamlConfig& c) {
         c.getDuration("dur9", {1, 60});
       },
       "YamlConfig: duration out of range for key: dur9 = 0s \\(from 1 s to 60 s\\)"},
  };
  for (const auto& [getter, message] : cases) {
    // Each getter runs in a child process that must exit with code 1 and write the timestamped
    // FATAL line, the message and a newline to stderr.
    EXPECT_EXIT(getter(l.config), ::testing::ExitedWithCode(1),
                std::string(kFatal) + message + "\n")
        << message;
  }
}

TEST(Environment, GetenvHelpers) {
  ScopedEnv a("CORVANE_TEST_A", "first");
  ScopedEnv b("CORVANE_TEST_B", "second");
  ScopedEnv e("CORVANE_TEST_EMPTY", "");
  ScopedEnv u("CORVANE_TEST_UNSET", nullptr);
  EXPECT_EQ(getenvString("CORVANE_TEST_A"), "first");
  EXPECT_EQ(getenvString("CORVANE_TEST_UNSET"), "");
  EXPECT_EQ(getenvFirst("CORVANE_TEST_A", "CORVANE_TEST_B"), "first");
  // getenvFirst skips a variable that is empty as well as one that is unset, and gives "" when
  // neither has a value.
  EXPECT_EQ(getenvFirst("CORVANE_TEST_EMPTY", "CORVANE_TEST_B"), "second");
  EXPECT_EQ(getenvFirst("CORVANE_TEST_UNSET", "CORVANE_TEST_B"), "second");
  EXPECT_EQ(getenvFirst("CORVANE_TEST_UNSET", "CORVANE_TEST_EMPTY"), "");
}

TEST(Environment, ResolveDeviceInfo) {
  Loaded l("info: {type: from-config}\n");
  {
    // In each pair the KX_ variable is tried first; an empty one is skipped, so the second
    // variable of the pair decides dtype.
    ScopedEnv kx("KX_DTYPE", "");
    ScopedEnv cv("CORVANE_DTYPE", "router");
    ScopedEnv kv("KX_VERSION", "9.9");
    ScopedEnv cvv("CORVANE_VERSION", "8.8");
    const auto info = resolveDeviceInfo(l.config);
    EXPECT_EQ(info.dtype, "router");
    EXPECT_EQ(info.version, "9.9");
  }
  {
    ScopedEnv kx("KX_DTYPE", "kx");
    ScopedEnv cv("CORVANE_DTYPE", "router");
    ScopedEnv kv("KX_VERSION", nullptr);
    ScopedEnv cvv("CORVANE_VERSION", "8.8");
    const auto info = resolveDeviceInfo(l.config);
    EXPECT_EQ(info.dtype, "kx");
    EXPECT_EQ(info.version, "8.8");
  }
  {
    // Without variables the built-in platform name wins over info.type.
    ScopedEnv kx("KX_DTYPE", nullptr);
    ScopedEnv cv("CORVANE_DTYPE", nullptr);
    ScopedEnv kv("KX_VERSION", "");
    ScopedEnv cvv("CORVANE_VERSION", nullptr);
    const auto info = resolveDeviceInfo(l.config);
    EXPECT_EQ(info.dtype, platform::platformName());
    // With no variables set, dtype is the built-in platform name, not info.type from the file.
    EXPECT_EQ(info.version, builtinVersion());
  }
}

TEST(Paths, KeyFilePath) {
  // A relative path gets a "./" prefix, and an absolute one is kept as it is.
  EXPECT_EQ(resolveKeyFilePath("keys.json"), "./keys.json");
  EXPECT_EQ(resolveKeyFilePath("state/keys.json"), "./state/keys.json");
  EXPECT_EQ(resolveKeyFilePath("/var/lib/corvane/keys.json"), "/var/lib/corvane/keys.json");
}

}  // namespace
