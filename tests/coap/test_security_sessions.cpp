// The bounded session table: a flood of hellos from spoofed peers leaves it at its bound, takes
// only idle sessions that peers started, and the sessions that matter keep working.
#include "coap/coap_hkdf.h"
#include "sec_test_support.h"

using namespace sectest;

namespace {

// Peer number i: an address of 127.0.0.0/8 other than 127.0.0.1, on the discard port, so that
// the replies sent to the spoofed peers reach no socket of this or any other test.
SockAddr spoofed(uint32_t i) {
  SockAddr a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(0x7f000000u | (0x10000u + i));
  in->sin_port = htons(9);
  return a;
}

// A hello from `from` with a fresh key, fed straight into the endpoint as if it had been received.
void feedHello(SecureEndpoint& ep, const SockAddr& from, uint32_t i) {
  uint8_t secret[32], pub[32];
  randombytes_buf(secret, sizeof secret);
  PublicKeyGen(secret, pub);
  MessagePtr hello(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, static_cast<int>(i & 0xffff), 0));
  CoAPMessage_AddOptionUint(hello.get(), COAP_OPTION_HANDSHAKE_TYPE, 1);
  CoAPMessage_SetPayload(hello.get(), pub, 32);
  const auto bytes = coaptest::wire(hello.get());
  ep.locked([&](struct Coap* c) {
    return Coap_RecvDatagram(c, ep.fd(), bytes.data(), bytes.size(), &from);
  });
}

