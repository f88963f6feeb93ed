// Children of runCaptured when the process stops: each runs in a process group of its own, and
// terminateChildren ends every group (SIGTERM, then SIGKILL after the grace), background jobs
// included. terminateChildren stops the process for good, so each case runs in a death-test
// child of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using platform::runCaptured;

// A process that is gone or only a zombie waiting for a parent that is not ours to reap.
bool processGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

pid_t readPid(const std::string& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// In a death-test child: runs `script` (which must write the pid of a long-lived background
// process to $1) as a command, stops, and exits 0 only when the command returned, that process
// is gone, and the stop took between `atLeast` and `atMost`.
[[noreturn]] void stopWhileRunning(const std::string& script, std::chrono::milliseconds grace,
                                   std::chrono::milliseconds atLeast,
                                   std::chrono::milliseconds atMost) {
  testsupport::TempDir dir;
  const std::string pidFile = dir.file("job.pid");
  std::thread command([&] { (void)runCaptured({"/bin/sh", "-c", script, "sh", pidFile}, 4096); });
  const pid_t job = readPid(pidFile, 5000ms);
  if (job <= 0) _exit(10);
  const auto started = std::chrono::steady_clock::now();
  platform::terminateChildren(grace);
  const auto took = std::chrono::steady_clock::now() - started;
  command.join();
  // SIGKILL is delivered asynchronously: give the kernel a moment to end the job.
  for (int i = 0; i < 100 && !processGone(job); ++i) std::this_thread::sleep_for(10ms);
  if (!processGone(job)) _exit(11);
  if (took < atLeast) _exit(12);
  if (took > atMost) _exit(13);
  if (platform::runningChildren() != 0) _exit(14);
  _exit(0);
}

class ProcessStop : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!std::filesystem::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc on this system";
  }
};

TEST_F(ProcessStop, BackgroundJobOfARunningCommandEndsWithItsGroup) {
  // The shell waits for a background sleep: both go on SIGTERM, well before the grace is up.
  EXPECT_EXIT(stopWhileRunning("sleep 100 & echo $! > \"$1\"; wait", 10000ms, 0ms, 5000ms),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessStop, GroupThatIgnoresSigtermIsKilledAfterTheGrace) {
  // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM as well.
  EXPECT_EXIT(
      stopWhileRunning("trap '' TERM; sleep 100 & echo $! > \"$1\"; wait", 500ms, 450ms, 3000ms),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessStop, NoChildStartsOnceStopping) {
  EXPECT_EXIT(
      {
        platform::terminateChildren(100ms);
        try {
          (void)runCaptured({"/bin/echo", "late"}, 4096);
          _exit(1);
        } catch (const platform::ProcessError& e) {
          _exit(e.stage() == platform::ProcessError::Stage::Spawn && e.errnum() == ECANCELED ? 0
                                                                                             : 2);
        }
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessGroup, EachChildLeadsAGroupOfItsOwn) {
  if (!std::filesystem::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc on this system";
  // Field 5 of /proc/<pid>/stat is the process group; "sh" has no blank in its name.
  const auto r = runCaptured({"/bin/sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}, 4096);
  const auto blank = r.output.find(' ');
  ASSERT_NE(blank, std::string::npos) << r.output;
  EXPECT_EQ(r.output.substr(0, blank) + "\n", r.output.substr(blank + 1));
  EXPECT_NE(r.output.substr(0, blank), std::to_string(getpgrp()));
}

}  // namespace
