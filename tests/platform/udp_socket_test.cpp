// UDP sockets: close-on-exec, dual stack, truncated datagrams, waiting and not waiting.

#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/loopback_address.h"

namespace {

using platform::UdpReceived;
using platform::UdpWait;
using testsupport::loopback;

// Gives the bound port in host byte order; any family but AF_INET is read through the sockaddr_in6
// layout.
uint16_t portOf(int fd) {
  sockaddr_storage addr{};
  EXPECT_EQ(platform::udpLocalAddress(fd, &addr), 0);
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// A socket closed at the end of the test whatever happens.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  // udpClose runs even when the stored value is -1 from a failed open.
  ~Fd() { platform::udpClose(fd); }
  // Copying is deleted so that no socket is closed twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Receives one datagram, waiting at most a second.
std::vector<uint8_t> receiveOne(int fd, size_t capacity, sockaddr_storage* from, bool* truncated) {
  std::vector<uint8_t> buffer(capacity);
  // Waiting up to a second and then receiving with kNoWait keeps the test from hanging on a
  // blocking socket when a datagram never comes.
  EXPECT_EQ(platform::udpWaitReadable(fd, 1000), 1);
  UdpReceived got{};
  EXPECT_EQ(platform::udpReceive(fd, buffer.data(), buffer.size(), from, UdpWait::kNoWait, &got), 0)
      << std::strerror(errno);
  // Shrinks to the received bytes; a truncated datagram reports the full capacity, so the
  // truncation test expects 1500.
  buffer.resize(got.length);
  if (truncated != nullptr) *truncated = got.truncated;
  return buffer;
}

TEST(UdpSocket, EverySocketIsCloseOnExec) {
  Fd v4(platform::udpOpen(AF_INET));
  Fd client(platform::udpOpenClient(AF_INET6));
  Fd server(platform::udpOpenServer(0));
  // All three ways of opening a socket, the client and server helpers included, must set
  // FD_CLOEXEC.
  for (int fd : {v4.fd, client.fd, server.fd}) {
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
}

TEST(UdpSocket, OpenRefusesAnUnknownFamily) {
  EXPECT_EQ(platform::udpOpen(AF_UNIX), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(UdpSocket, ServerIsDualStackAndRepliesReachBothFamilies) {
  Fd server(platform::udpOpenServer(0));
  ASSERT_GE(server.fd, 0);
  // Port 0 lets the system pick; portOf reads the chosen port so that clients of both families can
  // aim at it.
  const uint16_t port = portOf(server.fd);

  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 peer" : "IPv6 peer");
    Fd client(platform::udpOpenClient(family));
    ASSERT_GE(client.fd, 0);
    const uint8_t ping[] = {'h', 'i'};
    // Each client sends to the loopback of its own family, so the IPv4 case reaches the server
    // only through dual stack.
    ASSERT_EQ(platform::udpSendTo(client.fd, ping, sizeof ping, loopback(family, port)), 0);

    sockaddr_storage from{};
    const auto got = receiveOne(server.fd, 1500, &from, nullptr);
    EXPECT_EQ(got, std::vector<uint8_t>(ping, ping + 2));
    // On the IPv6 server socket an IPv4 peer shows as ::ffff:127.0.0.1.
    ASSERT_EQ(from.ss_family, AF_INET6);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
    // The address must be mapped exactly for the IPv4 peer, and the source port must be that
    // client's own.
    EXPECT_EQ(IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) != 0, family == AF_INET);
    EXPECT_EQ(ntohs(in6->sin6_port), portOf(client.fd));

    const uint8_t pong[] = {'o', 'k', '!'};
    // Replying to `from` as received shows that a mapped address routes back to an IPv4 client.
    ASSERT_EQ(platform::udpSendTo(server.fd, pong, sizeof pong, from), 0);
    const auto back = receiveOne(client.fd, 1500, &from, nullptr);
    EXPECT_EQ(back, std::vector<uint8_t>(pong, pong + 3));
  }
}

TEST(UdpSocket, IPv4DestinationThroughAnIPv6Socket) {
  Fd v4server(platform::udpOpen(AF_INET));
  ASSERT_EQ(platform::udpBind(v4server.fd, loopback(AF_INET, 0)), 0);
  Fd v6client(platform::udpOpenClient(AF_INET6));
  const uint8_t data[] = {1, 2, 3};
  // An IPv4 destination handed to an IPv6 client socket must still arrive, and the IPv4 server
  // sees an IPv4 source.
  ASSERT_EQ(platform::udpSendTo(v6client.fd, data, 3, loopback(AF_INET, portOf(v4server.fd))), 0);
  sockaddr_storage from{};
  EXPECT_EQ(receiveOne(v4server.fd, 16, &from, nullptr).size(), 3u);
  EXPECT_EQ(from.ss_family, AF_INET);
}

TEST(UdpSocket, TakenPortIsRefusedNotShared) {
  Fd first(platform::udpOpenServer(0));
  ASSERT_GE(first.fd, 0);
  // A second server on the same port must fail with EADDRINUSE rather than share it.
  const int second = platform::udpOpenServer(portOf(first.fd));
  EXPECT_EQ(second, -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // Closes `second` in case the expectation above failed and it is open.
  platform::udpClose(second);
}

TEST(UdpSocket, DatagramLongerThanTheBufferIsReportedTruncated) {
  Fd server(platform::udpOpen(AF_INET));
  ASSERT_EQ(platform::udpBind(server.fd, loopback(AF_INET, 0)), 0);
  Fd client(platform::udpOpenClient(AF_INET));
  const auto to = loopback(AF_INET, portOf(server.fd));

  struct Case {
    size_t sent;
    bool truncated;
  };
  // With a 1500-byte buffer, 1500 fits, 1501 and 4000 are cut to 1500 and flagged, and the final
  // 1-byte case shows that the flag is cleared after a truncated datagram.
  for (const Case c : {Case{1500, false}, Case{1501, true}, Case{4000, true}, Case{1, false}}) {
    SCOPED_TRACE(c.sent);
    std::vector<uint8_t> datagram(c.sent, 0x5a);
    ASSERT_EQ(platform::udpSendTo(client.fd, datagram.data(), datagram.size(), to), 0);
    sockaddr_storage from{};
    // Starting from the opposite of the expected flag makes the check fail if receiveOne never
    // writes it.
    bool truncated = !c.truncated;
    const auto got = receiveOne(server.fd, 1500, &from, &truncated);
    EXPECT_EQ(truncated, c.truncated);
    EXPECT_EQ(got.size(), c.truncated ? 1500u : c.sent);
  }
}

TEST(UdpSocket, NoWaitReceiveAnswersAtOnceWhenNothingIsReady) {
  Fd fd(platform::udpOpenClient(AF_INET));
  // A blocking socket without time-out: only kNoWait keeps this from hanging.
  uint8_t buffer[16];
  sockaddr_storage from{};
  UdpReceived got{};
  EXPECT_EQ(platform::udpReceive(fd.fd, buffer, sizeof buffer, &from, UdpWait::kNoWait, &got), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  // Nothing was sent, so a 10 ms wait finds nothing readable and returns 0.
  EXPECT_EQ(platform::udpWaitReadable(fd.fd, 10), 0);
}

TEST(UdpSocket, ReceiveTimeOutAndNonBlockingModeEndAWait) {
  Fd fd(platform::udpOpenClient(AF_INET));
  uint8_t buffer[16];
  sockaddr_storage from{};
  UdpReceived got{};
  // A 50 ms receive time-out ends a kSocketMode wait with EAGAIN or EWOULDBLOCK.
  ASSERT_EQ(platform::udpSetReceiveTimeout(fd.fd, 50), 0);
  EXPECT_EQ(platform::udpReceive(fd.fd, buffer, sizeof buffer, &from, UdpWait::kSocketMode, &got),
            -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  // Zero clears the time-out, so the next failure can come only from non-blocking mode.
  ASSERT_EQ(platform::udpSetReceiveTimeout(fd.fd, 0), 0);
  ASSERT_EQ(platform::udpSetNonBlocking(fd.fd, true), 0);
  EXPECT_NE(fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(platform::udpReceive(fd.fd, buffer, sizeof buffer, &from, UdpWait::kSocketMode, &got),
            -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_EQ(platform::udpSetNonBlocking(fd.fd, false), 0);
  EXPECT_EQ(fcntl(fd.fd, F_GETFL) & O_NONBLOCK, 0);
  // A negative time-out is refused with EINVAL.
  EXPECT_EQ(platform::udpSetReceiveTimeout(fd.fd, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(UdpSocket, DualStackCanBeTurnedOff) {
  Fd v6only(platform::udpOpen(AF_INET6));
  // Dual stack is turned off before the bind, since the option has to be set before binding.
  ASSERT_EQ(platform::udpSetDualStack(v6only.fd, false), 0);
  ASSERT_EQ(platform::udpBindWildcard(v6only.fd, AF_INET6, 0), 0);
  Fd client(platform::udpOpenClient(AF_INET));
  const uint8_t data[] = {9};
  // The datagram goes out but nobody on the IPv6-only socket may take it.
  (void)platform::udpSendTo(client.fd, data, 1, loopback(AF_INET, portOf(v6only.fd)));
  // Zero from the 50 ms wait means the IPv4 datagram did not reach the IPv6-only socket.
  EXPECT_EQ(platform::udpWaitReadable(v6only.fd, 50), 0);
  Fd v4(platform::udpOpen(AF_INET));
  // Dual stack is an IPv6 option, so asking for it on an IPv4 socket fails.
  EXPECT_EQ(platform::udpSetDualStack(v4.fd, true), -1);
}

TEST(UdpSocket, AddressLengthFollowsTheFamily) {
  EXPECT_EQ(platform::udpAddressLength(loopback(AF_INET, 1)), sizeof(sockaddr_in));
  EXPECT_EQ(platform::udpAddressLength(loopback(AF_INET6, 1)), sizeof(sockaddr_in6));
  sockaddr_storage none{};
  // A zeroed address has no family and so no length, and sending to it fails with EAFNOSUPPORT.
  EXPECT_EQ(platform::udpAddressLength(none), 0u);
  const uint8_t data[] = {1};
  Fd fd(platform::udpOpenClient(AF_INET));
  EXPECT_EQ(platform::udpSendTo(fd.fd, data, 1, none), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace
