// SIGINT and SIGTERM end the process through one waiting thread, with exit code 0 and without
// running exit-time destructors under live threads.
#include "platform/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

using std::chrono::milliseconds;

// Set in a death test's child by its atexit handler; the marker file proves it ran.
std::string atexitMarker;

void markAtexit() { std::ofstream(atexitMarker) << "atexit ran"; }

bool blockedInThisThread(int signal) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, signal) == 1;
}

[[noreturn]] void idleForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

class StopSignals : public ::testing::Test {
 protected:
  // The child is forked from this process, so it sees the same temporary folder. No other thread
  // exists when the statement starts.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  testsupport::TempDir dir;
};

TEST_F(StopSignals, EachStopSignalEndsWithZeroAfterOnStopAndFlushes) {
  for (const int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    const std::string out = dir.file("out-" + name);
    atexitMarker = dir.file("atexit-" + name);
    EXPECT_EXIT(
        {
          std::freopen(out.c_str(), "w", stdout);
          std::atexit(markAtexit);
          platform::blockStopSignals();
          platform::startStopSignalWaiter(
              [](int s) { std::fprintf(stderr, "stopping on %s\n", platform::stopSignalName(s)); });
          // A busy worker made after the mask: the signal must not land on it.
          std::thread([] {
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
          }).detach();
          // Written to a buffered stream and not flushed by anyone but the stop.
          std::printf("pending output");
          kill(getpid(), sig);
          idleForever();
        },
        ::testing::ExitedWithCode(0), "stopping on " + name);
    EXPECT_EQ(testsupport::readBytes(out), "pending output") << name;
    EXPECT_FALSE(std::filesystem::exists(atexitMarker)) << name << ": exit-time handlers ran";
  }
}

TEST_F(StopSignals, SignalThatCameBeforeTheWaiterIsTakenByIt) {
  EXPECT_EXIT(
      {
        platform::blockStopSignals();
        kill(getpid(), SIGTERM);  // pending: blocked, nobody waits yet
        std::this_thread::sleep_for(milliseconds(100));
        platform::startStopSignalWaiter([](int) { std::fprintf(stderr, "taken\n"); });
        idleForever();
      },
      ::testing::ExitedWithCode(0), "taken");
}

TEST_F(StopSignals, StuckOnStopStillEndsAfterTheGrace) {
  EXPECT_EXIT(
      {
        platform::blockStopSignals();
        platform::startStopSignalWaiter(
            [](int) {
              std::fprintf(stderr, "stuck\n");
              idleForever();
            },
            milliseconds(200));
        kill(getpid(), SIGINT);
        idleForever();
      },
      ::testing::ExitedWithCode(0), "stuck");
}

TEST_F(StopSignals, ThreadsMadeAfterBlockingInheritTheMask) {
  // Run on a thread of its own so the test binary's main thread keeps its mask.
  std::atomic<int> seen{0};
  std::thread([&] {
    EXPECT_FALSE(blockedInThisThread(SIGTERM));
    platform::blockStopSignals();
    EXPECT_TRUE(blockedInThisThread(SIGTERM));
    EXPECT_TRUE(blockedInThisThread(SIGINT));
    EXPECT_FALSE(blockedInThisThread(SIGHUP));
    std::thread([&] {
      seen = (blockedInThisThread(SIGTERM) ? 1 : 0) + (blockedInThisThread(SIGINT) ? 2 : 0);
    }).join();
  }).join();
  EXPECT_EQ(seen, 3);
}

TEST(StopSignalName, NamesTheStopSignals) {
  EXPECT_STREQ(platform::stopSignalName(SIGINT), "SIGINT");
  EXPECT_STREQ(platform::stopSignalName(SIGTERM), "SIGTERM");
  EXPECT_STREQ(platform::stopSignalName(SIGHUP), ("signal " + std::to_string(SIGHUP)).c_str());
}

// Runs in a death test's child: writes past a file-size limit of 1000 bytes after
// ignoreFileSizeSignal. Exits 7 when the write up to the limit went through and the next one failed
// with EFBIG; without the call, SIGXFSZ ends the child.
[[noreturn]] void writePastTheLimit(const std::string& file) {
  platform::ignoreFileSizeSignal();
  const rlimit limit{1000, 1000};
  setrlimit(RLIMIT_FSIZE, &limit);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string content(5000, 'x');
  const ssize_t first = write(fd, content.data(), content.size());
  const ssize_t second = write(fd, content.data(), content.size());
  std::_Exit(first == 1000 && second == -1 && errno == EFBIG ? 7 : 1);
}

// Past the file-size limit a write fails instead of ending the process: the writer reports a
// failed save.
TEST(FileSizeSignal, AWritePastTheLimitFailsInsteadOfKilling) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::TempDir dir;
  EXPECT_EXIT(writePastTheLimit(dir.file("big")), ::testing::ExitedWithCode(7), "");
}

}  // namespace
