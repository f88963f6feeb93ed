/*
 * Checks platform::resolveDatagram on three lookups: a numeric IPv4 literal with a numeric port,
 * an empty host in passive mode, and a service name that cannot be resolved. Each result is read
 * through its code, error text and address list, with the first address viewed as a sockaddr_in.
 */
#include "platform/name_resolution.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

// Reinterprets the stored address as IPv4, so it is meaningful only for AF_INET entries, which is
// the family every lookup here asks for.
const sockaddr_in& asIpv4(const platform::ResolvedAddress& entry) {
  return reinterpret_cast<const sockaddr_in&>(entry.address);
}

TEST(NameResolution, ALiteralWithAPortComesBackAsItsAddressAndPort) {
  const platform::Resolution found = platform::resolveDatagram("127.0.0.1", "5683", AF_INET, false);
  ASSERT_EQ(found.code, 0) << found.error;
  ASSERT_FALSE(found.addresses.empty());
  EXPECT_EQ(found.addresses.front().address.ss_family, AF_INET);
  EXPECT_EQ(found.addresses.front().length, sizeof(sockaddr_in));
  EXPECT_EQ(ntohl(asIpv4(found.addresses.front()).sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(asIpv4(found.addresses.front()).sin_port), 5683);
}

TEST(NameResolution, NoHostAndPassiveIsTheWildcardAServerBindsTo) {
  const platform::Resolution found = platform::resolveDatagram("", "0", AF_INET, true);
  ASSERT_EQ(found.code, 0) << found.error;
  ASSERT_FALSE(found.addresses.empty());
  // The wildcard address is all zero bits, so comparing in network order gives the same result as
  // host order.
  EXPECT_EQ(asIpv4(found.addresses.front()).sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(NameResolution, AFailedLookupCarriesTheResolversCodeAndText) {
  // A service that is neither a number nor a known name fails without asking the network.
  const platform::Resolution found =
      platform::resolveDatagram("127.0.0.1", "no-such-port", AF_INET, false);
  EXPECT_NE(found.code, 0);
  EXPECT_FALSE(found.error.empty());
  EXPECT_TRUE(found.addresses.empty());
}

}  // namespace
