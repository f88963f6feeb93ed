// What the security layer refuses or drops: requests in the clear, forged sealed parts, clear
// replies slipped in for sealed requests, hello replies nobody waits for; and how sessions
// recover (Session-Not-Found), fail once (an unanswered hello) and are told apart
// (Proxy-Security-Id). A raw UDP peer that seals by hand plays the other side where the test
// needs to say exactly what goes on the wire.
#include "coap/sec_test_support.h"
#include "coap/security/coap_hkdf.h"

using coaptest::RawPeer;
using namespace sectest;
using testsupport::LossRelay;
using testsupport::LossRelayConfig;
using testsupport::RelayDirection;

namespace {

// A raw peer with a key pair of its own that does the handshake and the sealing by hand, as an
// independent implementation of the wire format would.
struct HandPeer {
  RawPeer raw;
  uint8_t secret[32];
  uint8_t publicKey[32];
  std::unique_ptr<AeadCtx, void (*)(AeadCtx*)> ctx{nullptr, Aead_Free};

  HandPeer() {
    randombytes_buf(secret, sizeof secret);
    PublicKeyGen(secret, publicKey);
  }
  // Keys for the side that did (client) or did not send the hello, from the peer's public key.
  void derive(const uint8_t* peerPublic, bool client) {
    uint8_t shared[32], okm[40];
    ASSERT_EQ(0, SharedKeyGen(secret, peerPublic, shared));
    ASSERT_EQ(0, Hkdf(shared, 32, okm));
    const uint8_t *k1 = okm, *k2 = okm + 16, *iv1 = okm + 32, *iv2 = okm + 36;
    ctx.reset(client ? aead(k1, 16, k2, 16, iv1, 4, iv2, 4) : aead(k2, 16, k1, 16, iv2, 4, iv1, 4));
    ASSERT_TRUE(ctx);
  }
  std::vector<uint8_t> seal(const std::vector<uint8_t>& plain, uint16_t id) {
    std::vector<uint8_t> out(plain.size() + 12);
    size_t n = out.size();
    EXPECT_EQ(0, Aead_Seal(ctx.get(), plain.data(), plain.size(), id, nullptr, 0, out.data(), &n));
    return out;
  }
  std::string open(const uint8_t* sealed, size_t len, uint16_t id) {
    std::vector<uint8_t> out(len);
    size_t n = out.size();
    if (Aead_Open(ctx.get(), sealed, len, id, nullptr, 0, out.data(), &n) != 0) return "<forged>";
    return std::string(reinterpret_cast<char*>(out.data()), n);
  }
  MessagePtr helloReplyTo(const struct CoAPMessage* hello, int id = -1) {
    MessagePtr r(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, id < 0 ? hello->messageId : id, 0));
    CoAPMessage_CopyToken(r.get(), hello);
    CoAPMessage_AddOptionUint(r.get(), COAP_OPTION_HANDSHAKE_TYPE, 2);
    CoAPMessage_SetPayload(r.get(), publicKey, 32);
    return r;
  }
  MessagePtr hello(uint32_t proxyId = 0, bool withProxyId = false) {
    MessagePtr h(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, COAP_NEW_RANDOM_TOKEN));
    CoAPMessage_AddOptionUint(h.get(), COAP_OPTION_HANDSHAKE_TYPE, 1);
    if (withProxyId) CoAPMessage_AddOptionUint(h.get(), COAP_OPTION_PROXY_SECURITY_ID, proxyId);
    CoAPMessage_SetPayload(h.get(), publicKey, 32);
    return h;
  }
};

MessagePtr clearRequest(uint8_t type, uint8_t code, const char* path) {
  return coaptest::request(type, code, path);
}

