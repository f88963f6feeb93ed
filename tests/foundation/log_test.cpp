#include "foundation/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures standard error around `fn` and returns what was written.
template <typename F>
std::string stderrOf(F&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

struct DebugSwitch {
  explicit DebugSwitch(bool on) : old(debugEnabled) { debugEnabled = on; }
  ~DebugSwitch() { debugEnabled = old; }
  bool old;
};

TEST(Log, LineFormat) {
  const auto out = stderrOf([] { logMessage(LogLevel::Info, "hello %s %d", "world", 42); });
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[INFO \] hello world 42\n)")))
      << out;
}

TEST(Log, LevelTexts) {
  EXPECT_STREQ(levelName(0), "DEBUG");
  EXPECT_STREQ(levelName(1), "INFO ");
  EXPECT_STREQ(levelName(2), "WARN ");
  EXPECT_STREQ(levelName(3), "ERROR");
  EXPECT_STREQ(levelName(4), "FATAL");
  EXPECT_STREQ(levelName(7), "?????");
  EXPECT_STREQ(levelName(-1), "?????");
  const auto out = stderrOf([] { logMessage(static_cast<LogLevel>(7), "x"); });
  EXPECT_NE(out.find(" [?????] x\n"), std::string::npos) << out;
}

TEST(Log, LongMessageIsCutAt2047Characters) {
  const std::string longText(3000, 'q');
  const auto out = stderrOf([&] { logMessage(LogLevel::Warn, "%s", longText.c_str()); });
  const auto start = out.find("] ") + 2;
  EXPECT_EQ(out.substr(start), std::string(2047, 'q') + "\n");
}

// One line in, one line out: whatever a message quotes (a node's reply, say) shows inside its
// own line. The full table of bytes is in tests/logline; here the writer is shown to use it.
TEST(Log, ControlCharactersAreNeutralised) {
  struct Case {
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {"masterNode=m err=x\n2026-01-01T00:00:00Z [INFO ] forged",
       "masterNode=m err=x\\x0a2026-01-01T00:00:00Z [INFO ] forged"},
      {"a\rb\tc", "a\\x0db\\x09c"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"del\x7f c1\xc2\x9b stray\x80", "del\\x7f c1\\xc2\\x9b stray\\x80"},
      // Text kept as it is: printable ASCII with its backslashes (what escapeForLog made of a
      // node's text is not escaped again) and well-formed UTF-8 such as a log text's dash.
      {"id=\\x0a path=\\\\ \xe2\x80\x94 caf\xc3\xa9",
       "id=\\x0a path=\\\\ \xe2\x80\x94 caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const auto out = stderrOf([&] { logMessage(LogLevel::Error, "%s", c.message); });
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n')) << out;
    EXPECT_TRUE(
        std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[ERROR\] .*\n)")))
        << out;
    EXPECT_EQ(out.substr(out.find("] ") + 2), std::string(c.shown) + "\n") << c.message;
  }
}

// A line a remote party can repeat at will: one a second per format, the next one counting what
// was left out; a left-out line's arguments are not even formatted.
TEST(Log, LimitedLinesOnePerFormatAndSecond) {
  static const char kFormat[] = "test: relay item %d from %s";
  const uint64_t before = logLimitedLeftOut(kFormat);
  std::string out = stderrOf([] {
    for (int i = 0; i < 50; ++i) logLimited(LogLevel::Info, kFormat, i, "node\nforged");
    logLimited(LogLevel::Warn, "test: another kind %d", 1);
  });
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_NE(out.find("[INFO ] test: relay item 0 from node\\x0aforged\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("[WARN ] test: another kind 1\n"), std::string::npos) << out;
  EXPECT_EQ(49u, logLimitedLeftOut(kFormat) - before);

  // Once the second is over, the next line says how many were left out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  out = stderrOf([] { logLimited(LogLevel::Info, kFormat, 99, "n"); });
  EXPECT_NE(out.find("[INFO ] test: relay item 99 from n (49 more left out)\n"), std::string::npos)
      << out;
}

TEST(Log, DebugLinesOnlyWhenEnabled) {
  {
    DebugSwitch off(false);
    // A suppressed line is never formatted: a format that would read a missing argument is safe.
    EXPECT_EQ(stderrOf([] {
                logDebug("quiet");
                logDebug("quiet %s", std::string("x"));
              }),
              "");
    // INFO and above do not depend on the switch, and logMessage writes DEBUG when asked.
    EXPECT_NE(stderrOf([] { logMessage(LogLevel::Info, "loud"); }).find("loud"), std::string::npos);
    EXPECT_NE(stderrOf([] { logMessage(LogLevel::Debug, "asked"); }).find("[DEBUG] asked"),
              std::string::npos);
  }
  DebugSwitch on(true);
  const auto out = stderrOf([] {
    logDebug("fixed text");
    logDebug("value=%s", std::string("v1"));
  });
  EXPECT_NE(out.find("[DEBUG] fixed text\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] value=v1\n"), std::string::npos) << out;
}

TEST(Log, ConcurrentLinesStayWhole) {
  const auto out = stderrOf([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i)
          logMessage(LogLevel::Info, "thread %d line %d %s", t, i, std::string(100, 'z').c_str());
      });
    for (auto& th : threads) th.join();
  });
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[INFO \] thread \d line \d+ z{100})");
  size_t count = 0, pos = 0;
  while (pos < out.size()) {
    const auto nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(out.substr(pos, nl - pos), line)) << out.substr(pos, nl - pos);
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, 1600u);
}