TEST(SecuritySessions, AHelloFloodLeavesTheTableAtItsBound) {
  Calls calls;
  Seen seenB, seenC;
  SecureEndpoint a, b, c;
  seenB.reply = {'b'};
  seenC.reply = {'c'};
  b.addResource("/echo", COAP_METHOD_GET, &seenB);
  c.addResource("/echo", COAP_METHOD_GET, &seenC);
  a.startPump();
  b.startPump();
  c.startPump();
  // A has an established session with B (B's side is server-role and idle), and B one with C in
  // which B is the client.
  MessagePtr r1 = secureRequest(COAP_CODE_GET, "coap://h/echo", b.address(), &calls);
  ASSERT_EQ(0, a.send(r1.get()));
  MessagePtr r2 = secureRequest(COAP_CODE_GET, "coap://h/echo", c.address(), &calls);
  ASSERT_EQ(0, b.send(r2.get()));
  ASSERT_TRUE(calls.waitFor(2));

  for (uint32_t i = 0; i < 3000; ++i) feedHello(b, spoofed(i), i);
  CoapStats s = b.stats();
  EXPECT_EQ(SEC_MAX_SESSIONS, s.sessions);
  EXPECT_EQ(2u + 3000u, s.sessionsCreated);
  // B's own client session survived the flood.
  MessagePtr probeC(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
  const SockAddr cAddr = c.address();
  CoAPMessage_SetSockAddr(probeC.get(), &cAddr);
  EXPECT_NE(nullptr,
            b.locked([&](struct Coap* coap) { return SecLayer_FindSession(coap, probeC.get()); }));
  // A's idle session on B was taken by the flood; A's next request still goes through (B answers
  // Session-Not-Found, A shakes hands again), and so does B's to C.
  MessagePtr r3 = secureRequest(COAP_CODE_GET, "coap://h/echo", b.address(), &calls);
  ASSERT_EQ(0, a.send(r3.get()));
  MessagePtr r4 = secureRequest(COAP_CODE_GET, "coap://h/echo", c.address(), &calls);
  ASSERT_EQ(0, b.send(r4.get()));
  ASSERT_TRUE(calls.waitFor(4));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(0, calls.status(i));
  EXPECT_EQ(SEC_MAX_SESSIONS, b.stats().sessions);
}

TEST(SecuritySessions, AFullTableOfBusySessionsDropsNewHellos) {
  Calls calls;
  SecureEndpoint b;
  // Fill the table with sessions that B started itself (client role, waiting for hello replies
  // that never come): none of them may be evicted.
  for (uint32_t i = 0; i < SEC_MAX_SESSIONS; ++i) {
    MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/x", spoofed(i), &calls);
    ASSERT_EQ(0, b.send(req.get()));
  }
  EXPECT_EQ(SEC_MAX_SESSIONS, b.stats().sessions);
  feedHello(b, spoofed(5000), 1);
  EXPECT_EQ(SEC_MAX_SESSIONS, b.stats().sessions);
  EXPECT_EQ(SEC_MAX_SESSIONS, b.stats().sessionsCreated);
  // A marked message to yet another peer is refused rather than queued for ever.
  MessagePtr one = secureRequest(COAP_CODE_GET, "coap://h/x", spoofed(6000), &calls);
  errno = 0;
  EXPECT_EQ(-1, b.send(one.get()));
  EXPECT_EQ(EBADF, errno);
}

// What a session keeps of the messages it sent: each stays a few seconds (for a re-send after
// Session-Not-Found), then goes at a tick; messages sent after some have gone, and while others
// are still kept, are sealed and sent once each, in order.
TEST(SecuritySessions, SentMessagesComeAndGoWhileTheSessionIsUsed) {
  Calls calls;
  Seen seen;
  seen.reply = {'k'};
  SecureEndpoint a, b;
  b.addResource("/echo", COAP_METHOD_GET, &seen);
  a.startPump();
  b.startPump();
  const auto pendingOf = [&](std::vector<uint32_t>* sent) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    const SockAddr bAddr = b.address();
    CoAPMessage_SetSockAddr(probe.get(), &bAddr);
    a.locked([&](struct Coap* coap) {
      SecSession* s = SecLayer_FindSession(coap, probe.get());
      if (s != nullptr) {
        for (SecPending* p = s->pending; p != nullptr; p = p->next) sent->push_back(p->sent);
      }
      return 0;
    });
  };
  size_t expected = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/echo", b.address(), &calls);
      ASSERT_EQ(0, a.send(r.get()));
    }
    expected += 4;
    ASSERT_TRUE(calls.waitFor(expected));
    std::vector<uint32_t> sent;
    pendingOf(&sent);
    EXPECT_EQ(std::vector<uint32_t>(4, 1), sent) << "round " << round;
    // Every kept message goes: the next round starts from an empty list.
    a.expireSessionsAndTransfers(false, false, true);
    sent.clear();
    pendingOf(&sent);
    EXPECT_TRUE(sent.empty()) << "round " << round;
  }
  // Only the oldest of the kept messages goes; the ones sent after it stay and new ones follow.
  for (int i = 0; i < 3; ++i) {
    MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/echo", b.address(), &calls);
    ASSERT_EQ(0, a.send(r.get()));
    ASSERT_TRUE(calls.waitFor(++expected));
  }
  a.locked([&](struct Coap* coap) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    const SockAddr bAddr = b.address();
    CoAPMessage_SetSockAddr(probe.get(), &bAddr);
    SecSession* s = SecLayer_FindSession(coap, probe.get());
    if (s != nullptr && s->pending != nullptr) {
      SecPending* last = s->pending;
      while (last->next != nullptr) last = last->next;
      // The newest goes (past its deadline), the older ones stay.
      Timespec_NowMonotonic(&last->deadline);
      Timespec_AddSeconds(&last->deadline, -1);
    }
    Coap_Tick(coap);
    return 0;
  });
  std::vector<uint32_t> sent;
  pendingOf(&sent);
  EXPECT_EQ(std::vector<uint32_t>(2, 1), sent);
  for (int i = 0; i < 2; ++i) {
    MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/echo", b.address(), &calls);
    ASSERT_EQ(0, a.send(r.get()));
  }
  expected += 2;
  ASSERT_TRUE(calls.waitFor(expected));
  sent.clear();
  pendingOf(&sent);
  EXPECT_EQ(std::vector<uint32_t>(4, 1), sent);
  for (size_t i = 0; i < expected; ++i) EXPECT_EQ(0, calls.status(i)) << i;
  EXPECT_EQ(static_cast<int>(expected), seen.count());
}

}  // namespace
