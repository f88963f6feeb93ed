// The bounded session table: a flood of hellos from spoofed peers leaves it at its bound, no peer
// address holds more than its share, a session whose peer proved its key never makes way for one
// whose peer did not (those go oldest first), an owner always gets a session, a hello that cannot
// be used changes nothing, and the sessions that matter keep working.
#include <algorithm>
#include <atomic>

#include "coap/endpoint/coap_peerlog.h"
#include "coap/sec_test_support.h"
#include "coap/security/coap_hkdf.h"

using namespace sectest;

namespace {

// Peer number i: an address of 127.0.0.0/8 other than 127.0.0.1, on the discard port, so that
// the replies sent to the spoofed peers reach no socket of this or any other test.
SockAddr spoofed(uint32_t i) { return ipv4At(0x7f000000u | (0x10000u + i), 9); }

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

// Whether ep holds a session with the peer at `from`.
bool hasSession(SecureEndpoint& ep, const SockAddr& from) {
  MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
  CoAPMessage_SetSockAddr(probe.get(), &from);
  return ep.locked(
      [&](struct Coap* c) { return SecLayer_FindSession(c, ep.fd(), probe.get()) != nullptr; });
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

  b.liftHelloLimit();
  for (uint32_t i = 0; i < 3000; ++i) feedHello(b, spoofed(i), i);
  CoapStats s = b.stats();
  EXPECT_EQ(SEC_MAX_SESSIONS, s.sessions);
  EXPECT_EQ(2u + 3000u, s.sessionsCreated);
  // B's own client session survived the flood.
  MessagePtr probeC(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
  const SockAddr cAddr = c.address();
  CoAPMessage_SetSockAddr(probeC.get(), &cAddr);
  EXPECT_NE(nullptr, b.locked([&](struct Coap* coap) {
    return SecLayer_FindSession(coap, b.fd(), probeC.get());
  }));
  // A's idle session on B, whose peer proved its key with its request, was not taken by the flood
  // of sessions nobody proved; A's next request goes through, and so does B's to C.
  EXPECT_TRUE(hasSession(b, a.address()));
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

// What a session keeps of the messages it sent (its own CONs): each stays a few seconds (for a
// re-send after Session-Not-Found), then goes at a tick, oldest first; messages sent after some
// have gone, and while others are still kept, are sealed and sent once each, in order.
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
      SecSession* s = SecLayer_FindSession(coap, a.fd(), probe.get());
      if (s != nullptr) {
        for (SecPending* p = s->sent; p != nullptr; p = p->next) sent->push_back(p->sent);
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
  // Kept messages go from the oldest on; the ones sent after it stay and new ones follow.
  for (int i = 0; i < 3; ++i) {
    MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/echo", b.address(), &calls);
    ASSERT_EQ(0, a.send(r.get()));
    ASSERT_TRUE(calls.waitFor(++expected));
  }
  a.locked([&](struct Coap* coap) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    const SockAddr bAddr = b.address();
    CoAPMessage_SetSockAddr(probe.get(), &bAddr);
    SecSession* s = SecLayer_FindSession(coap, a.fd(), probe.get());
    if (s != nullptr && s->sent != nullptr) {
      // The oldest goes (past its deadline), the newer ones stay.
      Timespec_NowMonotonic(&s->sent->deadline);
      Timespec_AddSeconds(&s->sent->deadline, -1);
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

namespace {

// A peer with an address of its own, whose messages take fresh ids.
struct FakeClient : DatagramPeer {
  SockAddr from{};
  uint16_t nextId = 1;

  FakeClient(const SockAddr& address, const uint8_t serverPublic[32])
      : DatagramPeer(serverPublic), from(address) {}

  std::vector<uint8_t> hello(const uint8_t* key = nullptr) {
    return DatagramPeer::hello(nextId++, key);
  }
  // A sealed GET of path with a fresh id and token.
  std::vector<uint8_t> sealedGet(const char* path) {
    return DatagramPeer::sealedGet(path, nextId++, from);
  }
};

SockAddr at(uint32_t ipv4, uint16_t port) { return ipv4At(ipv4, port); }

// Sessions of the endpoint that peers at the IPv4 address started.
uint32_t sessionsFrom(SecureEndpoint& ep, uint32_t ipv4) {
  return ep.locked([&](struct Coap* c) {
    SecAddressKey key;
    const SockAddr a = at(ipv4, 1);
    if (!SecLayer_AddressKey(&a, &key)) return 0u;
    auto it = c->security->groups.find(key);
    return it == c->security->groups.end() ? 0u : it->second.count;
  });
}

// Hosts that open sessions from every port they have and keep each one busy with a request,
// as a lock-out attack does; then an owner on another address asks for something. Whatever the
// shape of the flood, the owner is answered, and no address holds more than its share.
TEST(SecuritySessions, AnOwnerGetsASessionWhileHostsFlood) {
  struct Flood {
    const char* name;
    uint32_t hosts;
    uint32_t portsPerHost;
  };
  const Flood floods[] = {
      {"one host, 300 ports", 1, 300},
      {"256 hosts, one port each", 256, 1},
      {"20 hosts, 20 ports each", 20, 20},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    Calls calls;
    Seen seen;
    seen.reply = {'o', 'k'};
    SecureEndpoint owner, server;
    server.addResource("/echo", COAP_METHOD_GET, &seen);
    std::vector<std::unique_ptr<FakeClient>> attackers;
    std::vector<SockAddr> addresses;
    for (uint32_t h = 0; h < flood.hosts; ++h) {
      for (uint32_t p = 0; p < flood.portsPerHost; ++p) {
        // 127.0.2.0 and up: no test socket lives there, so the replies reach nobody.
        addresses.push_back(at(0x7f000200u + h, static_cast<uint16_t>(20000 + p)));
        attackers.push_back(
            std::make_unique<FakeClient>(addresses.back(), server.coap()->publicKey));
        feed(server, addresses.back(), attackers.back()->hello());
      }
    }
    // Every session used again and again, the way the attack keeps them all fresh and busy,
    // for as long as the owner tries.
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread flooder([&] {
      while (!done) {
        for (size_t i = 0; i < attackers.size() && !done; ++i) {
          feed(server, addresses[i], attackers[i]->sealedGet("/echo"));
        }
        ++rounds;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
    // The owner comes once every session of the flood is busy.
    while (rounds == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    owner.startPump();
    server.startPump();
    MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/echo", server.address(), &calls);
    ASSERT_EQ(0, owner.send(r.get()));
    const bool answered = calls.waitFor(1);
    done = true;
    flooder.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(0, calls.status(0));
    MessagePtr reply = calls.response(0);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ("ok", text(reply.get()));
    for (uint32_t h = 0; h < flood.hosts; ++h) {
      EXPECT_LE(sessionsFrom(server, 0x7f000200u + h), SEC_MAX_SESSIONS_PER_ADDRESS);
    }
    EXPECT_LE(server.stats().sessions, SEC_MAX_SESSIONS);
    owner.stopPump();
    server.stopPump();
  }
}

// Who makes way for a new session: only sessions whose peer has not proved its key (no sealed
// message from it has opened), the oldest first, at an address's share and in the whole table;
// when every session that could make way is proven, the hello is dropped and nothing changes. An
// attacker who knows an owner's address can say hello from it on any port, and from any other
// address, as often as the hello limit lets it: the owner's session stays.
TEST(SecuritySessions, ProvenSessionsNeverMakeWayForUnprovenOnes) {
  Seen seen;
  seen.reply = {'o', 'k'};
  SecureEndpoint server;
  server.addResource("/echo", COAP_METHOD_GET, &seen);
  server.liftHelloLimit();
  const uint8_t* serverKey = server.coap()->publicKey;
  // 127.0.3.0 and up: no test socket lives there, so the replies reach nobody.
  const uint32_t home = 0x7f000301u;
  std::vector<std::unique_ptr<FakeClient>> peers;
  const auto open = [&](uint32_t ipv4, uint16_t port, bool prove) {
    peers.push_back(std::make_unique<FakeClient>(at(ipv4, port), serverKey));
    feed(server, peers.back()->from, peers.back()->hello());
    if (prove) feed(server, peers.back()->from, peers.back()->sealedGet("/echo"));
    return peers.back()->from;
  };

  // At one address's share: 4 proven sessions between 12 unproven ones.
  std::vector<SockAddr> proven, unproven;
  for (uint16_t p = 0; p < SEC_MAX_SESSIONS_PER_ADDRESS; ++p) {
    const bool prove = p % 4 == 1;
    (prove ? proven : unproven).push_back(open(home, static_cast<uint16_t>(30000 + p), prove));
  }
  ASSERT_EQ(4, seen.count());
  // Each new hello there takes the place of the oldest unproven session, and only of that one.
  std::vector<SockAddr> newcomers;
  for (size_t i = 0; i < unproven.size(); ++i) {
    newcomers.push_back(open(home, static_cast<uint16_t>(31000 + i), false));
    EXPECT_FALSE(hasSession(server, unproven[i])) << "unproven session " << i;
    if (i + 1 < unproven.size()) {
      EXPECT_TRUE(hasSession(server, unproven[i + 1])) << i;
    }
    EXPECT_EQ(SEC_MAX_SESSIONS_PER_ADDRESS, sessionsFrom(server, home));
  }
  // 100 more: the newcomers make way among themselves; the proven four stay through all of it.
  for (uint16_t i = 0; i < 100; ++i) open(home, static_cast<uint16_t>(32000 + i), false);
  for (const SockAddr& a : proven) EXPECT_TRUE(hasSession(server, a));
  for (const SockAddr& a : newcomers) EXPECT_FALSE(hasSession(server, a));
  EXPECT_EQ(SEC_MAX_SESSIONS_PER_ADDRESS, sessionsFrom(server, home));

  // Every session at the address proven: a hello from it is dropped, and nothing changes.
  const uint32_t busy = 0x7f000302u;
  for (uint16_t p = 0; p < SEC_MAX_SESSIONS_PER_ADDRESS; ++p) {
    open(busy, static_cast<uint16_t>(30000 + p), true);
  }
  const uint32_t created = server.stats().sessionsCreated;
  const SockAddr refused = open(busy, 40000, false);
  EXPECT_FALSE(hasSession(server, refused));
  EXPECT_EQ(created, server.stats().sessionsCreated);
  EXPECT_EQ(SEC_MAX_SESSIONS_PER_ADDRESS, sessionsFrom(server, busy));

  // The whole table: proven sessions on many addresses, then a flood of hellos from new ones,
  // one port each. The table stays at its bound, and every proven session stays.
  std::vector<SockAddr> provenElsewhere;
  for (uint32_t h = 0; server.stats().sessions < SEC_MAX_SESSIONS - 20; ++h) {
    provenElsewhere.push_back(open(0x7f000400u + h, 30000, true));
  }
  std::vector<SockAddr> flood;
  for (uint32_t h = 0; h < 1000; ++h) flood.push_back(open(0x7f010000u + h, 30000, false));
  EXPECT_EQ(SEC_MAX_SESSIONS, server.stats().sessions);
  for (const SockAddr& a : proven) EXPECT_TRUE(hasSession(server, a));
  for (const SockAddr& a : provenElsewhere) EXPECT_TRUE(hasSession(server, a));
  // Oldest first: the last hellos of the flood hold the room the proven sessions left (the
  // unproven sessions at the first address went before any of the flood's).
  const size_t room =
      SEC_MAX_SESSIONS - proven.size() - SEC_MAX_SESSIONS_PER_ADDRESS - provenElsewhere.size();
  EXPECT_EQ(proven.size(), sessionsFrom(server, home));
  for (size_t i = 0; i < flood.size(); ++i) {
    EXPECT_EQ(i >= flood.size() - room, hasSession(server, flood[i])) << "flood hello " << i;
  }
  // Their peers prove their keys: a table full of proven sessions drops a new hello.
  for (size_t i = peers.size() - room; i < peers.size(); ++i) {
    feed(server, peers[i]->from, peers[i]->sealedGet("/echo"));
  }
  const uint32_t before = server.stats().sessionsCreated;
  const SockAddr late = open(0x7f030001u, 30000, false);
  EXPECT_FALSE(hasSession(server, late));
  EXPECT_EQ(before, server.stats().sessionsCreated);
}

// The share is counted per IPv4 address and per IPv6 /64; an IPv4 peer seen on a dual-stack
// socket is the same address as seen on an IPv4 one.
TEST(SecuritySessions, AShareIsCountedPerIPv4AddressOrIPv6Slash64) {
  const auto v6 = [](const char* text) {
    SockAddr a{};
    a.ss_family = AF_INET6;
    EXPECT_TRUE(SockAddr_FromText(text, &a)) << text;
    return a;
  };
  const auto v4 = [](const char* text) {
    SockAddr a{};
    a.ss_family = AF_INET;
    EXPECT_TRUE(SockAddr_FromText(text, &a)) << text;
    return a;
  };
  struct Case {
    const char* name;
    SockAddr a, b;
    bool same;
  };
  const Case cases[] = {
      {"same /64", v6("2001:db8:1:2::1"), v6("2001:db8:1:2:ffff:eeee:dddd:9"), true},
      {"next /64", v6("2001:db8:1:2::1"), v6("2001:db8:1:3::1"), false},
      {"mapped and plain IPv4", v6("::ffff:192.0.2.7"), v4("192.0.2.7"), true},
      {"two IPv4 addresses", v4("192.0.2.7"), v4("192.0.2.8"), false},
      {"IPv4 is not the IPv6 /64 ::/64", v4("192.0.2.7"), v6("::1"), false},
  };
  for (const Case& c : cases) {
    SecAddressKey ka, kb;
    ASSERT_TRUE(SecLayer_AddressKey(&c.a, &ka)) << c.name;
    ASSERT_TRUE(SecLayer_AddressKey(&c.b, &kb)) << c.name;
    EXPECT_EQ(c.same, std::memcmp(ka.bytes, kb.bytes, sizeof ka.bytes) == 0) << c.name;
  }
}

// A hello with a key that yields no shared secret, from the address and port of a peer that has
// a working session: the session stays as it was (the peer's next request needs no new
// handshake), and a burst of such hellos writes one log line, not one per hello. From an address
// without a session, such a hello makes none.
TEST(SecuritySessions, AHelloWithAnUnusableKeyChangesNothing) {
  Calls calls;
  Seen seen;
  seen.reply = {'k'};
  SecureEndpoint a, b;
  b.addResource("/echo", COAP_METHOD_GET, &seen);
  a.startPump();
  b.startPump();
  MessagePtr r1 = secureRequest(COAP_CODE_GET, "coap://h/echo", b.address(), &calls);
  ASSERT_EQ(0, a.send(r1.get()));
  ASSERT_TRUE(calls.waitFor(1));
  MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
  const SockAddr aAddr = a.address();
  CoAPMessage_SetSockAddr(probe.get(), &aAddr);
  const AeadCtx* before =
      b.locked([&](struct Coap* c) { return SecLayer_FindSession(c, b.fd(), probe.get())->aead; });
  // Each of the hellos below reaches the key exchange, as it would under the hello limit when it
  // came slower.
  b.liftHelloLimit();
  const uint32_t created = b.stats().sessionsCreated;

  // The all-zero point and a point of small order: X25519 gives the all-zero secret for both.
  uint8_t zero[32] = {};
  uint8_t smallOrder[32] = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                            0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                            0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  FakeClient spoof(aAddr, b.coap()->publicKey);
  // The session's address refuses any key but its peer's before it costs a key agreement; an
  // address without a session finds the key unusable.
  const char* kinds[] = {"SecLayer_OnReceive: hello for a live session",
                         "SecLayer_OnReceive: hello"};
  auto leftOut = [&] {
    uint64_t n = 0;
    for (const char* kind : kinds) n += PeerLog_LeftOut(Coap_PeerLog(), kind);
    return n;
  };
  const uint64_t leftOutBefore = leftOut();
  const SockAddr elsewhere = at(0x7f000404u, 9);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) feed(b, aAddr, spoof.hello(i % 2 == 0 ? zero : smallOrder));
  for (int i = 0; i < 50; ++i) feed(b, elsewhere, spoof.hello(i % 2 == 0 ? zero : smallOrder));
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(before, b.locked([&](struct Coap* c) {
    return SecLayer_FindSession(c, b.fd(), probe.get())->aead;
  }));
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_GE(leftOut() - leftOutBefore, 98u);
  EXPECT_EQ(1u, b.stats().sessions);

  MessagePtr r2 = secureRequest(COAP_CODE_GET, "coap://h/echo", b.address(), &calls);
  ASSERT_EQ(0, a.send(r2.get()));
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ(0, calls.status(1));
  EXPECT_EQ(created, b.stats().sessionsCreated);  // no new handshake was needed
  EXPECT_EQ(2, seen.count());
}

// One line per kind per second; the next line of the kind counts those left out in between.
TEST(PeerLog, OneLinePerKindPerSecondWithTheCountLeftOut) {
  PeerLog log;
  uint64_t leftOut = 99;
  EXPECT_TRUE(PeerLog_Admit(&log, "a", 5000, &leftOut));
  EXPECT_EQ(0u, leftOut);
  for (int64_t t = 5001; t < 6000; t += 100) EXPECT_FALSE(PeerLog_Admit(&log, "a", t, nullptr));
  EXPECT_TRUE(PeerLog_Admit(&log, "b", 5500, &leftOut));  // another kind has its own second
  EXPECT_EQ(0u, leftOut);
  EXPECT_TRUE(PeerLog_Admit(&log, "a", 6000, &leftOut));
  EXPECT_EQ(10u, leftOut);
  EXPECT_FALSE(PeerLog_Admit(&log, "a", 6999, nullptr));
  EXPECT_TRUE(PeerLog_Admit(&log, "a", 7000, &leftOut));
  EXPECT_EQ(1u, leftOut);
  EXPECT_EQ(11u, PeerLog_LeftOut(&log, "a"));
  // More kinds than slots share the last slot instead of escaping the limit.
  static char names[PEERLOG_KINDS + 8][8];
  int admitted = 0;
  for (int i = 0; i < PEERLOG_KINDS + 8; ++i) {
    std::snprintf(names[i], sizeof names[i], "k%d", i);
    admitted += PeerLog_Admit(&log, names[i], 8000, nullptr) ? 1 : 0;
  }
  EXPECT_EQ(PEERLOG_KINDS - 2, admitted);  // "a" and "b" hold two slots; the rest share the last
}

// The lines the layers write: the kind, the text, and on the first line after a quiet second the
// number of lines left out before it.
TEST(PeerLog, TheLayersLinesCountWhatWasLeftOut) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) Coap_LogPeer("test: burst", "bad block %d", i);
  std::this_thread::sleep_for(std::chrono::milliseconds(PEERLOG_INTERVAL_MS + 50));
  Coap_LogPeer("test: burst", "bad block %d", 5);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      "[WARNING] test: burst: bad block 0\n"
      "[WARNING] test: burst: bad block 5 (4 more left out)\n",
      log);
}

// A caller that sleeps until the layer's next deadline: nothing timed on an idle endpoint; a
// session started by a peer is due in 180 s, one waiting for its hello reply in 10 s; a tick
// when that time has come removes it, and nothing is due again.
TEST(SecuritySessions, TheLayerTellsItsNextDeadline) {
  Calls calls;  // outlives the endpoint, whose end calls the waiting request's handler
  SecureEndpoint ep;
  Timespec next;
  EXPECT_FALSE(ep.locked([&](struct Coap* c) { return SecLayer_NextDeadline(c, &next); }));
  FakeClient peer(at(0x7f000402u, 4000), ep.coap()->publicKey);
  feed(ep, peer.from, peer.hello());
  ASSERT_TRUE(ep.locked([&](struct Coap* c) { return SecLayer_NextDeadline(c, &next); }));
  EXPECT_GT(Timespec_MsUntil(&next), (SEC_SESSION_SECONDS - 2) * 1000);
  EXPECT_LE(Timespec_MsUntil(&next), SEC_SESSION_SECONDS * 1000);

  MessagePtr r = secureRequest(COAP_CODE_GET, "coap://h/x", at(0x7f000403u, 9), &calls);
  ASSERT_EQ(0, ep.send(r.get()));
  ASSERT_TRUE(ep.locked([&](struct Coap* c) { return SecLayer_NextDeadline(c, &next); }));
  EXPECT_LE(Timespec_MsUntil(&next), SEC_HELLO_SECONDS * 1000);
  EXPECT_GT(Timespec_MsUntil(&next), (SEC_HELLO_SECONDS - 2) * 1000);

  ep.expireSessionsAndTransfers();
  EXPECT_EQ(0u, ep.stats().sessions);
  EXPECT_FALSE(ep.locked([&](struct Coap* c) { return SecLayer_NextDeadline(c, &next); }));
}

}  // namespace
