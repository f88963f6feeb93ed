// The loss relay that the block-transfer tests and benchmarks run through: what it loses,
// duplicates and reorders is what its seed and rates say, and nothing else is lost.
#include "support/loss_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

using testsupport::LossRelay;
using testsupport::LossRelayConfig;
using testsupport::RelayDirection;

namespace {

struct Udp {
  int fd;
  sockaddr_storage addr{};
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto& s = reinterpret_cast<sockaddr_in&>(addr);
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sockaddr_in);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  ~Udp() { ::close(fd); }
  void sendTo(const sockaddr_storage& to, uint32_t value) {
    ::sendto(fd, &value, sizeof value, 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(sockaddr_in));
  }
  // Every datagram that arrives until none has come for `quietMs`.
  std::vector<uint32_t> drain(int quietMs = 150) {
    std::vector<uint32_t> out;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, quietMs) > 0) {
      uint32_t v = 0;
      if (::recv(fd, &v, sizeof v, 0) == sizeof v) out.push_back(v);
    }
    return out;
  }
};

TEST(LossRelayTest, LosesDuplicatesAndReordersAsConfiguredAndNothingElse) {
  Udp client, target;
  LossRelayConfig config;
  config.seed = 42;
  config.dropRate = 0.1;
  config.duplicateRate = 0.05;
  config.reorderRate = 0.1;
  LossRelay relay(target.addr, config);
  for (uint32_t i = 0; i < 2000; ++i) {
    client.sendTo(relay.address(), i);
    if (i % 50 == 49) usleep(2000);  // keep the socket buffers from overflowing
  }
  ASSERT_TRUE(relay.waitUntilRelayed(2000, 20000));
  const auto got = target.drain();
  const auto c = relay.counters();
  EXPECT_EQ(2000u, c.received);
  EXPECT_NEAR(200.0, static_cast<double>(c.dropped), 60.0);
  EXPECT_NEAR(90.0, static_cast<double>(c.duplicated), 40.0);
  EXPECT_GT(c.reordered, 100u);
  EXPECT_EQ(c.forwarded, got.size());
  EXPECT_EQ(2000u - c.dropped + c.duplicated, got.size());
  std::map<uint32_t, int> seen;
  size_t outOfOrder = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    ++seen[got[i]];
    if (i > 0 && got[i] < got[i - 1]) ++outOfOrder;
  }
  EXPECT_EQ(2000u - c.dropped, seen.size());
  EXPECT_GT(outOfOrder, 50u);
}

TEST(LossRelayTest, RepliesGoBackToTheClientAndTheTamperHookSeesBoth) {
  Udp client, target;
  LossRelay relay(target.addr, LossRelayConfig{});
  // Counted on the relay's thread, read on this one.
  std::atomic<int> toTarget{0}, toClient{0};
  relay.setTamper([&](RelayDirection d, std::vector<uint8_t>& bytes) {
    (d == RelayDirection::kToTarget ? toTarget : toClient)++;
    bytes[0] ^= 1;            // visible change
    return bytes[1] != 0xEE;  // one marked datagram is dropped
  });
  client.sendTo(relay.address(), 0x10);
  ASSERT_EQ((std::vector<uint32_t>{0x11}), target.drain(100));
  target.sendTo(relay.address(), 0x20);
  target.sendTo(relay.address(), 0xEE00);
  EXPECT_EQ((std::vector<uint32_t>{0x21}), client.drain(100));
  ASSERT_TRUE(relay.waitUntilRelayed(3, 10000));
  EXPECT_EQ(1, toTarget.load());
  EXPECT_EQ(2, toClient.load());
  EXPECT_EQ(1u, relay.counters().dropped);
}

// The relay's thread sleeps between datagrams; a datagram held back for reordering must still
// leave on its own when nothing follows it, in either direction.
TEST(LossRelayTest, AHeldDatagramLeavesWhenNothingFollows) {
  Udp client, target;
  LossRelayConfig config;
  config.reorderRate = 1.0;
  config.holdMs = 30;
  LossRelay relay(target.addr, config);
  client.sendTo(relay.address(), 7);
  ASSERT_TRUE(relay.waitUntilRelayed(1, 10000));
  EXPECT_EQ((std::vector<uint32_t>{7}), target.drain(100));
  target.sendTo(relay.address(), 8);
  ASSERT_TRUE(relay.waitUntilRelayed(2, 10000));
  EXPECT_EQ((std::vector<uint32_t>{8}), client.drain(100));
  const auto c = relay.counters();
  EXPECT_EQ(2u, c.reordered);
  EXPECT_EQ(2u, c.forwarded);
}

}  // namespace