TEST(SecurityRefusals, RequestsInTheClearAreAnsweredSessionNotFound) {
  Seen seen;
  SecureEndpoint b;
  b.addResource("/echo", COAP_METHOD_GET | COAP_METHOD_POST, &seen);
  b.startPump();
  RawPeer peer;
  for (uint8_t type : {COAP_TYPE_CON, COAP_TYPE_NON, COAP_TYPE_CON}) {
    SCOPED_TRACE(static_cast<int>(type));
    MessagePtr req = clearRequest(type, COAP_CODE_GET, "/echo");
    peer.send(req.get(), b.address());
    MessagePtr reply = peer.receive();
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(COAP_TYPE_ACK, reply->type);
    EXPECT_EQ(COAP_CODE_UNAUTHORIZED, reply->code);
    EXPECT_EQ(req->messageId, reply->messageId);
    EXPECT_EQ(coaptest::tokenOf(req.get()), coaptest::tokenOf(reply.get()));
    EXPECT_EQ(1u, optionUint(reply.get(), COAP_OPTION_SESSION_NOT_FOUND));
    // Not cached: the same request again is examined (and refused) again.
    peer.send(req.get(), b.address());
    MessagePtr again = peer.receive();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(COAP_CODE_UNAUTHORIZED, again->code);
  }
  // A sealed-looking request from a peer without a session is refused the same way.
  MessagePtr fake = clearRequest(COAP_TYPE_CON, COAP_CODE_POST, nullptr);
  CoAPMessage_SetSecure(fake.get(), true);
  const std::vector<uint8_t> junk(40, 0x41);
  CoAPMessage_SetPayload(fake.get(), junk.data(), junk.size());
  peer.send(fake.get(), b.address());
  MessagePtr reply = peer.receive();
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(1u, optionUint(reply.get(), COAP_OPTION_SESSION_NOT_FOUND));
  // A ping in the clear is still answered by a reset.
  MessagePtr ping(CoAPMessage(COAP_TYPE_CON, COAP_CODE_EMPTY, -1, 0));
  peer.send(ping.get(), b.address());
  MessagePtr rst = peer.receive();
  ASSERT_NE(nullptr, rst);
  EXPECT_EQ(COAP_TYPE_RST, rst->type);
  EXPECT_EQ(ping->messageId, rst->messageId);
  EXPECT_EQ(0, seen.count());
}

// Pairs an endpoint A with B behind a relay whose hook can change what passes.
// Members are destroyed in reverse: the threads stop before what they use goes.
struct RelayedPair {
  Seen seenB;
  Capture capture;
  SecureEndpoint a, b;
  LossRelay relay{b.address(), LossRelayConfig{}};
  RelayedPair() {
    seenB.reply = {'p', 'o', 'n', 'g'};
    b.addResource("/echo", COAP_METHOD_GET | COAP_METHOD_POST, &seenB);
  }
  void start() {
    a.startPump();
    b.startPump();
  }
  SockAddr bAddress() const { return toSockAddr(relay.address()); }
};

bool isSealedRequest(const struct CoAPMessage* m) {
  return m->type == COAP_TYPE_CON && m->code >= 1 && m->code <= 4 &&
         optionUint(m, COAP_OPTION_URI_SCHEME, 0) != 0;
}

