// The reply cache: keys, repeats answered byte for byte, what is not cached, the 64-entry limit
// and expiry.

#include <gtest/gtest.h>

#include <string>

#include "coap/endpoint/coap.h"
#include "coap/endpoint/coap_cache.h"
#include "coap/endpoint_test_support.h"

namespace {

using coaptest::MessagePtr;
using coaptest::RawPeer;
using coaptest::TestEndpoint;

// Answers with a text that changes on every call, so a reply that was not cached shows.
struct Counter {
  // calls counts handler runs; each reply carries the new count, so two runs of the handler give
  // different bytes.
  int calls = 0;
  // Response code; a test sets 4.01 here to check which replies are not cached.
  uint8_t code = COAP_CODE_CONTENT;
};

// Resource handler: it increments the counter and answers with code and the text "call N".
int counting(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response, void* arg) {
  auto* c = static_cast<Counter*>(arg);
  ++c->calls;
  CoAPMessage_SetCode(response, c->code);
  CoAPMessage_SetPayloadString(response, ("call " + std::to_string(c->calls)).c_str());
  return 0;
}

CoapStats statsOf(struct Coap* coap) {
  // Zero-initialised, so if Coap_GetStats fails (EXPECT_EQ reports it) the result holds zeros
  // rather than garbage.
  CoapStats s{};
  EXPECT_EQ(Coap_GetStats(coap, &s), 0);
  return s;
}

// Sends the bytes to the endpoint, lets it answer and returns the answer's bytes.
std::vector<uint8_t> exchange(TestEndpoint& ep, const RawPeer& peer,
                              const std::vector<uint8_t>& bytes) {
  // The endpoint is pumped before the peer reads, so its reply has already been sent.
  peer.sendBytes(bytes, ep.address());
  ep.pump(30);
  return peer.receiveBytes(200);
}

TEST(CacheReply, KeyIsPeerPortIdAndToken) {
  struct Case {
    int family;
    const char* address;
    uint16_t port;
    uint16_t id;
    std::vector<uint8_t> token;
    const char* key;
  };
  // The key is address, ':', port, '_', message id in decimal, '_', token in lower-case hex. An
  // IPv6 address has no brackets, and an empty token leaves the key ending in '_'.
  const Case cases[] = {
      {AF_INET, "192.0.2.7", 5683, 4660, {0x01, 0x02, 0xab}, "192.0.2.7:5683_4660_0102ab"},
      {AF_INET, "10.0.0.1", 1, 0, {}, "10.0.0.1:1_0_"},
      {AF_INET6,
       "::1",
       65535,
       65535,
       {0xff, 0, 0, 0, 0, 0, 0, 0xfe},
       "::1:65535_65535_ff000000000000fe"},
      {AF_INET6, "::ffff:127.0.0.1", 9, 7, {0x7f}, "::ffff:127.0.0.1:9_7_7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    MessagePtr m(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, c.id, 0));
    if (!c.token.empty()) CoAPMessage_SetToken(m.get(), c.token.data(), c.token.size());
    SockAddr peer{};
    peer.ss_family = static_cast<sa_family_t>(c.family);
    ASSERT_TRUE(SockAddr_FromText(c.address, &peer));
    SockAddr_SetPort(&peer, c.port);
    CoAPMessage_SetSockAddr(m.get(), &peer);
    char key[MSGCACHE_KEY_SIZE];
    ASSERT_EQ(MsgCache_Key(m.get(), key), 0);
    EXPECT_STREQ(key, c.key);
  }
  // A message with no peer address gives -1 and ENODATA.
  MessagePtr nopeer(CoAPMessage(COAP_TYPE_ACK, 0, 1, 0));
  char key[MSGCACHE_KEY_SIZE];
  EXPECT_EQ(MsgCache_Key(nopeer.get(), key), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST(CacheReply, RepeatedRequestGetsTheStoredReplyByteForByte) {
  TestEndpoint ep;
  Counter counter;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/c", COAP_METHOD_GET | COAP_METHOD_POST, counting, &counter),
            0);
  RawPeer peer;
  // For both CON and NON, three sends run the handler once and the two repeats hit the cache. Over
  // both types that makes 2 stored replies and 4 hits.
  for (uint8_t type : {COAP_TYPE_CON, COAP_TYPE_NON}) {
    SCOPED_TRACE(type == COAP_TYPE_CON ? "CON" : "NON");
    const int before = counter.calls;
    MessagePtr req = coaptest::request(type, COAP_CODE_GET, "/c");
    // Sending the same encoded bytes keeps the message id and token the same, so each repeat has
    // the first request's key.
    const auto bytes = coaptest::wire(req.get());
    const auto first = exchange(ep, peer, bytes);
    const auto second = exchange(ep, peer, bytes);
    const auto third = exchange(ep, peer, bytes);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    EXPECT_EQ(counter.calls, before + 1);
  }
  const CoapStats s = statsOf(ep.coap());
  EXPECT_EQ(s.cacheStored, 2u);
  EXPECT_EQ(s.cacheHits, 4u);
  EXPECT_EQ(s.cacheEntries, 2u);
}

// The same bytes from a second RawPeer come from another port, so they form another key: the
// handler runs twice and the "call N" texts differ.
TEST(CacheReply, SameIdAndTokenFromAnotherPortIsNotARepeat) {
  TestEndpoint ep;
  Counter counter;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/c", COAP_METHOD_GET, counting, &counter), 0);
  RawPeer one, two;
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/c");
  const auto bytes = coaptest::wire(req.get());
  const auto a = exchange(ep, one, bytes);
  const auto b = exchange(ep, two, bytes);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_NE(a, b);
}

// 4.01 replies are not stored, so each repeat reaches the handler again.
TEST(CacheReply, UnauthorizedAndUnsentRepliesAreNotCached) {
  TestEndpoint ep;
  Counter unauthorized;
  unauthorized.code = COAP_CODE_UNAUTHORIZED;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/401", COAP_METHOD_GET, counting, &unauthorized), 0);
  RawPeer peer;
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/401");
  const auto bytes = coaptest::wire(req.get());
  const auto first = exchange(ep, peer, bytes);
  const auto second = exchange(ep, peer, bytes);
  EXPECT_EQ(unauthorized.calls, 2) << "a 4.01 repeat is examined again";
  EXPECT_NE(first, second);
  EXPECT_EQ(statsOf(ep.coap()).cacheStored, 0u);
}

// An empty CON is answered with a reset; the repeat gets that reset from the cache, giving 1
// stored reply and 1 hit.
TEST(CacheReply, RepeatedPingGetsTheSameReset) {
  TestEndpoint ep;
  RawPeer peer;
  MessagePtr ping(CoAPMessage(COAP_TYPE_CON, COAP_CODE_EMPTY, -1, COAP_NEW_RANDOM_TOKEN));
  const auto bytes = coaptest::wire(ping.get());
  const auto first = exchange(ep, peer, bytes);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(exchange(ep, peer, bytes), first);
  const CoapStats s = statsOf(ep.coap());
  EXPECT_EQ(s.cacheHits, 1u);
  EXPECT_EQ(s.cacheStored, 1u);
}

// 65 new requests: the first 64 replies are stored, and the 65th is still answered but counted in
// cacheFull.
TEST(CacheReply, SixtyFifthReplyIsSentButNotKept) {
  TestEndpoint ep;
  Counter counter;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/c", COAP_METHOD_GET, counting, &counter), 0);
  RawPeer peer;
  for (int i = 0; i < 65; ++i) {
    MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/c");
    ASSERT_FALSE(exchange(ep, peer, coaptest::wire(req.get())).empty()) << "reply " << i;
  }
  CoapStats s = statsOf(ep.coap());
  EXPECT_EQ(s.cacheEntries, 64u);
  EXPECT_EQ(s.cacheStored, 64u);
  EXPECT_EQ(s.cacheFull, 1u);
}

TEST(CacheReply, EntryLivesTwentySeconds) {
  TestEndpoint ep;
  Counter counter;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/c", COAP_METHOD_GET, counting, &counter), 0);
  RawPeer peer;
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/c");
  const auto bytes = coaptest::wire(req.get());
  const auto first = exchange(ep, peer, bytes);

  Timespec later;
  Timespec_NowMonotonic(&later);
  Timespec_AddMs(&later, 19000);
  // MsgCache_ExpireAt expires entries as of the given time, so the test moves time forward without
  // sleeping.
  MsgCache_ExpireAt(ep.coap(), &later);
  EXPECT_EQ(statsOf(ep.coap()).cacheEntries, 1u);
  EXPECT_EQ(exchange(ep, peer, bytes), first);

  // The time is now 19000 + 1100 = 20100 ms after the reply, past its 20 s lifetime.
  Timespec_AddMs(&later, 1100);
  MsgCache_ExpireAt(ep.coap(), &later);
  EXPECT_EQ(statsOf(ep.coap()).cacheEntries, 0u);
  EXPECT_NE(exchange(ep, peer, bytes), first) << "the handler ran again";
  EXPECT_EQ(counter.calls, 2);
}

TEST(CacheReply, FirstReplyUnderAKeyStays) {
  // Uses a bare Coap with no socket: a second reply with the same peer, id and token is refused
  // with EEXIST, and the first reply is kept.
  coaptest::CoapPtr coap(Coap(nullptr, 0, COAP_ALLOW_CLEAR));
  MessagePtr one(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, 42, 0));
  const SockAddr peer = coaptest::loopback(AF_INET, 7000);
  CoAPMessage_SetSockAddr(one.get(), &peer);
  CoAPMessage_SetPayloadString(one.get(), "first");
  MessagePtr two(CoAPMessage_Clone(one.get(), 0));
  CoAPMessage_SetPayloadString(two.get(), "second");
  ASSERT_EQ(MsgCache_Add(coap.get(), 0, one.get()), 0);
  EXPECT_EQ(MsgCache_Add(coap.get(), 0, two.get()), -1);
  EXPECT_EQ(errno, EEXIST);
  struct CoAPMessage* kept = MsgCache_Find(coap.get(), 0, two.get());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(coaptest::payloadText(kept), "first");
  EXPECT_EQ(MsgCache_Add(coap.get(), 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // Changing the id to 43 changes the key, so Find misses and sets ENOENT.
  CoAPMessage_SetMessageId(two.get(), 43);
  EXPECT_EQ(MsgCache_Find(coap.get(), 0, two.get()), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST(CacheReply, LayerAnswersRequestsOnlyAndSendsTheKeptDatagram) {
  // The cache layer passes ACK and RST messages through; for a CON that matches a stored reply, it
  // sends the stored datagram itself.
  TestEndpoint ep;
  RawPeer peer;
  MessagePtr reply(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, 99, 0));
  const SockAddr from = peer.address();
  CoAPMessage_SetSockAddr(reply.get(), &from);
  CoAPMessage_SetPayloadString(reply.get(), "kept");
  ASSERT_EQ(MsgCache_Add(ep.coap(), ep.fd(), reply.get()), 0);

  CoapErr err;
  for (uint8_t type : {COAP_TYPE_ACK, COAP_TYPE_RST}) {
    MessagePtr incoming(CoAPMessage(type, COAP_CODE_EMPTY, 99, 0));
    CoAPMessage_SetSockAddr(incoming.get(), &from);
    EXPECT_EQ(CacheLayer_OnReceive(ep.coap(), ep.fd(), incoming.get(), 0, &err), COAP_LAYER_PASS);
  }
  MessagePtr repeat(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 99, 0));
  CoAPMessage_SetSockAddr(repeat.get(), &from);
  EXPECT_EQ(CacheLayer_OnReceive(ep.coap(), ep.fd(), repeat.get(), 0, &err), COAP_LAYER_TAKEN);
  // The peer receives exactly the wire bytes of the stored reply.
  EXPECT_EQ(peer.receiveBytes(), coaptest::wire(reply.get()));

  // A kept reply that cannot be sent again is an error of the layer.
  EXPECT_EQ(CacheLayer_OnReceive(ep.coap(), -1, repeat.get(), 0, &err), COAP_LAYER_ERROR);
  // fd -1 makes Coap_Send fail with EBADF; err records the layer's function name and the text of
  // that failure.
  EXPECT_STREQ(err.where, "CacheLayer_OnReceive");
  EXPECT_EQ(std::string(err.text), std::string("Coap_Send: ") + std::strerror(EBADF));
}

}  // namespace
