// Socket-address helpers: text forms, equality, and the IPv4 / IPv4-mapped / -compatible forms
// that a dual-stack socket shows for the same peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "coap/support/sock_addr.h"

namespace {

SockAddr addr(const char* text, uint16_t port) {
  SockAddr a;
  std::memset(&a, 0, sizeof(a));
  a.ss_family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
  EXPECT_TRUE(SockAddr_FromText(text, &a)) << text;
  SockAddr_SetPort(&a, port);
  return a;
}

// INET6_ADDRSTRLEN is enough room for either family. A failed conversion becomes "(null)" so that
// EXPECT_EQ compares two strings instead of building a std::string from a null pointer.
std::string text(const SockAddr& a) {
  char buffer[INET6_ADDRSTRLEN];
  const char* r = SockAddr_ToText(&a, buffer, sizeof(buffer));
  return r ? r : "(null)";
}

TEST(SockAddrTest, TextRoundTripAndPortByteOrder) {
  SockAddr v4 = addr("10.0.0.1", 5683);
  EXPECT_EQ(text(v4), "10.0.0.1");
  EXPECT_EQ(SockAddr_GetPort(&v4), 5683);
  // The port is stored in network byte order: the raw sin_port equals htons(5683), and
  // SockAddr_GetPort converts it back.
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&v4)->sin_port, htons(5683));

  SockAddr v6 = addr("2001:db8::1", 9);
  EXPECT_EQ(text(v6), "2001:db8::1");
  EXPECT_EQ(SockAddr_GetPort(&v6), 9);

  SockAddr none;
  std::memset(&none, 0, sizeof(none));
  // A zeroed address has ss_family 0, so the text is refused instead of the family being guessed
  // from it.
  EXPECT_FALSE(SockAddr_FromText("10.0.0.1", &none)) << "family not set";
  SockAddr four = addr("10.0.0.1", 0);
  EXPECT_FALSE(SockAddr_FromText("::1", &four)) << "IPv6 text into an IPv4 address";
  // Only numeric text parses; a host name is not resolved.
  EXPECT_FALSE(SockAddr_FromText("host.example", &four));
}

TEST(SockAddrTest, EqualityWithAndWithoutPorts) {
  SockAddr a = addr("10.0.0.1", 5683);
  SockAddr b = addr("10.0.0.1", 5684);
  EXPECT_FALSE(SockAddr_Equal(&a, &b));
  EXPECT_TRUE(SockAddr_AddrEqual(&a, &b));

  SockAddr c = addr("2001:db8::1", 5683);
  SockAddr d = addr("2001:db8::1", 5683);
  // These fields differ between c and d but must not affect equality.
  reinterpret_cast<sockaddr_in6*>(&d)->sin6_flowinfo = 77;
  reinterpret_cast<sockaddr_in6*>(&d)->sin6_scope_id = 3;
  EXPECT_TRUE(SockAddr_Equal(&c, &d)) << "flow information and scope are ignored";
  EXPECT_FALSE(SockAddr_Equal(&a, &c));

  // This is the IPv4-mapped IPv6 form of a, with the same port.
  SockAddr mapped = addr("::ffff:10.0.0.1", 5683);
  EXPECT_FALSE(SockAddr_Equal(&a, &mapped)) << "plain equality keeps families apart";
  EXPECT_TRUE(SockAddr_SamePeer(&a, &mapped));
  EXPECT_TRUE(SockAddr_SamePeer(&mapped, &a));
  // b differs from a only in its port (5684), so the match on address alone is not enough.
  EXPECT_FALSE(SockAddr_SamePeer(&b, &mapped)) << "port still counts";
  SockAddr other = addr("::ffff:10.0.0.2", 5683);
  EXPECT_FALSE(SockAddr_SamePeer(&a, &other));

  SockAddr unset1;
  SockAddr unset2;
  std::memset(&unset1, 0, sizeof(unset1));
  std::memset(&unset2, 0, sizeof(unset2));
  // Two zeroed addresses (family 0) compare equal, but a zeroed address never equals a set one.
  EXPECT_TRUE(SockAddr_Equal(&unset1, &unset2)) << "two messages without peer";
  EXPECT_FALSE(SockAddr_Equal(&unset1, &a));
  EXPECT_FALSE(SockAddr_SamePeer(&a, &unset1));
}