TEST(SecurityRefusals, AFlippedBitIsAnsweredSessionExpiredAndNotProcessed) {
  struct Case {
    const char* name;
    std::function<void(struct CoAPMessage*)> forge;
  };
  const Case cases[] = {
      {"payload", [](struct CoAPMessage* m) { m->payload[3] ^= 0x10; }},
      {"uri",
       [](struct CoAPMessage* m) {
         for (CoAPOptionRecord* o = m->options.head; o; o = o->next) {
           if (o->number == COAP_OPTION_COAPS_URI) o->value[0] ^= 1;
         }
       }},
      {"cookie",
       [](struct CoAPMessage* m) {
         for (CoAPOptionRecord* o = m->options.head; o; o = o->next) {
           if (o->number == COAP_OPTION_COOKIE) o->value[o->length - 1] ^= 0x80;
         }
       }},
      {"payload_cut_to_12_bytes", [](struct CoAPMessage* m) { m->payloadLength = 12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    bool forged = false;
    RelayedPair p;
    p.capture.attach(p.relay, [&](RelayDirection d, std::vector<uint8_t>& bytes) {
      MessagePtr m(CoAPMessage_Parse(bytes.data(), bytes.size()));
      if (!forged && d == RelayDirection::kToTarget && m && isSealedRequest(m.get())) {
        forged = true;
        rewrite(bytes, c.forge);
      }
      return true;
    });
    p.start();
    MessagePtr req = secureRequest(COAP_CODE_POST, "coap://h/echo", p.bAddress(), &calls,
                                   {'b', 'o', 'd', 'y', '!'});
    CoAPMessage_AddOptionOpaque(req.get(), COAP_OPTION_COOKIE,
                                reinterpret_cast<const uint8_t*>("k"), 1);
    ASSERT_EQ(0, p.a.send(req.get()));
    ASSERT_TRUE(calls.waitFor(1));
    MessagePtr reply = calls.response(0);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(COAP_CODE_UNAUTHORIZED, reply->code);
    EXPECT_EQ(1u, optionUint(reply.get(), COAP_OPTION_SESSION_EXPIRED));
    EXPECT_EQ(0, p.seenB.count());
    // A dropped its session on the 4.01, and the request had its one call.
    EXPECT_EQ(0u, p.a.stats().sessions);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, calls.count());
  }
}

TEST(SecurityRefusals, AClearReplySlippedInForASealedRequestIsIgnored) {
  Calls calls;
  int replaced = 0;
  RelayedPair p;
  p.capture.attach(p.relay, [&](RelayDirection d, std::vector<uint8_t>& bytes) {
    MessagePtr m(CoAPMessage_Parse(bytes.data(), bytes.size()));
    if (d == RelayDirection::kToClient && m && m->code == COAP_CODE_CONTENT &&
        optionUint(m.get(), COAP_OPTION_URI_SCHEME, 0) != 0 && replaced < 2) {
      // The first reply becomes a clear 2.05, the second a clear 4.01 without any session option:
      // both must be dropped; the third (the genuine sealed reply, resent from B's reply cache on
      // A's retransmission) goes through.
      ++replaced;
      const bool first = replaced == 1;
      rewrite(bytes, [first](struct CoAPMessage* r) {
        CoAPMessage_SetSecure(r, false);
        CoAPMessage_RemoveOption(r, COAP_OPTION_COAPS_URI);
        if (first) {
          CoAPMessage_SetPayloadString(r, "forged");
        } else {
          CoAPMessage_SetCode(r, COAP_CODE_UNAUTHORIZED);
          CoAPMessage_SetPayload(r, nullptr, 0);
        }
      });
    }
    return true;
  });
  p.start();
  MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/echo", p.bAddress(), &calls);
  ASSERT_EQ(0, p.a.send(req.get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0u, calls.count());
  p.a.fastForwardRetransmissions(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.a.fastForwardRetransmissions(1);
  ASSERT_TRUE(calls.waitFor(1, std::chrono::seconds(5)));
  EXPECT_EQ(0, calls.status(0));
  EXPECT_EQ("pong", text(calls.response(0).get()));
  EXPECT_EQ(2, replaced);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1u, calls.count());
  EXPECT_EQ(1, p.seenB.count());  // the repeats were answered from the reply cache
}

TEST(SecurityRefusals, AHelloReplyCountsOnlyForTheHelloThatWasSent) {
  Calls calls;
  SecureEndpoint a;
  a.startPump();
  HandPeer server;
  // An unsolicited hello reply makes no session.
  MessagePtr stray(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, 4242, COAP_NEW_RANDOM_TOKEN));
  CoAPMessage_AddOptionUint(stray.get(), COAP_OPTION_HANDSHAKE_TYPE, 2);
  CoAPMessage_SetPayload(stray.get(), server.publicKey, 32);
  server.raw.send(stray.get(), a.address());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0u, a.stats().sessions);

  MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/x/y%20z?q=1&r", server.raw.address(),
                                 &calls, {'p', 'l'});
  CoAPMessage_AddOptionOpaque(req.get(), COAP_OPTION_COOKIE, reinterpret_cast<const uint8_t*>("ck"),
                              2);
  ASSERT_EQ(0, a.send(req.get()));
  MessagePtr hello = server.raw.receive();
  ASSERT_NE(nullptr, hello);
  ASSERT_EQ(1u, optionUint(hello.get(), COAP_OPTION_HANDSHAKE_TYPE));

  // A reply with another message id, and one with another token, are dropped.
  server.raw.send(server.helloReplyTo(hello.get(), hello->messageId ^ 1).get(), a.address());
  MessagePtr wrongToken = server.helloReplyTo(hello.get());
  wrongToken->token[0] ^= 1;
  server.raw.send(wrongToken.get(), a.address());
  MessagePtr nothing = server.raw.receive(300);
  EXPECT_EQ(nullptr, nothing);

  // The right one sets up the session, and the request arrives sealed as the format says.
  server.derive(hello->payload, false);
  server.raw.send(server.helloReplyTo(hello.get()).get(), a.address());
  MessagePtr sealed = server.raw.receive();
  ASSERT_NE(nullptr, sealed);
  EXPECT_EQ(req->messageId, sealed->messageId);
  size_t uriLen = 0;
  const uint8_t* uri = CoAPMessage_GetOption(sealed.get(), COAP_OPTION_COAPS_URI, &uriLen);
  ASSERT_NE(nullptr, uri);
  const std::string port = std::to_string(server.raw.port());
  EXPECT_EQ("coaps://127.0.0.1:" + port + "/x/y+z?q=1&r",
            server.open(uri, uriLen, sealed->messageId));
  EXPECT_EQ("pl", server.open(sealed->payload, sealed->payloadLength, sealed->messageId));
  size_t cookieLen = 0;
  const uint8_t* cookie = CoAPMessage_GetOption(sealed.get(), COAP_OPTION_COOKIE, &cookieLen);
  ASSERT_NE(nullptr, cookie);
  EXPECT_EQ("ck", server.open(cookie, cookieLen, sealed->messageId));

  // The hand-sealed reply reaches the request; a clear copy of it would not have.
  MessagePtr reply(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, sealed->messageId, 0));
  CoAPMessage_CopyToken(reply.get(), sealed.get());
  CoAPMessage_SetSecure(reply.get(), true);
  const auto sealedBody = server.seal({'o', 'k'}, sealed->messageId);
  CoAPMessage_SetPayload(reply.get(), sealedBody.data(), sealedBody.size());
  server.raw.send(reply.get(), a.address());
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_EQ("ok", text(calls.response(0).get()));
  // A late second hello reply (the same one) changes nothing: the session is established.
  server.raw.send(server.helloReplyTo(hello.get()).get(), a.address());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1u, a.stats().sessionsCreated);
}

