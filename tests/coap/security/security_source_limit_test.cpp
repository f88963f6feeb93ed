// The limit per source address (and overall) of the security layer, with its two users: the clear
// 4.01 replies (anyone can forge a source, and every reply goes to the address's owner) and the
// hellos that cost a key exchange. The limiter alone on a clock the test drives (one address, many
// addresses, the table's bound, the overall bucket, the reason given for each action left out),
// then the layer through an endpoint.
#include <cmath>

#include "coap/sec_test_support.h"

using coaptest::RawPeer;
using namespace sectest;

namespace {

SecKeyHash testHash() {
  SecKeyHash h{};
  randombytes_buf(h.seed, sizeof h.seed);
  return h;
}

SecAddressKey addressNumber(uint32_t n) {
  SecAddressKey k{};
  const SockAddr a = ipv4At(n, 5683);
  EXPECT_TRUE(SecLayer_AddressKey(&a, &k));
  return k;
}

// Replies admitted to `address` out of `tries` at nowMs.
int admitted(SecSourceLimit& limit, const SecAddressKey& address, int64_t nowMs, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += limit.admit(address, nowMs) == SecLimitVerdict::kAdmitted;
  return n;
}

bool admits(SecSourceLimit& limit, const SecAddressKey& address, int64_t nowMs) {
  return limit.admit(address, nowMs) == SecLimitVerdict::kAdmitted;
}

TEST(SecurityRefusalLimit, OneAddressGetsItsBurstThenItsRate) {
  SecSourceLimit limit(testHash(), SEC_REFUSAL_RULE);
  const SecAddressKey a = addressNumber(0x0A000001);
  const int64_t t0 = 1000000;
  EXPECT_EQ(static_cast<int>(SEC_REFUSAL_BURST), admitted(limit, a, t0, 100));
  EXPECT_EQ(100u - SEC_REFUSAL_BURST, limit.dropped());
  // One reply every 1000 / SEC_REFUSALS_PER_SECOND ms, and not before.
  const int64_t step = 1000 / SEC_REFUSALS_PER_SECOND;
  EXPECT_EQ(0, admitted(limit, a, t0 + step - 1, 10));
  EXPECT_EQ(1, admitted(limit, a, t0 + step, 10));
  // A clock that goes back refills nothing.
  EXPECT_EQ(0, admitted(limit, a, t0, 10));
  // A long sustained spray (1,000 a second for 60 s) gets the burst and the rate, no more.
  int total = 0;
  for (int64_t ms = 0; ms < 60000; ++ms) total += admitted(limit, a, t0 + 10000 + ms, 1);
  EXPECT_LE(total, static_cast<int>(SEC_REFUSAL_BURST + 60 * SEC_REFUSALS_PER_SECOND));
  EXPECT_GE(total, static_cast<int>(60 * SEC_REFUSALS_PER_SECOND));
  // After a quiet while the bucket is full again, and holds no more than its burst.
  EXPECT_EQ(static_cast<int>(SEC_REFUSAL_BURST), admitted(limit, a, t0 + 3600000, 100));
}

TEST(SecurityRefusalLimit, ManyAddressesKeepTheirOwnBucketsInABoundedTable) {
  SecSourceLimit limit(testHash(), SEC_REFUSAL_RULE);
  const int64_t t0 = 5000000;
  // Each of the table's addresses has a bucket of its own: another's spray takes nothing from it.
  for (uint32_t i = 0; i < SEC_REFUSAL_ADDRESSES; ++i) {
    EXPECT_EQ(static_cast<int>(SEC_REFUSAL_BURST), admitted(limit, addressNumber(i), t0, 20));
  }
  EXPECT_EQ(SEC_REFUSAL_ADDRESSES, limit.tracked());
  // Full of addresses refused this very moment: a new address is not answered, and not tracked.
  EXPECT_EQ(0, admitted(limit, addressNumber(0xC0000001), t0, 5));
  EXPECT_EQ(SEC_REFUSAL_ADDRESSES, limit.tracked());
  // Once the least recently used bucket has filled up again, a new address takes its place.
  const int64_t refilled = t0 + 1000 * SEC_REFUSAL_BURST / SEC_REFUSALS_PER_SECOND;
  EXPECT_EQ(1, admitted(limit, addressNumber(0xC0000001), refilled, 1));
  EXPECT_EQ(SEC_REFUSAL_ADDRESSES, limit.tracked());

  // A spray of forged sources, a new one every time (100,000 over 10 s), mixed with a sprayed
  // victim address: the table never grows past its bound, the victim's replies stay at its rate,
  // and all the forged sources together get at most the table's worth of replies a second.
  const SecAddressKey victim = addressNumber(0x7F000001);
  int toVictim = 0;
  int toForged = 0;
  size_t largest = 0;
  const int64_t t1 = t0 + 3600000;
  for (uint32_t i = 0; i < 100000; ++i) {
    const int64_t now = t1 + i / 10;  // 10 of each a millisecond
    toVictim += admits(limit, victim, now) ? 1 : 0;
    toForged += admits(limit, addressNumber(0x20000000 + i), now) ? 1 : 0;
    largest = std::max(largest, limit.tracked());
  }
  EXPECT_LE(largest, SEC_REFUSAL_ADDRESSES);
  EXPECT_LE(toVictim, static_cast<int>(SEC_REFUSAL_BURST + 10 * SEC_REFUSALS_PER_SECOND));
  EXPECT_LE(toForged, static_cast<int>(SEC_REFUSAL_ADDRESSES * SEC_REFUSAL_BURST +
                                       10 * SEC_REFUSAL_ADDRESSES * SEC_REFUSALS_PER_SECOND));
}

// Each action left out says why: its address over its rate, or a new address while the table is
// full of addresses limited too lately to make way, or (with an overall bucket) all sources
// together over theirs.
TEST(SecurityRefusalLimit, EachActionLeftOutNamesItsReason) {
  SecSourceLimit limit(testHash(), SEC_REFUSAL_RULE);
  const int64_t t0 = 2000000;
  const SecAddressKey a = addressNumber(0x0A000001);
  EXPECT_EQ(static_cast<int>(SEC_REFUSAL_BURST), admitted(limit, a, t0, SEC_REFUSAL_BURST));
  EXPECT_EQ(SecLimitVerdict::kOverRate, limit.admit(a, t0));
  for (uint32_t i = 1; i < SEC_REFUSAL_ADDRESSES; ++i) {
    EXPECT_EQ(SecLimitVerdict::kAdmitted, limit.admit(addressNumber(0x0B000000 + i), t0));
  }
  EXPECT_EQ(SecLimitVerdict::kTableFull, limit.admit(addressNumber(0x0C000001), t0));

  const SecLimitRule rule{10, 20, 16, 30, 40};
  SecSourceLimit hellos(testHash(), rule);
  EXPECT_EQ(SecLimitVerdict::kAdmitted, hellos.admit(addressNumber(1), t0));
  for (uint32_t i = 2; i < 41; ++i) hellos.admit(addressNumber(i % 4 + 2), t0);
  EXPECT_EQ(SecLimitVerdict::kOverOverall, hellos.admit(addressNumber(1), t0));
}

// The hellos' rule: a flood from any number of sources, at any rate, gets at most the overall
// burst and rate of key exchanges; a flood from one address gets that address's burst and rate
// and spends nothing of the others' share, so a peer at another address is still admitted.
TEST(SecurityRefusalLimit, HellosAreLimitedPerSourceAndOverall) {
  const int64_t t0 = 9000000;
  struct Case {
    const char* name;
    uint32_t sources;   // distinct addresses the flood comes from
    uint32_t perMilli;  // hellos a millisecond
  };
  const Case cases[] = {
      {"one address, 1,000 a second", 1, 1},
      {"one address, 100,000 a second", 1, 100},
      {"100 addresses, 20,000 a second", 100, 20},
      {"a new address each time, 100,000 a second", 0, 100},
  };
  constexpr int64_t kMillis = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecSourceLimit hellos(testHash(), SEC_HELLO_RULE);
    const SecAddressKey peer = addressNumber(0x7F000001);
    uint64_t flood = 0;
    int floodAdmitted = 0;
    int peerAdmitted = 0;
    int peerAsked = 0;
    for (int64_t ms = 0; ms < kMillis; ++ms) {
      for (uint32_t k = 0; k < c.perMilli; ++k, ++flood) {
        const uint32_t source = c.sources == 0 ? static_cast<uint32_t>(flood) : flood % c.sources;
        floodAdmitted += admits(hellos, addressNumber(0x20000000 + source), t0 + ms) ? 1 : 0;
      }
      // A real peer's hello from an address of its own, every 2 s.
      if (ms % 1000 == 0 && (ms / 1000) % 2 == 0) {
        ++peerAsked;
        peerAdmitted += admits(hellos, peer, t0 + ms) ? 1 : 0;
      }
      ASSERT_LE(hellos.tracked(), SEC_HELLO_ADDRESSES);
    }
    const int seconds = static_cast<int>(kMillis / 1000);
    EXPECT_LE(floodAdmitted + peerAdmitted,
              static_cast<int>(SEC_HELLO_OVERALL_BURST + seconds * SEC_HELLOS_OVERALL_PER_SECOND));
    if (c.sources == 1) {
      EXPECT_LE(floodAdmitted, static_cast<int>(SEC_HELLO_BURST + seconds * SEC_HELLOS_PER_SECOND));
      EXPECT_EQ(peerAsked, peerAdmitted) << "one address's flood took another's hellos";
    }
  }
}