TEST(SockAddrTest, AnyUnspecifiedAndLoopback) {
  SockAddr any4 = addr("0.0.0.0", 0);
  EXPECT_TRUE(SockAddr_IsAny(&any4));
  EXPECT_TRUE(SockAddr_IsUnspecified(&any4));
  // SockAddr_IsAny looks at the address only; SockAddr_IsUnspecified also needs port 0.
  SockAddr_SetPort(&any4, 1);
  EXPECT_TRUE(SockAddr_IsAny(&any4));
  EXPECT_FALSE(SockAddr_IsUnspecified(&any4));
  SockAddr any6 = addr("::", 0);
  EXPECT_TRUE(SockAddr_IsUnspecified(&any6));

  SockAddr lo;
  // Filling with 0xab makes the checks below show that SockAddr_Loopback writes the family, the
  // address and a zero port itself.
  std::memset(&lo, 0xab, sizeof(lo));
  SockAddr_Loopback(AF_INET, &lo);
  EXPECT_EQ(lo.ss_family, AF_INET);
  EXPECT_EQ(text(lo), "127.0.0.1");
  EXPECT_EQ(SockAddr_GetPort(&lo), 0);
  // AF_UNSPEC yields the IPv6 loopback.
  SockAddr_Loopback(AF_UNSPEC, &lo);
  EXPECT_EQ(lo.ss_family, AF_INET6);
  EXPECT_EQ(text(lo), "::1");
  EXPECT_FALSE(SockAddr_IsAny(&lo));
}

TEST(SockAddrTest, IPv4FormsOfIPv6Addresses) {
  // mapped is the ::ffff: prefix and compatible the all-zero prefix. "::1" and "::" count as
  // neither, and a plain IPv4 input converts to itself.
  struct Case {
    const char* in;
    bool mapped;
    bool compatible;
    const char* ipv4;  // nullptr: SockAddr_ToIPv4 answers false
  };
  const Case cases[] = {
      {"::ffff:192.0.2.7", true, false, "192.0.2.7"},
      {"::192.0.2.7", false, true, "192.0.2.7"},
      {"::1", false, false, nullptr},
      {"::", false, false, nullptr},
      {"2001:db8::c000:207", false, false, nullptr},
      {"192.0.2.7", false, false, "192.0.2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    SockAddr in = addr(c.in, 9);
    EXPECT_EQ(SockAddr_IsIPv4Mapped(&in), c.mapped);
    EXPECT_EQ(SockAddr_IsIPv4Compatible(&in), c.compatible);
    SockAddr out;
    // out is filled with a pattern and copied, so a failed call can be shown to leave every byte
    // unchanged.
    std::memset(&out, 0x5a, sizeof(out));
    SockAddr untouched = out;
    bool ok = SockAddr_ToIPv4(&in, &out);
    EXPECT_EQ(ok, c.ipv4 != nullptr);
    if (!ok) {
      EXPECT_EQ(std::memcmp(&out, &untouched, sizeof(out)), 0) << "out untouched on failure";
      EXPECT_FALSE(SockAddr_ToIPv4Mapped(&in, &out));
      continue;
    }
    EXPECT_EQ(out.ss_family, AF_INET);
    EXPECT_EQ(text(out), c.ipv4);
    EXPECT_EQ(SockAddr_GetPort(&out), 9);

    SockAddr mapped;
    // The conversions back to IPv6 carry the port over, whichever form the input had.
    ASSERT_TRUE(SockAddr_ToIPv4Mapped(&in, &mapped));
    EXPECT_EQ(text(mapped), std::string("::ffff:") + c.ipv4);
    EXPECT_EQ(SockAddr_GetPort(&mapped), 9);
    SockAddr compatible;
    ASSERT_TRUE(SockAddr_ToIPv4Compatible(&in, &compatible));
    EXPECT_TRUE(SockAddr_IsIPv4Compatible(&compatible));
    EXPECT_EQ(SockAddr_GetPort(&compatible), 9);
  }
}

TEST(SockAddrTest, ToTextFailsCleanlyOnASmallBuffer) {
  // The full IPv6 text needs far more than 8 bytes, so the call returns nullptr.
  SockAddr v6 = addr("2001:db8:1234:5678:9abc:def0:1234:5678", 1);
  char tiny[8];
  EXPECT_EQ(SockAddr_ToText(&v6, tiny, sizeof(tiny)), nullptr);
  // IPv4 is written by hand: exactly inet_ntop's text, and refused one byte short of it.
  SockAddr v4 = addr("255.255.255.255", 1);
  // 15 characters plus the NUL fill 16 bytes; this is the longest IPv4 text.
  char exact[16];
  EXPECT_STREQ(SockAddr_ToText(&v4, exact, sizeof exact), "255.255.255.255");
  errno = 0;
  EXPECT_EQ(SockAddr_ToText(&v4, exact, 15), nullptr);
  EXPECT_EQ(errno, ENOSPC);
}

TEST(SockAddrTest, Ipv4TextIsInetNtopsForEveryOctetValue) {
  SockAddr a = addr("0.0.0.0", 0);
  for (unsigned v = 0; v < 256; ++v) {
    // The first two octets run through all 256 values, and the last two vary as well. For example,
    // v = 10 gives 10.245.5.0.
    const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v),
                              static_cast<uint8_t>(v / 2), static_cast<uint8_t>(v % 10)};
    // Only the address bytes are overwritten; the family and port set by addr stay.
    std::memcpy(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr, bytes, 4);
    char expected[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, bytes, expected, sizeof expected), nullptr);
    EXPECT_EQ(text(a), expected);
  }
}

}  // namespace
