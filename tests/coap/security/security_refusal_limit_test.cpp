// The clear 4.01 replies of the security layer are limited per source address: anyone can forge a
// source, and every reply goes to the address's owner. The limiter alone on a clock the test
// drives (one address, many addresses, the table's bound), then the layer through an endpoint.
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
int admitted(SecRefusalLimit& limit, const SecAddressKey& address, int64_t nowMs, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += limit.admit(address, nowMs) ? 1 : 0;
  return n;
}

TEST(SecurityRefusalLimit, OneAddressGetsItsBurstThenItsRate) {
  SecRefusalLimit limit(testHash());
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
  SecRefusalLimit limit(testHash());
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
    toVictim += limit.admit(victim, now) ? 1 : 0;
    toForged += limit.admit(addressNumber(0x20000000 + i), now) ? 1 : 0;
    largest = std::max(largest, limit.tracked());
  }
  EXPECT_LE(largest, SEC_REFUSAL_ADDRESSES);
  EXPECT_LE(toVictim, static_cast<int>(SEC_REFUSAL_BURST + 10 * SEC_REFUSALS_PER_SECOND));
  EXPECT_LE(toForged, static_cast<int>(SEC_REFUSAL_ADDRESSES * SEC_REFUSAL_BURST +
                                       10 * SEC_REFUSAL_ADDRESSES * SEC_REFUSALS_PER_SECOND));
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