// A request in the clear draws 4.01 Session-Not-Found, and a sealed one that does not open 4.01
// Session-Expired: from one source, only a burst of them is answered when they come faster than
// the rate, while another address is answered all the same.
TEST(SecurityRefusalLimit, TheLayerAnswersOneSourceAtItsRate) {
  struct Case {
    const char* name;
    bool sealed;
    uint32_t option;
  };
  const Case cases[] = {
      {"request in the clear", false, COAP_OPTION_SESSION_NOT_FOUND},
      {"sealed request that does not open", true, COAP_OPTION_SESSION_EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecureEndpoint device;
    RawPeer owner;
    const SockAddr from = owner.address();
    if (c.sealed) {
      // A session with the owner's address, under which nothing below opens.
      DatagramPeer peer(device.coap()->publicKey);
      const std::vector<uint8_t> h = peer.hello(1);
      device.locked([&](struct Coap* d) {
        return Coap_RecvDatagram(d, device.fd(), h.data(), h.size(), &from);
      });
      ASSERT_TRUE(owner.receive(20000)) << "no hello reply";
    }
    constexpr int kSent = 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSent; ++i) {
      MessagePtr m(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 100 + i, COAP_NEW_RANDOM_TOKEN));
      ASSERT_EQ(0, CoAPMessage_SetUriPath(m.get(), "/info"));
      if (c.sealed) {
        ASSERT_EQ(0, CoAPMessage_SetSecure(m.get(), true));
        const std::vector<uint8_t> junk = body(40, 100 + i);
        ASSERT_EQ(0, CoAPMessage_SetPayload(m.get(), junk.data(), junk.size()));
      }
      const std::vector<uint8_t> bytes = coaptest::wire(m.get());
      device.locked([&](struct Coap* d) {
        return Coap_RecvDatagram(d, device.fd(), bytes.data(), bytes.size(), &from);
      });
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t dropped =
        device.locked([](struct Coap* d) { return d->security->refusals.dropped(); });
    const double mostAnswered = SEC_REFUSAL_BURST + std::ceil(seconds * SEC_REFUSALS_PER_SECOND);
    EXPECT_LE(static_cast<double>(kSent) - static_cast<double>(dropped), mostAnswered);
    // The answered ones reach the owner, as 4.01 with the refusal's option.
    for (uint32_t i = 0; i < SEC_REFUSAL_BURST; ++i) {
      MessagePtr reply = owner.receive(20000);
      ASSERT_TRUE(reply) << "reply " << i;
      EXPECT_EQ(COAP_CODE_UNAUTHORIZED, reply->code);
      EXPECT_EQ(1u, optionUint(reply.get(), c.option));
    }
    // Another address has a bucket of its own.
    const SockAddr elsewhere = ipv4At(0x7F000002, 5683);
    MessagePtr m(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 7, COAP_NEW_RANDOM_TOKEN));
    ASSERT_EQ(0, CoAPMessage_SetUriPath(m.get(), "/info"));
    const std::vector<uint8_t> bytes = coaptest::wire(m.get());
    const uint64_t before =
        device.locked([](struct Coap* d) { return d->security->refusals.dropped(); });
    device.locked([&](struct Coap* d) {
      return Coap_RecvDatagram(d, device.fd(), bytes.data(), bytes.size(), &elsewhere);
    });
    EXPECT_EQ(before, device.locked([](struct Coap* d) { return d->security->refusals.dropped(); }))
        << "a request from another address was not answered";
  }
}

}  // namespace