// The DEBUG lines a remote party decides the rate of: nothing while debug is off, then one line
// per text a second like logLimited.
TEST(Log, LimitedDebugLines) {
  {
    DebugSwitch off(false);
    EXPECT_EQ(stderrOf([] {
                logDebugLimited("test: quiet fixed");
                logDebugLimited("test: quiet %s", std::string("x"));
              }),
              "");
  }
  DebugSwitch on(true);
  const auto out = stderrOf([] {
    for (int i = 0; i < 20; ++i) {
      logDebugLimited("test: fixed debug text");
      logDebugLimited("test: request body %s", std::to_string(i));
    }
  });
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n')) << out;
  EXPECT_NE(out.find("[DEBUG] test: fixed debug text\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[DEBUG] test: request body 0\n"), std::string::npos) << out;
  EXPECT_EQ(19u, logLimitedLeftOut("test: request body %s"));
}

// A FATAL from a worker thread while other threads still work: the line, then exit code 1 at
// once. Nothing of exit()'s clean-up runs (an atexit handler or a static destructor would meet the
// working thread's objects half-destroyed), and nothing is written after the FATAL line. A thread
// stuck writing to standard output (a full pipe nobody reads) holds that stream's lock for good:
// the end must not wait for it (an alarm ends a process that does, with another status).
TEST(Log, FatalEndsTheProcessAtOnceFromAnyThread) {
  EXPECT_EXIT(
      {
        alarm(20);
        std::atexit([] { logMessage(LogLevel::Info, "atexit handler ran"); });
        std::thread([] {
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
        int unread[2];
        if (pipe(unread) != 0 || dup2(unread[1], STDOUT_FILENO) < 0) std::abort();
        std::promise<void> holding;
        std::thread([&holding] {
          flockfile(stdout);
          holding.set_value();
          const std::string chunk(4096, 'o');
          for (;;) std::fwrite(chunk.data(), 1, chunk.size(), stdout);  // blocks once it is full
        }).detach();
        holding.get_future().wait();
        std::thread([] { logFatal("late %s %d", "setting", 7); }).join();
        logMessage(LogLevel::Info, "the caller went on");
      },
      ::testing::ExitedWithCode(1), "Z \\[FATAL\\] late setting 7\n$");
}

TEST(Version, TextAndStableBuffer) {
  const std::string version = builtinVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(2\.0\.320-[0-9a-f]{7})"))) << version;
  EXPECT_EQ(version.substr(version.size() - 7), builtinCommit());
  EXPECT_TRUE(std::regex_match(std::string(builtinBuildTime()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  const char* first = versionString();
  const std::string firstText = first;
  const char* second = versionString();
  EXPECT_EQ(first, second);
  EXPECT_EQ(firstText, second);
  EXPECT_EQ(firstText, "corvane version " + version + " (commit " + builtinCommit() + ", built " +
                           builtinBuildTime() + ")");
}

}  // namespace