TEST(SecurityRefusals, ProxySecurityIdsSeparateSessionsBehindOneAddress) {
  Seen seen;
  SecureEndpoint b;
  seen.reply = {'r'};
  b.addResource("/echo", COAP_METHOD_GET, &seen);
  b.startPump();
  // Two parties behind one address and port (both speak through `one.raw`), each with its own
  // keys and Proxy-Security-Id.
  HandPeer one, two;
  struct Party {
    HandPeer* keys;
    uint32_t id;
  };
  for (Party party : {Party{&one, 7}, Party{&two, 9}}) {
    MessagePtr hello = party.keys->hello(party.id, true);
    one.raw.send(hello.get(), b.address());
    MessagePtr reply = one.raw.receive();
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(2u, optionUint(reply.get(), COAP_OPTION_HANDSHAKE_TYPE));
    EXPECT_EQ(party.id, optionUint(reply.get(), COAP_OPTION_PROXY_SECURITY_ID));
    party.keys->derive(reply->payload, true);
  }
  EXPECT_EQ(2u, b.stats().sessions);
  for (Party party : {Party{&one, 7}, Party{&two, 9}}) {
    MessagePtr req(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, COAP_NEW_RANDOM_TOKEN));
    CoAPMessage_SetSecure(req.get(), true);
    CoAPMessage_AddOptionUint(req.get(), COAP_OPTION_PROXY_SECURITY_ID, party.id);
    const std::string uri = "coaps://127.0.0.1/echo";
    const auto sealedUri =
        party.keys->seal(std::vector<uint8_t>(uri.begin(), uri.end()), req->messageId);
    CoAPMessage_AddOptionOpaque(req.get(), COAP_OPTION_COAPS_URI, sealedUri.data(),
                                sealedUri.size());
    one.raw.send(req.get(), b.address());
    MessagePtr reply = one.raw.receive();
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(COAP_CODE_CONTENT, reply->code);
    EXPECT_EQ(party.id, optionUint(reply.get(), COAP_OPTION_PROXY_SECURITY_ID));
    EXPECT_EQ("r", party.keys->open(reply->payload, reply->payloadLength, reply->messageId));
  }
  EXPECT_EQ(2, seen.count());
}

