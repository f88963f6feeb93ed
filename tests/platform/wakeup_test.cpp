// The self-pipe that wakes a thread sleeping in poll().
#include "platform/wakeup.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/udp_socket.h"
#include "support/loopback_address.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Wakeup, ASignalIsKeptUntilDrainedAndManySignalsNeverBlock) {
  platform::Wakeup w;
  ASSERT_EQ(platform::wakeupOpen(&w), 0);
  EXPECT_NE(fcntl(w.readFd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(w.writeFd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(platform::waitReadableOrWoken(-1, w, 0), 0) << "nothing yet: time-out";

  // Given before the wait: the wait returns at once, and keeps doing so until drained.
  platform::wakeupSignal(w);
  EXPECT_EQ(platform::waitReadableOrWoken(-1, w, -1), platform::kWaitWoken);
  EXPECT_EQ(platform::waitReadableOrWoken(-1, w, -1), platform::kWaitWoken);
  platform::wakeupDrain(w);
  EXPECT_EQ(platform::waitReadableOrWoken(-1, w, 10), 0);

  // More signals than the pipe holds: the signaller never blocks, one drain takes them all.
  for (int i = 0; i < 200000; ++i) platform::wakeupSignal(w);
  EXPECT_EQ(platform::waitReadableOrWoken(-1, w, 0), platform::kWaitWoken);
  platform::wakeupDrain(w);
  EXPECT_EQ(platform::waitReadableOrWoken(-1, w, 0), 0);

  platform::wakeupClose(&w);
  EXPECT_EQ(w.readFd, -1);
  EXPECT_EQ(w.writeFd, -1);
  platform::wakeupSignal(w);  // closed: ignored
  platform::wakeupDrain(w);
  platform::wakeupClose(&w);
}

TEST(Wakeup, WakesASleeperAtOnceAndReportsItsSocketBesideIt) {
  platform::Wakeup w;
  ASSERT_EQ(platform::wakeupOpen(&w), 0);
  const int sock = platform::udpOpen(AF_INET);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(platform::udpBind(sock, testsupport::loopback(AF_INET, 0)), 0);
  sockaddr_storage self{};
  ASSERT_EQ(platform::udpLocalAddress(sock, &self), 0);

  // A sleeper without a time-out, woken from another thread.
  int seen = -2;
  std::thread sleeper([&] { seen = platform::waitReadableOrWoken(sock, w, -1); });
  std::this_thread::sleep_for(50ms);
  platform::wakeupSignal(w);
  sleeper.join();
  EXPECT_EQ(seen, platform::kWaitWoken);
  platform::wakeupDrain(w);

  const uint8_t byte = 7;
  ASSERT_EQ(platform::udpSendTo(sock, &byte, 1, self), 0);
  EXPECT_EQ(platform::waitReadableOrWoken(sock, w, 1000), platform::kWaitReadable);
  platform::wakeupSignal(w);
  EXPECT_EQ(platform::waitReadableOrWoken(sock, w, 1000),
            platform::kWaitReadable | platform::kWaitWoken);

  platform::udpClose(sock);
  errno = 0;
  EXPECT_EQ(platform::waitReadableOrWoken(sock, w, 0), -1) << "a closed socket";
  EXPECT_EQ(errno, EBADF);
  platform::wakeupClose(&w);
}

}  // namespace
