// The security layer between two endpoints over loopback: the handshake in both roles, sealed
// requests and replies, what travels on the wire, and the key derivation against values computed
// with an independent AES-GCM / HKDF / X25519 implementation.
#include "coap/hex_util.h"
#include "coap/sec_test_support.h"
#include "coap/security/coap_hkdf.h"

using coaptest::hex;
using coaptest::unhex;
using namespace sectest;
using testsupport::LossRelay;
using testsupport::LossRelayConfig;
using testsupport::RelayDirection;

namespace {

// A talks to B through a relay that loses nothing, so every datagram can be looked at. Members
// are destroyed in reverse: the relay's and the endpoints' threads stop before what they use goes.
struct Pair {
  Seen seenA, seenB;
  Capture capture;
  SecureEndpoint a, b;
  LossRelay relay{b.address(), LossRelayConfig{}};

  Pair() {
    b.addResource("/echo", COAP_METHOD_GET | COAP_METHOD_POST, &seenB);
    a.addResource("/echo", COAP_METHOD_GET | COAP_METHOD_POST, &seenA);
    seenB.reply = {'p', 'o', 'n', 'g'};
    seenA.reply = {'p', 'o', 'n', 'g', 'A'};
    capture.attach(relay);
    a.startPump();
    b.startPump();
  }
  SockAddr bViaRelay() const { return toSockAddr(relay.address()); }
};

TEST(SecurityHandshake, SealedGetAndPostAfterAHandshake) {
  Calls calls;
  Pair p;
  MessagePtr get = secureRequest(COAP_CODE_GET, "coap://h/echo?x=1&y=a+b", p.bViaRelay(), &calls);
  ASSERT_EQ(0, p.a.send(get.get()));
  ASSERT_TRUE(calls.waitFor(1));
  MessagePtr reply = calls.response(0);
  EXPECT_EQ(0, calls.status(0));
  EXPECT_EQ(COAP_CODE_CONTENT, reply->code);
  EXPECT_EQ("pong", text(reply.get()));

  const std::vector<uint8_t> posted = {'a', 'b', 'c', 0, 0xff};
  MessagePtr post = secureRequest(COAP_CODE_POST, "coap://h/echo", p.bViaRelay(), &calls, posted);
  CoAPMessage_AddOptionOpaque(post.get(), COAP_OPTION_COOKIE,
                              reinterpret_cast<const uint8_t*>("c1"), 2);
  CoAPMessage_AddOptionOpaque(post.get(), COAP_OPTION_COOKIE,
                              reinterpret_cast<const uint8_t*>("c2"), 2);
  ASSERT_EQ(0, p.a.send(post.get()));
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ(COAP_CODE_CHANGED, calls.response(1)->code);
  {
    std::lock_guard<std::mutex> lock(p.seenB.mutex);
    ASSERT_EQ(2, p.seenB.calls);
    EXPECT_EQ("/echo", p.seenB.paths[0]);
    EXPECT_EQ("?x=1&y=a+b", p.seenB.queries[0]);
    EXPECT_EQ(posted, p.seenB.bodies[1]);
    EXPECT_EQ((std::vector<std::string>{"c1", "c2"}), p.seenB.cookies[1]);
  }
  EXPECT_EQ(2u, calls.count());
  const CoapStats sa = p.a.stats(), sb = p.b.stats();
  EXPECT_EQ(1u, sa.sessions);
  EXPECT_EQ(1u, sa.sessionsCreated);
  EXPECT_EQ(1u, sb.sessions);
  EXPECT_EQ(1u, sb.sessionsCreated);
}

TEST(SecurityHandshake, WhatTravelsOnTheWire) {
  Calls calls;
  Pair p;
  MessagePtr get =
      secureRequest(COAP_CODE_GET, "coap://h/echo?q=secret", p.bViaRelay(), &calls, {'h', 'i'});
  const std::vector<uint8_t> token = coaptest::tokenOf(get.get());
  const uint16_t id = get->messageId;
  ASSERT_EQ(0, p.a.send(get.get()));
  ASSERT_TRUE(calls.waitFor(1));

  auto out = p.capture.messages(RelayDirection::kToTarget);
  auto back = p.capture.messages(RelayDirection::kToClient);
  ASSERT_GE(out.size(), 2u);
  ASSERT_GE(back.size(), 2u);
  // Only the hello leaves first: CON GET in the clear with the request's token and A's key.
  const struct CoAPMessage* hello = out[0].get();
  EXPECT_EQ(COAP_TYPE_CON, hello->type);
  EXPECT_EQ(COAP_CODE_GET, hello->code);
  EXPECT_EQ(1u, optionUint(hello, COAP_OPTION_HANDSHAKE_TYPE));
  EXPECT_FALSE(hasOption(hello, COAP_OPTION_URI_SCHEME));
  EXPECT_FALSE(hasOption(hello, COAP_OPTION_URI_PATH));
  EXPECT_EQ(token, coaptest::tokenOf(hello));
  ASSERT_EQ(32u, hello->payloadLength);
  EXPECT_EQ(0, std::memcmp(hello->payload, p.a.coap()->publicKey, 32));
  EXPECT_NE(id, hello->messageId);
  // The reply: ACK 2.05 with the hello's id and token and B's key.
  const struct CoAPMessage* helloReply = back[0].get();
  EXPECT_EQ(COAP_TYPE_ACK, helloReply->type);
  EXPECT_EQ(COAP_CODE_CONTENT, helloReply->code);
  EXPECT_EQ(2u, optionUint(helloReply, COAP_OPTION_HANDSHAKE_TYPE));
  EXPECT_EQ(hello->messageId, helloReply->messageId);
  EXPECT_EQ(token, coaptest::tokenOf(helloReply));
  ASSERT_EQ(32u, helloReply->payloadLength);
  EXPECT_EQ(0, std::memcmp(helloReply->payload, p.b.coap()->publicKey, 32));
  // The request itself, sealed: its own id and token, no clear path or query, the sealed URI in
  // 4005, the payload 12 bytes longer.
  const struct CoAPMessage* sealed = out[1].get();
  EXPECT_EQ(id, sealed->messageId);
  EXPECT_EQ(token, coaptest::tokenOf(sealed));
  EXPECT_EQ(1u, optionUint(sealed, COAP_OPTION_URI_SCHEME));
  EXPECT_FALSE(hasOption(sealed, COAP_OPTION_URI_PATH));
  EXPECT_FALSE(hasOption(sealed, COAP_OPTION_URI_QUERY));
  size_t uriLen = 0;
  ASSERT_NE(nullptr, CoAPMessage_GetOption(sealed, COAP_OPTION_COAPS_URI, &uriLen));
  EXPECT_GT(uriLen, 12u);
  EXPECT_EQ(2u + 12u, sealed->payloadLength);
  const std::string wire(reinterpret_cast<const char*>(coaptest::wire(out[1].get()).data()),
                         coaptest::wire(out[1].get()).size());
  EXPECT_EQ(std::string::npos, wire.find("secret"));
  EXPECT_EQ(std::string::npos, wire.find("echo"));
  // The reply to it is sealed too.
  const struct CoAPMessage* sealedReply = back[1].get();
  EXPECT_EQ(COAP_TYPE_ACK, sealedReply->type);
  EXPECT_EQ(1u, optionUint(sealedReply, COAP_OPTION_URI_SCHEME));
  EXPECT_EQ(4u + 12u, sealedReply->payloadLength);
}

TEST(SecurityHandshake, BothEndpointsPlayBothRoles) {
  Calls calls, dCalls;
  Seen seenC;
  Pair p;
  // A starts (client), B answers (server); then B uses the same session for its own request.
  MessagePtr first = secureRequest(COAP_CODE_GET, "coap://h/echo", p.bViaRelay(), &calls);
  ASSERT_EQ(0, p.a.send(first.get()));
  ASSERT_TRUE(calls.waitFor(1));
  // B reaches A at the address it sees A at: the relay's, which forwards B's datagrams to A.
  MessagePtr back = secureRequest(COAP_CODE_POST, "coap://h/echo", p.bViaRelay(), &calls, {'z'});
  ASSERT_EQ(0, p.b.send(back.get()));
  ASSERT_TRUE(calls.waitFor(2));
  EXPECT_EQ("pongA", text(calls.response(1).get()));
  EXPECT_EQ(1u, p.b.stats().sessionsCreated);  // no second handshake
  EXPECT_EQ(1, p.seenA.count());

  // And a fresh pair where B starts.
  SecureEndpoint c, d;
  seenC.reply = {'c'};
  c.addResource("/c", COAP_METHOD_GET, &seenC);
  c.startPump();
  d.startPump();
  MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/c", c.address(), &dCalls);
  ASSERT_EQ(0, d.send(req.get()));
  ASSERT_TRUE(dCalls.waitFor(1));
  EXPECT_EQ("c", text(dCalls.response(0).get()));
  SecSession* server = c.locked([&](struct Coap* coap) {
    MessagePtr probe(CoAPMessage(COAP_TYPE_CON, 0, 0, 0));
    const SockAddr from = d.address();
    CoAPMessage_SetSockAddr(probe.get(), &from);
    return SecLayer_FindSession(coap, c.fd(), probe.get());
  });
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(1, server->serverRole);
}

// The derivation and the sealing as the wire format defines them, computed independently
// (Python's cryptography package) for the RFC 7748 key pairs: Alice sends the hello.
TEST(SecurityHandshake, KeyDerivationKnownAnswer) {
  const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t alicePub[32], bobPub[32];
  ASSERT_EQ(0, PublicKeyGen(alice.data(), alicePub));
  ASSERT_EQ(0, PublicKeyGen(bob.data(), bobPub));
  uint8_t shared[32], okm[40];
  ASSERT_EQ(0, SharedKeyGen(alice.data(), bobPub, shared));
  ASSERT_EQ(0, Hkdf(shared, 32, okm));
  EXPECT_EQ("ea1d8a20f476d1e1ec952ca42708b8f7161ce7c81eadf97e520e2b40333decd56698bc97a8ce7506",
            hex(okm, 40));

  CoapErr err;
  CoapErr_Init(&err, nullptr);
  std::unique_ptr<AeadCtx, void (*)(AeadCtx*)> client(
      SecLayer_DeriveKeys(alice.data(), bobPub, true, &err), Aead_Free);
  std::unique_ptr<AeadCtx, void (*)(AeadCtx*)> server(
      SecLayer_DeriveKeys(bob.data(), alicePub, false, &err), Aead_Free);
  ASSERT_TRUE(client && server);
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t out[32], back[32];
  size_t n = sizeof out, m = sizeof back;
  ASSERT_EQ(0, Aead_Seal(client.get(), hello, 5, 0x1234, nullptr, 0, out, &n));
  EXPECT_EQ("950ab553122835d59c64d6bfabc6303816", hex(out, n));  // k2, iv2 | 34 12 | 0 * 6
  ASSERT_EQ(0, Aead_Open(server.get(), out, n, 0x1234, nullptr, 0, back, &m));
  n = sizeof out;
  ASSERT_EQ(0, Aead_Seal(server.get(), hello, 5, 0x1234, nullptr, 0, out, &n));
  EXPECT_EQ("2d1cee02ae1e9b3891eb50c9e02d678f9f", hex(out, n));  // k1, iv1
  m = sizeof back;
  ASSERT_EQ(0, Aead_Open(client.get(), out, n, 0x1234, nullptr, 0, back, &m));
  EXPECT_EQ(0, std::memcmp(back, hello, 5));
}

}  // namespace