TEST(SecurityRefusals, ALostSessionIsRebuiltAndTheRequestSealedAnew) {
  Calls calls;
  RelayedPair p;
  p.capture.attach(p.relay);
  p.start();
  MessagePtr first = secureRequest(COAP_CODE_GET, "coap://h/echo", p.bAddress(), &calls);
  ASSERT_EQ(0, p.a.send(first.get()));
  ASSERT_TRUE(calls.waitFor(1));
  // B forgets A (a restart would): A's next request draws Session-Not-Found, A shakes hands again
  // and the request goes through, answered once.
  p.b.locked([&](struct Coap* c) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    const SockAddr relay = p.bAddress();
    CoAPMessage_SetSockAddr(probe.get(), &relay);
    CoapErr err;
    return SecLayer_DropSession(c, p.b.fd(), probe.get(), &err);
  });
  EXPECT_EQ(0u, p.b.stats().sessions);
  MessagePtr second = secureRequest(COAP_CODE_POST, "coap://h/echo", p.bAddress(), &calls, {'2'});
  ASSERT_EQ(0, p.a.send(second.get()));
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ(COAP_CODE_CHANGED, calls.response(1)->code);
  EXPECT_EQ(1u, p.a.stats().sessionsCreated);  // A's session was re-keyed, not replaced
  EXPECT_EQ(2u, p.b.stats().sessionsCreated);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(2u, calls.count());
  EXPECT_EQ(0u, p.a.locked([](struct Coap* c) { return RetransQueue_Count(c); }));
  // The re-sealed request kept its message id and token.
  const auto out = p.capture.messages(RelayDirection::kToTarget);
  int copies = 0;
  for (const auto& m : out) {
    if (m->messageId == second->messageId && isSealedRequest(m.get())) ++copies;
  }
  EXPECT_EQ(2, copies);
}

TEST(SecurityRefusals, AnUnansweredHelloFailsEveryWaitingRequestOnce) {
  Calls calls;
  SecureEndpoint a;
  RawPeer silent;
  for (int i = 0; i < 3; ++i) {
    MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/echo", silent.address(), &calls);
    ASSERT_EQ(0, a.send(req.get()));
  }
  // One hello for the three, sent again by the retransmission queue until its tries run out.
  a.fastForwardRetransmissions(7);
  int hellos = 0;
  while (MessagePtr m = silent.receive(50)) {
    EXPECT_EQ(1u, optionUint(m.get(), COAP_OPTION_HANDSHAKE_TYPE));
    ++hellos;
  }
  EXPECT_EQ(6, hellos);
  EXPECT_EQ(1u, calls.count());  // the request that started the handshake
  a.expireSessionsAndTransfers();
  ASSERT_EQ(3u, calls.count());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(1, calls.status(i));
  a.fastForwardRetransmissions(3);
  EXPECT_EQ(3u, calls.count());
  EXPECT_EQ(0u, a.stats().sessions);
}

}  // namespace
